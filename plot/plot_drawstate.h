// Everything a plot's redraw reads, copied whole from the value types that
// hold it: the surface's state, each axis's with its two text areas, each
// series', the plot's text areas' and the plot's own. A redraw from a state
// equal to that of an earlier redraw records the same display list. Each
// value type compares with its defaulted comparison, numbers by their bits.
#pragma once

#include "plot/containerbase.h"
#include "plot/dataplot.h"
#include "plot/plot_state.h"
#include "plot/winarea.h"
#include "plot/xaxis.h"
#include "plot/yaxis.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace libimg {

// An axis: what both axes share, its label and tick areas, and what its own
// kind adds (xaxisstate or yaxisstate).
template <class Own>
struct axisdrawstate {
    axisstate shared;
    areastate labelarea;
    areastate tickarea;
    Own own;

    bool operator==(const axisdrawstate&) const = default;
};

// A series, compared as a pointer besides its state: the plot holds each of
// its series for its lifetime (the list only grows), so no other series can
// take its address.
struct seriesdrawstate {
    const dataplot* series = nullptr;
    seriesstate state;

    bool operator==(const seriesdrawstate&) const = default;
};

struct drawstate {
    // The redraw's size.
    uint32_t width = 0;
    uint32_t height = 0;
    // Compared as a pointer besides its state: the plot holds its surface
    // for its lifetime.
    const containerbase* surfaceid = nullptr;
    surfacestate surface;
    size_t pending = 0;
    axisdrawstate<xaxisstate> x;
    axisdrawstate<yaxisstate> y;
    std::vector<seriesdrawstate> series;
    areastate legend;
    areastate plotarea;
    areastate markerbox0;
    areastate markerbox1;
    areastate tooltipbox;
    plotstate own;

    bool operator==(const drawstate&) const = default;
};

} // namespace libimg
