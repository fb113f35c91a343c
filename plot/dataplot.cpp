/*
 * Names a series, finds its x range and searches its points by x. Renaming takes the lock
 * exclusively and raises version, which tells plots to draw again; the readers take it shared,
 * except keyrange, which leaves locking to its caller.
 */
#include "plot/dataplot.h"

#include "core/log.h"

#include <limits>

namespace libimg {

std::string dataplot::getname()
{
    lib::shared_lock hold(*lock);
    return name;
}

void dataplot::setname(const std::string& text)
{
    lib::unique_lock hold(*lock);
    name = text;
    changed = 1;
    ++version;
}

std::pair<double, double> dataplot::keyrange() const
{
    const size_t n = points.size();
    if (n == 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    double first = points.at(0).first;
    double last = points.at(n - 1).first;
    if (bar && n >= 2) {
        // Bars at 10, 12 and 14 give 8 to 16; the first gap stands for all.
        const double step = points.at(1).first - first;
        first -= step;
        last += step;
    }
    return {first, last};
}

int dataplot::findkey(double x)
{
    lib::shared_lock hold(*lock);
    const size_t n = points.size();
    if (n == 0)
        return -1;
    // Needs x ascending in logical order. For keys 1, 3, 5 and x = 4, lo becomes 2, then hi 2,
    // giving index 2.
    size_t lo = 0;
    size_t hi = n;
    size_t mid = n / 2;
    size_t d = 0;
    do {
        const double key = points.at(mid).first;
        if (x > key)
            lo = mid + 1;
        else if (x < key)
            hi = mid;
        else
            break;
        d = hi - lo;
        mid = lo + d / 2;
    } while (d > 0);
    if (mid >= n)
        mid = n - 1;
    return static_cast<int>(mid);
}

void dataplot::reserve(size_t n)
{
    if (points.limit == 0)
        points.storage.reserve(n);
    else
        LogPrintf(L"ERROR Can't use reserve on limited datavector\n");
}

} // namespace libimg
