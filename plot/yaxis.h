// The Y axis of a plot: its range, linear or logarithmic, and the mapping
// between values and rows of the tick band (row 0 shows max).
#pragma once

#include "plot/axis_base.h"
#include "plot/pixel_clamp.h"

#include <cmath>
#include <cstdint>
#include <memory>

namespace libimg {

// The Y mapping with the axis state read once, for a caller that maps many
// values while the axis cannot change: the same operations, so the same
// rows, as the axis computes value by value.
struct yrows {
    uint8_t log = 0;
    double min = 0;
    double span = 10;      // max - min
    double below = 0;      // where a non-positive value goes on a log scale
    double logmin = 0;     // log10(min)
    double logspan = 1;    // log10(max) - log10(min)
    double last = 0;       // H - 1

    // Rows from row H - 1 up to v, unrounded; Log must equal log.
    template <bool Log>
    double rowsof(double v) const
    {
        double f;
        if constexpr (Log) {
            const double vv = v > 0 ? v : below;
            f = (std::log10(vv) - logmin) / logspan;
        } else {
            f = (v - min) / span;
        }
        return clamppixel(f * last);
    }
    double rows(double v) const { return log ? rowsof<true>(v) : rowsof<false>(v); }
    // The unrounded row of v (row 0 at max): topixelnolock.
    template <bool Log>
    double rowof(double v) const
    {
        return last - rowsof<Log>(v);
    }
    double row(double v) const { return last - rows(v); }
};

// What a redraw reads of the Y axis besides what it shares with the X axis.
struct yaxisstate {
    uint8_t log = 0;
    bitdouble logmin = 1.0;
    uint8_t onedecade = 1;
    bitdouble bottommargin = 0.25;
    bitdouble topmargin = 0.25;

    bool operator==(const yaxisstate&) const = default;
};

class yaxis : public axisbase, public yaxisstate {
public:
    explicit yaxis(std::shared_ptr<containerbase> surface) : axisbase(std::move(surface)) {}

    double getmin();
    // On with a positive logmin: logarithmic, logmin cut to its decade.
    // Otherwise linear, logmin kept.
    void setlog(bool on, double logmin);

    // Draws the ticks, labels and base line from the tick list; clears
    // changed.
    void draw();

    int topixel(double v);
    // The mapping of the current range, scale and height; without the lock.
    yrows mapping() const;
    // Unrounded row; for callers that hold the lock or run while its owner
    // waits for them.
    double topixelnolock(double v) const;
    double tovalue(int p);

private:
    // Rows from row H - 1 up to v, unrounded.
    double rows(double v) const;
};

} // namespace libimg
