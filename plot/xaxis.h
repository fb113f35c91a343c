// The X axis of a plot: its range, fixed, autoscaled or following the newest
// data, and the mapping between values and columns of the tick band.
#pragma once

#include "plot/axis_base.h"

#include <cstdint>
#include <limits>
#include <memory>

namespace libimg {

// What a redraw reads of the X axis besides what it shares with the Y axis.
struct xaxisstate {
    bitdouble minspan = 0;
    uint8_t live = 0;
    bitdouble livemax = std::numeric_limits<double>::quiet_NaN();

    bool operator==(const xaxisstate&) const = default;
};

class xaxis : public axisbase, public xaxisstate {
public:
    explicit xaxis(std::shared_ptr<containerbase> surface) : axisbase(std::move(surface)) {}

    void setrange(double lo, double hi);
    void setmax(double v);
    void setminspan(double v);
    void setlive(bool on);

    // Draws the ticks, labels and base line from the tick list; clears
    // changed.
    void draw();

    // Column of a value, counted from the tick band's left.
    int topixel(double v);
    double tovalue(int p);
};

} // namespace libimg
