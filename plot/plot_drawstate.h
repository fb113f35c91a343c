// Everything a plot's redraw reads and leaves behind, taken by value: the
// requested size, the surface's pens and fonts, both axes with their text
// areas and ticks, the series (by their change counts and attributes), the
// plot's text areas, markers, tooltip, reference lines, range start and
// label callbacks. A redraw from a state equal to that of an earlier redraw
// records the same display list. Numbers are kept as their bits, so that a
// NaN equals itself and nothing is ever taken for equal that is not.
#pragma once

#include "plot/containerbase.h"

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace libimg {

class axisbase;
class dataplot;
class winarea;
class xaxis;
class yaxis;

inline uint64_t bitsof(double v)
{
    return std::bit_cast<uint64_t>(v);
}

// Which callable a std::function holds: its type, and the function itself
// for a plain function. Callbacks are installed at set-up; one is not
// swapped for another of the same type.
using callableid = std::pair<size_t, uintptr_t>;

template <class R, class... A>
callableid callableof(const std::function<R(A...)>& f)
{
    if (!f)
        return {0, 0};
    auto* fn = f.template target<R (*)(A...)>();
    return {f.target_type().hash_code(), fn ? reinterpret_cast<uintptr_t>(*fn) : 0};
}

struct areastate {
    const winarea* parent = nullptr;
    std::vector<const winarea*> children;
    uint8_t nodraw = 0;
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t defbkcolor = 0;
    uint32_t deftextcolor = 0;
    uint32_t bkcolor = 0;
    uint32_t textcolor = 0;
    std::string fontname;
    uint32_t fontheight = 0;

    void take(const winarea& a);
    bool operator==(const areastate&) const = default;
};

struct axisstate {
    uint64_t min = 0;
    uint64_t max = 0;
    uint8_t autoscale = 0;
    uint8_t changed = 0;
    areastate labelarea;
    areastate tickarea;
    std::vector<std::pair<std::string, uint64_t>> ticks;
    uint64_t step = 0;
    uint32_t gridcolor = 0;
    callableid labelformat;
    // X only.
    uint64_t minspan = 0;
    uint8_t live = 0;
    uint64_t livemax = 0;
    // Y only.
    uint8_t log = 0;
    uint64_t logmin = 0;
    uint8_t onedecade = 0;
    uint64_t bottommargin = 0;
    uint64_t topmargin = 0;

    void take(const xaxis& a);
    void take(const yaxis& a);
    bool operator==(const axisstate&) const = default;

private:
    void takebase(const axisbase& a);
};

// A series as a redraw sees it; read under the series' lock.
struct seriesstate {
    const dataplot* series = nullptr;
    uint64_t version = 0;
    uint64_t count = 0;
    uint64_t head = 0;
    uint64_t limit = 0;
    std::string name;
    uint32_t color = 0;
    uint32_t width = 0;
    uint8_t bar = 0;
    uint8_t visible = 0;

    void take(const dataplot& s);
    bool operator==(const seriesstate&) const = default;
};

struct pointstate {
    const dataplot* series = nullptr;
    uint64_t x = 0;
    uint64_t y = 0;

    bool operator==(const pointstate&) const = default;
};

struct drawstate {
    uint32_t width = 0;
    uint32_t height = 0;
    const containerbase* surfaceid = nullptr;
    surfacestate surface;
    axisstate x;
    axisstate y;
    std::vector<seriesstate> series;
    areastate legend;
    areastate plotarea;
    areastate markerbox0;
    areastate markerbox1;
    areastate tooltipbox;
    pointstate marker0;
    pointstate marker1;
    pointstate tooltip;
    std::vector<std::tuple<uint64_t, uint64_t, uint32_t, uint32_t>> reflines;
    uint32_t rangestart = 0;
    uint8_t noroom = 0;
    callableid pointlabel;
    callableid deltalabel;

    bool operator==(const drawstate&) const = default;
};

} // namespace libimg
