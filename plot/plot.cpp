/*
 * Sets up a plot on its surface, keeps its list of series and finds the data point nearest to a
 * pixel. Marker placement goes through nearest, which turns the pixel into an x value, narrows
 * each visible series to a span of points around it and compares squared pixel distances. The
 * series list and the markers are guarded by datalock, which is recursive, so a method holding it
 * can call another that takes it.
 */
#include "plot/plot.h"

#include "core/log.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace libimg {

namespace {

// The plot font by surface implementation.
std::string plotfont(containerbase& surface)
{
    const std::string cls = surface.classname();
    if (cls == "libimg::canvas")
        return "15px Arial";
    if (cls == "libimg::bitmap2" || cls == "libimg::CDCbitmap")
        return "11px Arial";
    LogPrintf(L"ERROR contanier name not found\n");
    throw std::runtime_error("ERROR contanier name not found");
}

} // namespace

double stepresult::value() const
{
    return std::pow(10.0, e) * mantissa[k];
}

void stepresult::next()
{
    // From the default 10^0 x 1.0, successive calls give 2, then 5 (k wraps to 0 and e becomes 1,
    // so 0.5 x 10), then 10.
    if (++k > 2) {
        k = 0;
        ++e;
    }
}

plot::plot(std::shared_ptr<containerbase> surf, const char* plotname)
    : axisx(surf), axisy(surf), surface(surf), legend(surf), plotarea(surf), markerbox0(surf),
      markerbox1(surf), tooltipbox(surf), name(plotname ? plotname : "")
{
    const std::string font = plotfont(*surface);
    surface->setname(name + "_canvas");
    axisx.setfont(font);
    axisy.setfont(font);
    for (winarea* area : {&legend, &plotarea, &markerbox0, &markerbox1, &tooltipbox})
        area->setfont(font);
}

plot::~plot() = default;

void plot::adddataplot(std::shared_ptr<dataplot> s)
{
    std::lock_guard hold(datalock);
    // The segment lists grow together with the series list, so that the entries at one position
    // belong to one series.
    linesegs.emplace_back();
    fillrects.emplace_back();
    series.push_back(std::move(s));
}

std::shared_ptr<dataplot> plot::getdataplot(int i)
{
    std::lock_guard hold(datalock);
    if (i < 0)
        return nullptr;
    for (const auto& s : series)
        if (i-- == 0)
            return s;
    return nullptr;
}

int plot::addrefline(const refline& line)
{
    std::lock_guard hold(datalock);
    reflines.push_back(line);
    return static_cast<int>(reflines.size()) - 1;
}

void plot::setrangestart(uint32_t start)
{
    std::lock_guard hold(datalock);
    rangestart = start;
}

void plot::invalidateaxes()
{
    axisx.setmin(axisx.min);
    axisy.setmin(axisy.min);
}

plotpoint plot::nearestpoint(pixelpair pixel)
{
    return nearest(pixel, std::numeric_limits<double>::infinity());
}

plotpoint plot::nearestpointwithin(pixelpair pixel)
{
    // The limit is a squared distance, so 5 pixels; a point exactly 5 away, such as dx 3 and dy 4,
    // is not taken.
    return nearest(pixel, 25.0);
}

plotpoint plot::nearest(pixelpair pixel, double best)
{
    std::lock_guard hold(datalock);
    const double v = tovalue(pixel.first, pixel.second).first;
    plotpoint found{nullptr, 0.0, 0.0};
    for (const auto& s : series) {
        lib::shared_lock shared(*s->lock);
        const datavector& pts = s->points;
        const size_t n = pts.size();
        if (n == 0 || !s->visible)
            continue;
        double u;
        {
            std::lock_guard xhold(axisx.lock);
            u = (axisx.max - axisx.min) / (axisx.tickarea.width - 1.0);
        }
        const double step = n >= 2 ? pts.at(1).first - pts.at(0).first : 0.0;
        size_t first;
        size_t last;
        // u is axis units per pixel. Points at least a pixel apart need just the found one and its
        // neighbours; denser ones are searched two pixels to either side: at u = 1 and v = 50,
        // from key 48 to key 52.
        if (step >= u) {
            const size_t i = static_cast<size_t>(s->findkey(v));
            first = i > 0 ? i - 1 : 0;
            last = i + 1 < n ? i + 1 : n - 1;
        } else {
            first = static_cast<size_t>(s->findkey(v - 2 * u));
            last = static_cast<size_t>(s->findkey(v + 2 * u));
        }
        for (size_t i = first; i <= last; ++i) {
            const point& p = pts.at(i);
            const auto [fx, fy] = topixelf(p.first, p.second);
            const double dx = fx - pixel.first;
            const double dy = fy - pixel.second;
            const double d = dx * dx + dy * dy;
            // best carries over from series to series; on a tie the point met first stays.
            if (d < best) {
                best = d;
                found = plotpoint{s, p.first, p.second};
            }
        }
    }
    return found;
}

void plot::setmarker(pixelpair pixel)
{
    placemarker(marker0, pixel);
}

void plot::setmarker2(pixelpair pixel)
{
    placemarker(marker1, pixel);
}

void plot::placemarker(plotpoint& marker, pixelpair pixel)
{
    std::lock_guard hold(datalock);
    // A negative coordinate is the way to remove a marker.
    if (pixel.first < 0 || pixel.second < 0)
        marker = plotpoint{nullptr, 0.0, 0.0};
    else
        marker = nearestpoint(pixel);
}

} // namespace libimg
