// The plot library's drawing threads: long-lived workers, started on first
// use and joined at exit, that run the series tasks of redraws beside the
// redrawing thread. There are one fewer than the turns pages are given
// (core/page_turns.h), however many clients draw, none where pages have a
// single turn: what pages draw keeps to their share of the processors. They
// are woken without taking a processor from a thread that runs.
#pragma once

#include <cstddef>

namespace libimg {

namespace detail {

using taskfn = void (*)(void* context, size_t index);

// Runs run(context, i) for every i below count, on the drawing threads and
// the calling thread, which runs tasks of its own batch beside the workers,
// so the batch never waits for a free worker. Rethrows
// the exception of the first task that failed, in index order, once every
// task of the batch has ended.
void runbatch(size_t count, taskfn run, void* context);

} // namespace detail

// How many drawing threads the process has (starting them if need be).
size_t drawingthreads();

// Whether the calling thread is one of them.
bool ondrawingthread();

} // namespace libimg
