// The series tasks of one redraw: one asynchronous task per series, started
// at once on threads of their own and awaited in series order.
#pragma once

#include <cstddef>
#include <future>
#include <vector>

namespace libimg {

// Runs task(i) for i in 0..count-1 in parallel. Rethrows the exception of
// the first task that failed, in index order, once every task has ended.
template <class Task>
void runtasks(size_t count, Task task)
{
    std::vector<std::future<void>> futures;
    futures.reserve(count);
    for (size_t i = 0; i < count; ++i)
        futures.push_back(std::async(std::launch::async, task, i));
    for (std::future<void>& f : futures)
        f.get();
}

} // namespace libimg
