// The Y axis of a plot: its range, linear or logarithmic, and the mapping
// between values and rows of the tick band (row 0 shows max).
#pragma once

#include "plot/axis_base.h"

#include <cstdint>
#include <memory>

namespace libimg {

class yaxis : public axisbase {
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
    // Unrounded row; for callers that hold the lock or run while its owner
    // waits for them.
    double topixelnolock(double v) const;
    double tovalue(int p);

    uint8_t log = 0;
    double logmin = 1.0;
    uint8_t onedecade = 1;
    double bottommargin = 0.25;
    double topmargin = 0.25;

private:
    // Rows from row H - 1 up to v, unrounded.
    double rows(double v) const;
};

} // namespace libimg
