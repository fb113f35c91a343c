// Stepping along an axis: tick values from a first one to a last one that
// end for every input.
#pragma once

#include <cmath>
#include <cstddef>

namespace libimg {

// More ticks than this never fit on a canvas.
inline constexpr size_t maxticks = 10000;

// The first multiple of step at or above lo (truncated toward zero, plus
// one step when below lo).
inline double firsttick(double lo, double step)
{
    double v = std::trunc(lo / step) * step;
    if (v < lo)
        v += step;
    return v;
}

// Calls add(v) for v = first, first + step, ... while v <= last; a value
// within a tenth of a step of zero becomes exactly 0. Nothing for a step
// that is not finite and positive or for non-finite ends; stops when an
// addition makes no progress and after maxticks values.
template <class Add>
void eachtick(double first, double last, double step, Add add)
{
    if (!(step > 0) || !std::isfinite(step) || !std::isfinite(first) || !std::isfinite(last))
        return;
    double v = first;
    for (size_t count = 0; v <= last && count < maxticks; ++count) {
        if (v >= -step / 10 && v <= step / 10)
            v = 0;
        add(v);
        const double next = v + step;
        if (!(next > v))
            break;
        v = next;
    }
}

} // namespace libimg
