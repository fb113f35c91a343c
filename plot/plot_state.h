// The plot's points, reference lines and the value type that holds what a
// redraw reads of the plot's own members.
#pragma once

#include "plot/bitdouble.h"
#include "plot/dataplot.h"
#include "plot/labelfunction.h"

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace libimg {

// A point of a plot: (series, x, y); a null series is no point.
using plotpoint = std::tuple<std::shared_ptr<dataplot>, bitdouble, bitdouble>;

// A reference line (x, y, colour, width); a NaN coordinate is absent.
using refline = std::tuple<bitdouble, bitdouble, uint32_t, uint32_t>;

// What a redraw reads of the plot's own members besides its surface, axes,
// series and text areas, held whole so that a copy of it is compared with
// its defaulted comparison.
struct plotstate {
    labelfunction<std::string(plotpoint&, int)> pointlabel;
    labelfunction<std::string(plotpoint&, plotpoint&, int)> deltalabel;
    // A point's series is compared as a pointer: it is one of the plot's
    // series (the commands and the point search take it from the list),
    // whose state the snapshot holds, and a copy keeps it alive.
    plotpoint marker0;
    plotpoint marker1;
    plotpoint tooltip;
    uint8_t noroom = 0;
    uint32_t rangestart = 0;
    std::vector<refline> reflines;

    bool operator==(const plotstate&) const = default;
};

} // namespace libimg
