#include "plot/plot.h"

#include "core/json.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/string_format.h"

#include <exception>

namespace libimg {

namespace {

bool present(const CJson& v)
{
    return !v.IsEndObj();
}

// Whether every named member of v is present.
bool hasall(const CJson& v, std::initializer_list<const char*> keys)
{
    for (const char* k : keys)
        if (!present(v.GetAt(k)))
            return false;
    return true;
}

void setvisible(dataplot& s, bool on)
{
    lib::unique_lock hold(*s.lock);
    s.visible = on;
    s.changed = 1;
    ++s.version;
}

} // namespace

void plot::invalidate(CJson& reply)
{
    axisx.setmin(axisx.min);
    const bool wascleared = cleared;
    forgetreply();
    if (!wascleared)
        ++replyedits;
    reply.GetAt(name.c_str()).Clr();
    reply.GetAt(surface->getname()).Clr();
    cleared = true;
}

void plot::forgetreply()
{
    listheld = false;
    written.reset();
    cleared = false;
}

void plot::applycommand(const CJson& c, bool& viewchange)
{
    const CJson& ax = c.GetAt("axisx");
    if (hasall(ax, {"min", "max", "autoscale", "live", "livemax"})) {
        if (bool(ax.GetAt("live"))) {
            std::lock_guard hold(axisx.lock);
            axisx.setautoscale(false);
            axisx.setlive(true);
            axisx.livemax = double(ax.GetAt("livemax"));
            axisx.setrange(double(ax.GetAt("min")), double(ax.GetAt("max")));
        } else {
            axisx.setlive(false);
            if (bool(ax.GetAt("autoscale"))) {
                axisx.setautoscale(true);
            } else {
                axisx.setautoscale(false);
                axisx.setrange(double(ax.GetAt("min")), double(ax.GetAt("max")));
            }
        }
        viewchange = true;
    }

    const CJson& ay = c.GetAt("axisy");
    if (hasall(ay, {"min", "max", "autoscale"})) {
        if (!bool(ay.GetAt("autoscale"))) {
            std::lock_guard hold(axisy.lock);
            axisy.setautoscale(false);
            axisy.setmin(double(ay.GetAt("min")));
            axisy.max = double(ay.GetAt("max"));
        } else {
            axisy.setautoscale(true);
        }
        if (hasall(ay, {"log", "logmin"})) {
            const bool before = axisy.log;
            const bool on = bool(ay.GetAt("log"));
            axisy.setlog(on, double(ay.GetAt("logmin")));
            if (onlogchange)
                onlogchange(before, on);
        }
        viewchange = true;
    }
    if (present(ay.GetAt("log"))) {
        const bool before = axisy.log;
        const bool on = bool(ay.GetAt("log"));
        axisy.setlog(on, axisy.logmin);
        if (onlogchange)
            onlogchange(before, on);
        if (on != before) {
            axisx.setautoscale(true);
            axisy.setautoscale(true);
        }
        viewchange = true;
    }

    if (present(ax.GetAt("live"))) {
        axisx.setlive(bool(ax.GetAt("live")));
        viewchange = true;
    }

    const CJson& visible = c.GetAt("visible");
    if (visible.type == CJson::JSON_ARRAY) {
        std::lock_guard hold(datalock);
        auto s = series.begin();
        for (const CJson& v : visible.children) {
            if (s == series.end())
                break;
            setvisible(**s++, bool(v));
        }
        viewchange = true;
    }

    const CJson& mprt = c.GetAt("marker_prt");
    if (mprt.type == CJson::JSON_ARRAY) {
        std::lock_guard hold(datalock);
        int i = 0;
        for (const CJson& m : mprt.children) {
            if (i > 1)
                break;
            plotpoint p{getdataplot(int(m.GetAt("data"))), double(m.GetAt("x")),
                        double(m.GetAt("y"))};
            (i++ == 0 ? marker0 : marker1) = std::move(p);
        }
    }

    if (c.type == CJson::JSON_OBJECT) {
        std::lock_guard hold(datalock);
        unsigned k = 0;
        for (const auto& s : series) {
            const CJson& v = c.GetAt(StringFormat("visible%u", k++).c_str());
            if (present(v)) {
                setvisible(*s, bool(v));
                viewchange = true;
            }
        }
    }

    const CJson& z = c.GetAt("zoom");
    if (hasall(z, {"x", "y", "w", "h"})) {
        zoom(int(z.GetAt("x")), int(z.GetAt("y")), int(z.GetAt("w")), int(z.GetAt("h")));
        viewchange = true;
    }
    const CJson& p = c.GetAt("pan");
    if (hasall(p, {"x", "y"})) {
        pan(int(p.GetAt("x")), int(p.GetAt("y")));
        viewchange = true;
    }
    const CJson& m = c.GetAt("marker");
    if (hasall(m, {"n", "x", "y"})) {
        const pixelpair at{int(m.GetAt("x")), int(m.GetAt("y"))};
        if (int(m.GetAt("n")) != 0)
            setmarker2(at);
        else
            setmarker(at);
        viewchange = true;
    }
    const CJson& t = c.GetAt("tooltip");
    {
        std::lock_guard hold(datalock);
        if (hasall(t, {"x", "y"}))
            tooltip = nearestpointwithin({int(t.GetAt("x")), int(t.GetAt("y"))});
        else
            tooltip = plotpoint{nullptr, 0.0, 0.0};
    }
    if (present(c.GetAt("delmarker"))) {
        std::lock_guard hold(datalock);
        marker0 = plotpoint{nullptr, 0.0, 0.0};
        marker1 = plotpoint{nullptr, 0.0, 0.0};
        viewchange = true;
    }
}

bool plot::onjson(const CJson& cmd, CJson& reply)
{
    try {
        const CJson& c = cmd.GetAt(name.c_str());
        bool viewchange = false;
        applycommand(c, viewchange);
        const CJson& size = cmd.GetAt(surface->getname()).GetAt("size");
        const bool resized = hasall(size, {"w", "h"}) && int(size.GetAt("w")) != 0 &&
                             int(size.GetAt("h")) != 0;
        std::vector<uint8_t> drawn;
        bool again;
        if (resized) {
            surface->loadconfig(cmd, reply);
            invalidateaxes();
            again = redraw(uint32_t(int(size.GetAt("w"))), uint32_t(int(size.GetAt("h"))), drawn);
        } else {
            if (!present(c.GetAt("refresh")) && !present(cmd.GetAt("refresh")) && !viewchange)
                return true;
            again = redraw(surface->width(), surface->height(), drawn);
        }
        CJson& list = reply.GetAt(surface->getname());
        cleared = false;
        if (!again) {
            list = std::move(drawn);
            listheld = last.valid;
            ++replyedits;
        } else if (!listheld) {
            // Into the storage the member already has: a page polling an
            // unchanged view costs no allocation.
            list.Clr();
            list.type = CJson::JSON_BINARY;
            list.bytes.assign(last.commands.begin(), last.commands.end());
            listheld = true;
            ++replyedits;
        }
        replystate(reply);
        return true;
    } catch (const std::exception& e) {
        LogPrintf(L"ERROR plot %s: %s\n", LogText(name), LogText(e.what()));
    } catch (...) {
        LogPrintf(L"ERROR plot %s: unknown exception\n", LogText(name));
    }
    try {
        surface->takecommands();
        invalidate(reply);
    } catch (...) {
        LogPrintf(L"ERROR plot %s: reply not cleared\n", LogText(name));
    }
    return false;
}

void plot::replystate(CJson& reply)
{
    replyvalues& v = taken;
    {
        std::lock_guard hold(datalock);
        v.area[0] = plotarea.left;
        v.area[1] = plotarea.top;
        v.area[2] = plotarea.width;
        v.area[3] = plotarea.height;
    }
    {
        std::lock_guard hold(axisx.lock);
        v.xmin = bitsof(axisx.min);
        v.xmax = bitsof(axisx.max);
        v.xautoscale = axisx.autoscale;
        v.live = axisx.live;
        v.livemax = bitsof(axisx.livemax);
    }
    {
        std::lock_guard hold(axisy.lock);
        v.ymin = bitsof(axisy.min);
        v.ymax = bitsof(axisy.max);
        v.log = axisy.log;
        v.logmin = bitsof(axisy.logmin);
        v.yautoscale = axisy.autoscale;
    }
    std::lock_guard hold(datalock);
    v.series.resize(series.size());
    size_t i = 0;
    for (const auto& s : series) {
        lib::shared_lock shared(*s->lock);
        v.series[i].first = s->visible;
        v.series[i].second = s->name;
        ++i;
    }
    int m = 0;
    for (const plotpoint* p : {&marker0, &marker1}) {
        int index = -1;
        int k = 0;
        for (const auto& s : series) {
            if (std::get<0>(*p) && s == std::get<0>(*p)) {
                index = k;
                break;
            }
            ++k;
        }
        v.markers[m++] = {index, bitsof(index < 0 ? 0.0 : std::get<1>(*p)), bitsof(index < 0 ? 0.0 : std::get<2>(*p))};
    }
    if (reusedrawing && written && *written == v)
        return;
    writereplystate(reply.GetAt(name.c_str()), v);
    written = v;
    ++replyedits;
}

void plot::writereplystate(CJson& r, const replyvalues& v)
{
    auto number = [](uint64_t bits) { return std::bit_cast<double>(bits); };
    CJson& area = r.GetAt("plotarea");
    area.GetAt("x") = double(v.area[0]);
    area.GetAt("y") = double(v.area[1]);
    area.GetAt("w") = double(v.area[2]);
    area.GetAt("h") = double(v.area[3]);
    CJson& ax = r.GetAt("axisx");
    ax.GetAt("min") = number(v.xmin);
    ax.GetAt("max") = number(v.xmax);
    ax.GetAt("autoscale") = v.xautoscale;
    ax.GetAt("live") = v.live;
    ax.GetAt("livemax") = number(v.livemax);
    CJson& ay = r.GetAt("axisy");
    ay.GetAt("min") = number(v.ymin);
    ay.GetAt("max") = number(v.ymax);
    ay.GetAt("log") = v.log;
    ay.GetAt("logmin") = number(v.logmin);
    ay.GetAt("autoscale") = v.yautoscale;
    CJson& vis = r.GetAt("plotvisible");
    CJson& names = r.GetAt("plotname");
    vis.Clr();
    names.Clr();
    int i = 0;
    for (const auto& [visible, seriesname] : v.series) {
        vis.GetAt(i) = visible;
        names.GetAt(i) = seriesname;
        ++i;
    }
    CJson& markers = r.GetAt("marker_prt");
    markers.Clr();
    int m = 0;
    for (const auto& [index, x, y] : v.markers) {
        CJson& e = markers.GetAt(m++);
        e.GetAt("data") = index;
        e.GetAt("x") = number(x);
        e.GetAt("y") = number(y);
    }
}

} // namespace libimg
