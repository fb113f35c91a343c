// A redraw that would draw what the last one drew sends that display list
// again instead of drawing.
#include "plot/plot.h"

#include <list>

namespace libimg {

void areastate::take(const winarea& a)
{
    parent = a.parent;
    children.assign(a.children.begin(), a.children.end());
    nodraw = a.nodraw;
    left = a.left;
    top = a.top;
    right = a.right;
    bottom = a.bottom;
    width = a.width;
    height = a.height;
    defbkcolor = a.defbkcolor;
    deftextcolor = a.deftextcolor;
    bkcolor = a.bkcolor;
    textcolor = a.textcolor;
    fontname = a.fontname;
    fontheight = a.fontheight;
}

void axisstate::takebase(const axisbase& a)
{
    min = bitsof(a.min);
    max = bitsof(a.max);
    autoscale = a.autoscale;
    changed = a.changed;
    labelarea.take(a.labelarea);
    tickarea.take(a.tickarea);
    ticks.clear();
    for (const tick& t : a.ticks)
        ticks.emplace_back(t.first, bitsof(t.second));
    step = bitsof(a.step);
    gridcolor = a.gridcolor;
    labelformat = callableof(a.labelformat);
}

void axisstate::take(const xaxis& a)
{
    takebase(a);
    minspan = bitsof(a.minspan);
    live = a.live;
    livemax = bitsof(a.livemax);
}

void axisstate::take(const yaxis& a)
{
    takebase(a);
    log = a.log;
    logmin = bitsof(a.logmin);
    onedecade = a.onedecade;
    bottommargin = bitsof(a.bottommargin);
    topmargin = bitsof(a.topmargin);
}

void seriesstate::take(const dataplot& s)
{
    series = &s;
    version = s.version;
    count = s.points.size();
    head = s.points.head;
    limit = s.points.limit;
    name = s.name;
    color = s.color;
    width = s.width;
    bar = s.bar;
    visible = s.visible;
}

namespace {

pointstate pointof(const plotpoint& p)
{
    return {std::get<0>(p).get(), bitsof(std::get<1>(p)), bitsof(std::get<2>(p))};
}

} // namespace

// The caller holds the data lock, every series' lock and both axis locks.
bool plot::takestate(uint32_t width, uint32_t height, drawstate& out)
{
    const std::optional<surfacestate> s = surface->drawstate();
    if (!s)
        return false;
    out.width = width;
    out.height = height;
    out.surfaceid = surface.get();
    out.surface = *s;
    out.x.take(axisx);
    out.y.take(axisy);
    out.series.resize(series.size());
    size_t i = 0;
    for (const auto& p : series)
        out.series[i++].take(*p);
    out.legend.take(legend);
    out.plotarea.take(plotarea);
    out.markerbox0.take(markerbox0);
    out.markerbox1.take(markerbox1);
    out.tooltipbox.take(tooltipbox);
    out.marker0 = pointof(marker0);
    out.marker1 = pointof(marker1);
    out.tooltip = pointof(tooltip);
    out.reflines.clear();
    for (const auto& [x, y, color, w] : reflines)
        out.reflines.emplace_back(bitsof(x), bitsof(y), color, w);
    out.rangestart = rangestart;
    out.noroom = noroom;
    out.pointlabel = callableof(pointlabel);
    out.deltalabel = callableof(deltalabel);
    return true;
}

namespace {

// The locks of render, in its order, held from a comparison to the end of
// the drawing that may follow it: no writer comes between.
class drawlocks {
public:
    explicit drawlocks(plot& p) : data(p.datalock)
    {
        for (const auto& s : p.series)
            shared.emplace_back(*s->lock);
        x = std::unique_lock(p.axisx.lock);
        y = std::unique_lock(p.axisy.lock);
    }

private:
    std::lock_guard<std::recursive_mutex> data;
    std::list<lib::shared_lock> shared;
    std::unique_lock<std::recursive_mutex> x;
    std::unique_lock<std::recursive_mutex> y;
};

} // namespace

bool plot::redraw(uint32_t width, uint32_t height, std::vector<uint8_t>& drawn)
{
    drawlocks hold(*this);
    const bool known = reusedrawing && takestate(width, height, current);
    if (known && last.valid && current == last.state) {
        ++redrawsresent;
        return true;
    }
    return draw(width, height, known, drawn);
}

bool plot::draw(uint32_t width, uint32_t height, bool known, std::vector<uint8_t>& drawn)
{
    last.valid = false;
    ++redrawsdrawn;
    renderheld(width, height);
    drawn = surface->takecommands();
    // Only a redraw that left the state as it found it may be sent again:
    // one that rebuilt the axes or moved the live window draws differently
    // the next time.
    if (known && takestate(width, height, last.state) && last.state == current) {
        last.commands = drawn;
        last.valid = true;
    }
    return false;
}

} // namespace libimg
