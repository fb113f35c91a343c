// Work that a thread below the process's priority must have done at the
// process's own priority: a text command that takes the locks the
// acquisition waits for, asked for by a connection's reader that serves
// pages below the acquisition. A thread that lowered its priority cannot
// raise it again, and a thread it starts inherits the lowered priority, so
// the work runs on threads that a maker thread of normal priority starts:
// one for each job running at a time, kept for the jobs after it.
#pragma once

#include <functional>

namespace normalpriority {

// Starts the maker thread at the calling thread's priority: to be called on
// a thread of normal priority (the main thread) before any thread lowers
// itself. Run calls it too, for callers that never lower any thread.
void Prepare();

// Runs job on a thread of normal priority and returns once it has run;
// rethrows what it threw. Jobs of several callers run side by side.
void Run(const std::function<void()>& job);

} // namespace normalpriority
