// A redraw that would draw what the last one drew sends that display list
// again instead of drawing.
#include "plot/plot.h"

#include <list>

namespace libimg {

namespace {

template <class Axis, class Own>
void takeaxis(const Axis& a, axisdrawstate<Own>& out)
{
    out.shared = a;
    out.labelarea = a.labelarea;
    out.tickarea = a.tickarea;
    out.own = a;
}

} // namespace

// The caller holds the data lock, every series' lock and both axis locks.
// Each part is copied into the storage out already has: a redraw that finds
// what the last one found allocates nothing here.
bool plot::takestate(uint32_t width, uint32_t height, drawstate& out)
{
    if (!surface->drawstate(out.surface, out.pending))
        return false;
    out.width = width;
    out.height = height;
    out.surfaceid = surface.get();
    takeaxis(axisx, out.x);
    takeaxis(axisy, out.y);
    out.series.resize(series.size());
    auto each = out.series.begin();
    for (const auto& s : series) {
        each->series = s.get();
        each->state = *s;
        ++each;
    }
    out.legend = legend;
    out.plotarea = plotarea;
    out.markerbox0 = markerbox0;
    out.markerbox1 = markerbox1;
    out.tooltipbox = tooltipbox;
    out.own = *this;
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
