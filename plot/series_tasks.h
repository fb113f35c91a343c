// The series tasks of one redraw: run in parallel on the drawing threads and
// on the redrawing thread itself, and awaited in series order.
#pragma once

#include "plot/drawing_pool.h"

#include <cstddef>

namespace libimg {

// Runs task(i) for i in 0..count-1 in parallel. Rethrows the exception of
// the first task that failed, in index order, once every task has ended.
template <class Task>
void runtasks(size_t count, Task task)
{
    detail::runbatch(
        count, [](void* context, size_t i) { (*static_cast<Task*>(context))(i); }, &task);
}

} // namespace libimg
