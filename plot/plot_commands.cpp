/*
 * Applies the page's command to the plot, redraws when needed and writes the reply. onjson takes
 * the command from the member named after the plot and lets applycommand change axes, visibility,
 * markers and tooltip. A new size, a refresh request or a view change then leads to a redraw,
 * whose display list goes under the surface's name and the resulting state under the plot's. An
 * exception on the way is logged, and the reply members are cleared instead.
 */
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
    // A group of members counts as a whole: a pan with x but no y is ignored.
    for (const char* k : keys)
        if (!present(v.GetAt(k)))
            return false;
    return true;
}

void setvisible(dataplot& s, bool on)
{
    // A redraw holds this lock shared, so it never meets the flag without its version. The version
    // advances even when the visibility stays the same.
    lib::unique_lock hold(*s.lock);
    s.visible = on;
    s.changed = 1;
    ++s.version;
}

} // namespace

void plot::invalidate(CJson& reply)
{
    axisx.setmin(axisx.min);
    reply.GetAt(name.c_str()).Clr();
    reply.GetAt(surface->getname()).Clr();
}

// Steps run in a fixed order, so later ones work on what earlier ones set: a pan moves the range
// the zoom left. viewchange is only ever set here, never cleared; marker_prt and tooltip leave it
// alone, so a command with nothing else needs a refresh or a size to be drawn.
void plot::applycommand(const CJson& c, bool& viewchange)
{
    const CJson& ax = c.GetAt("axisx");
    if (hasall(ax, {"min", "max", "autoscale", "live", "livemax"})) {
        if (bool(ax.GetAt("live"))) {
            // Held over the whole change, so that a redraw cannot see live mode with the old
            // range. The autoscale member is not read in this case.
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
            // Called even when the mode stays the same; the callback gets both values and can
            // compare them.
            if (onlogchange)
                onlogchange(before, on);
        }
        viewchange = true;
    }
    // Runs also after the group above has handled log. There the mode is already switched, so
    // before equals on and the range just sent is kept. When log comes alone and turns a linear
    // axis logarithmic, before is false and on is true, and both axes go back to autoscale.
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
        // Entries match series by position. Surplus entries are ignored, and series beyond the end
        // of the array keep their visibility.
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
            // A data index of -1 gives a null series and so an unset marker, which matches what
            // replystate writes for one. The position is taken as sent; drawmarkers later moves it
            // onto the series' data. A one-entry array leaves marker1 as it was.
            plotpoint p{getdataplot(int(m.GetAt("data"))), double(m.GetAt("x")),
                        double(m.GetAt("y"))};
            (i++ == 0 ? marker0 : marker1) = std::move(p);
        }
    }

    if (c.type == CJson::JSON_OBJECT) {
        std::lock_guard hold(datalock);
        unsigned k = 0;
        for (const auto& s : series) {
            // The number is the position in the list, so the second series is visible1. These
            // members come after the array and override it.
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
        // A command without a tooltip position removes the tooltip, so the page has to send it
        // again with each command that should keep it.
        if (hasall(t, {"x", "y"}))
            tooltip = nearestpointwithin({int(t.GetAt("x")), int(t.GetAt("y"))});
        else
            tooltip = plotpoint{nullptr, 0.0, 0.0};
    }
    // Presence alone counts, not the value. Coming last, it also removes a marker placed by the
    // same command.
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
        // A width or height of 0 counts as no resize, and the surface keeps its size.
        const bool resized = hasall(size, {"w", "h"}) && int(size.GetAt("w")) != 0 &&
                             int(size.GetAt("h")) != 0;
        std::vector<uint8_t> drawn;
        bool again;
        if (resized) {
            surface->loadconfig(cmd, reply);
            invalidateaxes();
            again = redraw(uint32_t(int(size.GetAt("w"))), uint32_t(int(size.GetAt("h"))), drawn);
        } else {
            // Nothing to draw: the command has taken effect and the reply stays untouched. A
            // refresh may stand in the plot's own member or at the top of the document.
            if (!present(c.GetAt("refresh")) && !present(cmd.GetAt("refresh")) && !viewchange)
                return true;
            again = redraw(surface->width(), surface->height(), drawn);
        }
        CJson& list = reply.GetAt(surface->getname());
        if (again) {
            // Into the storage the member already has: a page polling an
            // unchanged view costs no allocation.
            list.Clr();
            list.type = CJson::JSON_BINARY;
            list.bytes.assign(last.commands.begin(), last.commands.end());
        } else {
            // Can be moved out, since draw has put its own copy in last.commands if the list may
            // be sent again.
            list = std::move(drawn);
        }
        replystate(reply);
        return true;
    } catch (const std::exception& e) {
        LogPrintf(L"ERROR plot %s: %s\n", LogText(name), LogText(e.what()));
    } catch (...) {
        LogPrintf(L"ERROR plot %s: unknown exception\n", LogText(name));
    }
    try {
        // Takes out and drops what a failed redraw had recorded, so that it does not end up in the
        // next display list. Changes the command made before the exception stay in force. This has
        // its own try block because clearing can throw too, and onjson lets no exception out.
        surface->takecommands();
        invalidate(reply);
    } catch (...) {
        LogPrintf(L"ERROR plot %s: reply not cleared\n", LogText(name));
    }
    return false;
}

