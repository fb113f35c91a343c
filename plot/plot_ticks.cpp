/*
 * Chooses tick steps that fit and lays out both axes and the legend. nicestep normalises a raw
 * step; drawyaxis uses it once with a slot count, while xstep tries ever coarser steps until the
 * labels fit. drawyaxis must run before drawxaxis, which subtracts the y label and tick widths
 * from the surface. Either one sets noroom and stops when no space is left, and renderheld checks
 * that flag after both.
 */
#include "plot/plot.h"

#include "core/eng_format.h"
#include "core/log.h"
#include "plot/tick_steps.h"
#include "plot/utf16_text.h"

#include <algorithm>
#include <cmath>

namespace libimg {

namespace {

constexpr uint32_t black = 0xFF000000;

// An X label: the axis's function, or the engineering format with the
// digits the step needs at v.
std::string xlabel(xaxis& ax, double v, double step)
{
    return ax.labelformat ? ax.labelformat(v) : FormatEngValueA(SignificantDigits(v, step), v);
}

// The X ticks from min to max for a step.
std::vector<tick> xticks(xaxis& ax, double min, double max, double step)
{
    std::vector<tick> ticks;
    eachtick(firsttick(min, step), max, step,
             [&](double v) { ticks.emplace_back(xlabel(ax, v, step), v); });
    return ticks;
}

} // namespace

stepresult plot::nicestep(double raw)
{
    stepresult r;
    double m = std::fabs(raw);
    if (!(m > 0) || !std::isfinite(m))
        return r;
    r.e = 0;
    // Scales m to above 0.2 and at most 2, counting powers of ten in e: 37 becomes 3.7, then 0.37,
    // so e = 2 and k = 0; 0.013 becomes 1.3, so e = -2 and k = 2.
    while (m <= 0.2) {
        m *= 10;
        --r.e;
    }
    while (m > 2) {
        m /= 10;
        ++r.e;
    }
    r.k = m <= 0.5 ? 0 : (m <= 1 ? 1 : 2);
    return r;
}

void plot::drawyaxis()
{
    const int32_t hx =
        axisx.labelformat
            ? axisx.labelarea.textsize(axisx.labelformat(axisx.min).c_str()).second
            : static_cast<int32_t>(axisx.labelarea.fontheight);
    const int32_t fy = static_cast<int32_t>(axisy.labelarea.fontheight);
    const int32_t H = static_cast<int32_t>(surface->height());
    // Takes off half a y label at the top and, at the bottom, the x label height plus 5 for
    // padding and 10 for the tick strip. With H = 400 and both heights 12, avail is 400 - 6 - 27 =
    // 367, and slots of two label heights number 367 / 24 = 15.
    const int64_t avail = int64_t(H) - fy / 2 - (int64_t(hx) + 15);
    const int64_t slots = fy > 0 ? avail / (2 * int64_t(fy)) : 0;
    if (avail <= 0 || slots <= 0) {
        noroom = 1;
        return;
    }
    yaxis& ay = axisy;
    std::vector<tick> ticks;
    double step;
    if (ay.log) {
        // Logarithms need positive ends; the negated tests replace NaN as well.
        if (!(ay.min > 0))
            ay.min = 1.0;
        if (!(ay.max > 0))
            ay.max = 10 * ay.min;
        const double lmin = std::log10(ay.min);
        const double lmax = std::log10(ay.max);
        step = std::max(nicestep((lmax - lmin) / slots).value(), 1.0);
        ay.onedecade = step == 1;
        eachtick(lmin, lmax, step, [&](double v) {
            const double value = std::pow(10.0, v);
            ticks.emplace_back(ay.labelformat ? ay.labelformat(value)
                                              : FormatEngValueA(3, value),
                               value);
        });
    } else {
        step = nicestep((ay.max - ay.min) / slots).value();
        const int digits = SignificantDigits(ay.max, step);
        eachtick(firsttick(ay.min, step), ay.max, step, [&](double v) {
            ticks.emplace_back(ay.labelformat ? ay.labelformat(v) : FormatEngValueA(digits, v),
                               v);
        });
    }
    ay.ticks = std::move(ticks);
    // Counted in decades on a log axis, in axis units on a linear one.
    ay.step = step;
    int32_t wl = 0;
    for (const tick& t : ay.ticks)
        wl = std::max(wl, ay.labelarea.textsize(t.first.c_str()).first);
    ay.labelarea.setposition(0, 0, wl + 5, H, nullptr);
    ay.tickarea.setposition(wl + 5, fy / 2, 10, static_cast<int32_t>(avail), nullptr);
    ay.draw();
}

double plot::xstep(int32_t availx, double min, double max)
{
    const double span = max - min;
    // Reversed or NaN ends fall through: their search finds no tick.
    if (span == 0 || std::isinf(span))
        return span;
    stepresult r = nicestep(span / 20);
    double step = r.value();
    if (step == 0)
        return span;
    for (;;) {
        if (!std::isfinite(step))
            return span;
        const std::vector<tick> ticks = xticks(axisx, min, max, step);
        const size_t count = ticks.size();
        int32_t widest = 0;
        for (const tick& t : ticks)
            widest = std::max(widest,
                              axisx.labelarea.textsize((" " + t.first + " ").c_str()).first);
        // Labels fit when availx / widest is at least their count: 600 pixels and a widest label
        // of 50 hold 12, so 20 ticks send the loop on to a coarser step. The spaces measured with
        // each label keep neighbours apart.
        if (count >= 1 && (widest <= 0 || size_t(availx / widest) >= count))
            return step;
        // With fewer than two ticks a coarser step cannot help, so the whole span is returned.
        if (count < 2) {
            LogPrintf(L"fail div\n");
            return span;
        }
        r.next();
        step = r.value();
        if (step == 0)
            return span;
    }
}

void plot::drawxaxis()
{
    const int32_t W = static_cast<int32_t>(surface->width());
    const int32_t H = static_cast<int32_t>(surface->height());
    const int32_t fy = static_cast<int32_t>(axisy.labelarea.fontheight);

    int32_t rh = std::max<int32_t>(15, static_cast<int32_t>(legend.fontheight));
    int32_t lw = 0;
    std::vector<std::string> names;
    for (const auto& s : series) {
        names.push_back(s->getname());
        const pixelpair size = legend.textsize(names.back().c_str());
        lw = std::max(lw, size.first);
        rh = std::max(rh, size.second);
    }
    // Hidden series count towards the size, but the drawn rows close up: with three series, rows
    // 15 high and the second hidden, rows start at 0 and 15 in a legend 45 high.
    legend.setposition(W - lw - 29, fy / 2 - 1, lw + 29,
                       static_cast<int32_t>(names.size()) * rh, nullptr);
    int32_t top = 0;
    size_t i = 0;
    for (const auto& s : series) {
        const std::string& label = names[i++];
        if (!s->visible)
            continue;
        const int32_t ox = legend.left;
        const int32_t oy = legend.top + top + (rh - 15) / 2;
        surface->linew(ox + 5, oy + 15, ox + 10, oy + 5, s->color, s->width);
        surface->linew(ox + 10, oy + 5, ox + 15, oy + 10, s->color, s->width);
        surface->linew(ox + 15, oy + 10, ox + 20, oy + 0, s->color, s->width);
        const int32_t nameheight = legend.textsize(label.c_str()).second;
        legend.drawtextline(25, top + (rh - nameheight) / 2, toutf16(label).c_str(), false);
        top += rh;
    }

    // The 30 is the legend's margin of 29 plus one column for the right border: W = 800, y widths
    // 10 and 45 and lw = 60 leave 655, so the border falls on column 710 and the legend starts at
    // 711.
    const int64_t availx = int64_t(W) - axisy.tickarea.width - axisy.labelarea.width -
                           (int64_t(lw) + 30);
    if (availx <= 0) {
        noroom = 1;
        return;
    }
    const double step = xstep(static_cast<int32_t>(availx), axisx.min, axisx.max);
    axisx.ticks = xticks(axisx, axisx.min, axisx.max, step);
    axisx.step = step;
    int32_t hmax = 0;
    for (const tick& t : axisx.ticks)
        hmax = std::max(hmax, axisx.labelarea.textsize(t.first.c_str()).second);
    axisx.labelarea.setposition(0, H - (hmax + 5), W, hmax + 5, nullptr);
    const int32_t xt = axisy.labelarea.width + axisy.tickarea.width;
    axisx.tickarea.setposition(xt, H - 10 - (hmax + 5), static_cast<int32_t>(availx), 10,
                               nullptr);
    surface->line(xt - 1, axisx.tickarea.top, xt - 1, axisx.tickarea.top, black);
    axisx.draw();
}

} // namespace libimg
