// The plot library's drawing threads: long-lived workers, started on first
// use and joined at exit, that run the series tasks of redraws and the
// drawing that clients ask for. There are as many as the processors the
// process may run on (four at least), however many clients ask, and they run
// at a lower scheduling priority than the rest of the process, so the
// acquisition, its reads and its analysis take a processor before any
// drawing does.
#pragma once

#include <cstddef>

namespace libimg {

// The drawing threads' nice value; every other thread keeps 0. Mild: a
// redraw holds the series' locks, which the acquisition's refresh and the
// trigger board's analysis wait for, so on a machine busy with other work a
// drawing thread must still get enough of a processor to finish it.
inline constexpr int kDrawingNice = 5;

namespace detail {

using taskfn = void (*)(void* context, size_t index);

// Runs run(context, i) for every i below count. With callerhelps the calling
// thread runs tasks of its own batch beside the workers, so the batch never
// waits for a free worker; without it the caller only waits. Rethrows the
// exception of the first task that failed, in index order, once every task
// of the batch has ended.
void runbatch(size_t count, taskfn run, void* context, bool callerhelps);

} // namespace detail

// Runs job() on a drawing thread and waits for it; what it throws reaches the
// caller. For a thread that also has other work (a connection's reader
// answers its text commands too): its own priority stays as it is. On a
// drawing thread the job runs at once, in place.
template <class Job>
void rundrawing(Job job)
{
    detail::runbatch(
        1, [](void* context, size_t) { (*static_cast<Job*>(context))(); }, &job, false);
}

// How many drawing threads the process has (starting them if need be).
size_t drawingthreads();

// Whether the calling thread is one of them.
bool ondrawingthread();

} // namespace libimg