// Runs after the redraw, so the plot area and ranges are those left by the drawing. The locks are
// taken one after another, not nested, apart from the series locks within the data lock.
void plot::replystate(CJson& reply)
{
    CJson& r = reply.GetAt(name.c_str());
    {
        std::lock_guard hold(datalock);
        CJson& area = r.GetAt("plotarea");
        area.GetAt("x") = double(plotarea.left);
        area.GetAt("y") = double(plotarea.top);
        area.GetAt("w") = double(plotarea.width);
        area.GetAt("h") = double(plotarea.height);
    }
    {
        std::lock_guard hold(axisx.lock);
        CJson& ax = r.GetAt("axisx");
        ax.GetAt("min") = axisx.min;
        ax.GetAt("max") = axisx.max;
        ax.GetAt("autoscale") = bool(axisx.autoscale);
        ax.GetAt("live") = bool(axisx.live);
        ax.GetAt("livemax") = axisx.livemax;
    }
    {
        std::lock_guard hold(axisy.lock);
        CJson& ay = r.GetAt("axisy");
        ay.GetAt("min") = axisy.min;
        ay.GetAt("max") = axisy.max;
        ay.GetAt("log") = bool(axisy.log);
        ay.GetAt("logmin") = axisy.logmin;
        ay.GetAt("autoscale") = bool(axisy.autoscale);
    }
    std::lock_guard hold(datalock);
    CJson& vis = r.GetAt("plotvisible");
    CJson& names = r.GetAt("plotname");
    vis.Clr();
    names.Clr();
    int i = 0;
    for (const auto& s : series) {
        lib::shared_lock shared(*s->lock);
        vis.GetAt(i) = bool(s->visible);
        names.GetAt(i) = s->name;
        ++i;
    }
    CJson& markers = r.GetAt("marker_prt");
    markers.Clr();
    int m = 0;
    for (const plotpoint* p : {&marker0, &marker1}) {
        // Stays -1 for an unset marker or one whose series is not in the list, and x and y are
        // then 0; a marker on the third series gives 2.
        int index = -1;
        int k = 0;
        for (const auto& s : series) {
            if (std::get<0>(*p) && s == std::get<0>(*p)) {
                index = k;
                break;
            }
            ++k;
        }
        CJson& e = markers.GetAt(m++);
        e.GetAt("data") = index;
        e.GetAt("x") = index < 0 ? 0.0 : double(std::get<1>(*p));
        e.GetAt("y") = index < 0 ? 0.0 : double(std::get<2>(*p));
    }
}

} // namespace libimg
