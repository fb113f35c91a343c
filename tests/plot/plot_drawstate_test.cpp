// What a redraw reads is held in value types that the plot's surface, axes,
// series, text areas and the plot itself own, and the snapshot copies them
// whole. Every field of each value type, changed through the object that
// owns it, makes the next redraw draw; the fields are found by the value
// type's own layout, not by a list here. A member added to one of the
// classes outside its value type fails the layout checks below.
#include "plot/canvas.h"
#include "plot/plot.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace libimg;

// ---- Layout: each class is its value type and the members listed here,
// none of which a redraw reads but through the snapshot's own handling (the
// surface by identity, the text areas and axes by their value types, the
// series list by each series' state). A member added outside the value type
// changes the size: put what a redraw reads into the value type, or add the
// member here and say why it is not drawn.

struct winarealayout : areastate {
    virtual ~winarealayout();
    std::shared_ptr<containerbase> surface;
};
static_assert(sizeof(winarea) == sizeof(winarealayout));

struct axisbaselayout : axisstate {
    std::recursive_mutex lock;
    winarea labelarea;
    winarea tickarea;
};
struct xaxislayout : axisbaselayout, xaxisstate {};
struct yaxislayout : axisbaselayout, yaxisstate {};
static_assert(sizeof(axisbase) == sizeof(axisbaselayout));
static_assert(sizeof(xaxis) == sizeof(xaxislayout));
static_assert(sizeof(yaxis) == sizeof(yaxislayout));

struct dataplotlayout : seriesstate {
    std::shared_ptr<lib::shared_recursive_mutex> lock;
    uint8_t changed;
    datavector points;
};
static_assert(sizeof(dataplot) == sizeof(dataplotlayout));

struct canvaslayout {
    virtual ~canvaslayout();
    std::vector<drawcmd> cmds;
    std::string name;
    fonttable fonts;
    surfacestate state;
};
static_assert(sizeof(canvas) == sizeof(canvaslayout));

struct plotlayout : plotstate {
    xaxis axisx;
    yaxis axisy;
    std::function<void(bool, bool)> onlogchange;
    std::recursive_mutex datalock;
    std::list<std::shared_ptr<dataplot>> series;
    std::shared_ptr<containerbase> surface;
    winarea legend, plotarea, markerbox0, markerbox1, tooltipbox;
    std::string name;
    std::list<std::vector<segment>> linesegs, fillrects;
    bool reusedrawing;
    uint64_t redrawsdrawn, redrawsresent;
    struct {
        bool valid;
        drawstate state;
        std::vector<uint8_t> commands;
    } last;
    drawstate current;
};
static_assert(sizeof(plot) == sizeof(plotlayout));

// ---- The fields of an aggregate, by its layout: the count is the most
// initialisers it takes, and a structured binding names each in turn (a
// wrong count would not compile: the binding must name every field).

struct anyfield {
    template <class T>
    operator T() const;
};

template <class T, class... F>
constexpr size_t fieldcount()
{
    if constexpr (requires { T{F{}..., anyfield{}}; })
        return fieldcount<T, F..., anyfield>();
    else
        return sizeof...(F);
}

// Calls f with field index of v.
template <class T, class F>
void withfield(T& v, size_t index, F f)
{
    static_assert(std::is_aggregate_v<T>);
    static_assert(fieldcount<T>() <= 16, "more fields than withfield names");
    auto call = [&](auto&... fields) {
        size_t i = 0;
        ((i++ == index ? (void)f(fields) : (void)0), ...);
    };
    if constexpr (fieldcount<T>() == 1) { auto& [a] = v; call(a); }
    else if constexpr (fieldcount<T>() == 2) { auto& [a, b] = v; call(a, b); }
    else if constexpr (fieldcount<T>() == 3) { auto& [a, b, c] = v; call(a, b, c); }
    else if constexpr (fieldcount<T>() == 4) { auto& [a, b, c, d] = v; call(a, b, c, d); }
    else if constexpr (fieldcount<T>() == 5) { auto& [a, b, c, d, e] = v; call(a, b, c, d, e); }
    else if constexpr (fieldcount<T>() == 6) { auto& [a, b, c, d, e, g] = v; call(a, b, c, d, e, g); }
    else if constexpr (fieldcount<T>() == 7) { auto& [a, b, c, d, e, g, h] = v; call(a, b, c, d, e, g, h); }
    else if constexpr (fieldcount<T>() == 8) { auto& [a, b, c, d, e, g, h, j] = v; call(a, b, c, d, e, g, h, j); }
    else if constexpr (fieldcount<T>() == 9) { auto& [a, b, c, d, e, g, h, j, k] = v; call(a, b, c, d, e, g, h, j, k); }
    else if constexpr (fieldcount<T>() == 10) { auto& [a, b, c, d, e, g, h, j, k, l] = v; call(a, b, c, d, e, g, h, j, k, l); }
    else if constexpr (fieldcount<T>() == 11) { auto& [a, b, c, d, e, g, h, j, k, l, m] = v; call(a, b, c, d, e, g, h, j, k, l, m); }
    else if constexpr (fieldcount<T>() == 12) { auto& [a, b, c, d, e, g, h, j, k, l, m, n] = v; call(a, b, c, d, e, g, h, j, k, l, m, n); }
    else if constexpr (fieldcount<T>() == 13) { auto& [a, b, c, d, e, g, h, j, k, l, m, n, o] = v; call(a, b, c, d, e, g, h, j, k, l, m, n, o); }
    else if constexpr (fieldcount<T>() == 14) { auto& [a, b, c, d, e, g, h, j, k, l, m, n, o, p] = v; call(a, b, c, d, e, g, h, j, k, l, m, n, o, p); }
    else if constexpr (fieldcount<T>() == 15) { auto& [a, b, c, d, e, g, h, j, k, l, m, n, o, p, q] = v; call(a, b, c, d, e, g, h, j, k, l, m, n, o, p, q); }
    else if constexpr (fieldcount<T>() == 16) { auto& [a, b, c, d, e, g, h, j, k, l, m, n, o, p, q, r] = v; call(a, b, c, d, e, g, h, j, k, l, m, n, o, p, q, r); }
}

// ---- Changes of a value of each type that a value type holds: each makes
// the value unequal to what it was, and leaves something a plot can draw.

// What a changed link or point may point to instead.
struct Others {
    winarea* area = nullptr;
    std::shared_ptr<dataplot> series;
};

template <class T>
using change = std::function<void(T&)>;

template <class T>
struct istuplelike : std::false_type {};
template <class... E>
struct istuplelike<std::tuple<E...>> : std::true_type {};
template <class A, class B>
struct istuplelike<std::pair<A, B>> : std::true_type {};

template <class T>
struct isvector : std::false_type {};
template <class E>
struct isvector<std::vector<E>> : std::true_type {};

template <class T>
struct islabelfunction : std::false_type {};
template <class R, class... A>
struct islabelfunction<labelfunction<R(A...)>> : std::true_type {
    static labelfunction<R(A...)> another() { return [](A...) -> R { return R("label"); }; }
};

template <class T>
std::vector<change<T>> changesof(const Others& o);

template <class T, size_t I>
void addelement(std::vector<change<T>>& out, const Others& o)
{
    using E = std::tuple_element_t<I, T>;
    for (change<E> c : changesof<E>(o))
        out.push_back([c](T& v) { c(std::get<I>(v)); });
}

template <class T>
std::vector<change<T>> changesof(const Others& o)
{
    std::vector<change<T>> out;
    if constexpr (std::is_same_v<T, bitdouble>) {
        for (uint64_t bit : {uint64_t(1) << 63, uint64_t(1)})
            out.push_back([bit](bitdouble& v) { v = std::bit_cast<double>(v.bits() ^ bit); });
    } else if constexpr (std::is_integral_v<T>) {
        out.push_back([](T& v) { v = static_cast<T>(v ^ 1); });
    } else if constexpr (std::is_same_v<T, std::string>) {
        out.push_back([](std::string& v) { v += "x"; });
    } else if constexpr (std::is_same_v<T, winarea*>) {
        out.push_back([a = o.area](winarea*& v) { v = v == a ? nullptr : a; });
    } else if constexpr (std::is_same_v<T, std::list<winarea*>>) {
        out.push_back([a = o.area](std::list<winarea*>& v) { v.push_back(a); });
    } else if constexpr (std::is_same_v<T, std::shared_ptr<dataplot>>) {
        out.push_back([s = o.series](std::shared_ptr<dataplot>& v) { v = v ? nullptr : s; });
    } else if constexpr (islabelfunction<T>::value) {
        out.push_back([](T& v) { v = islabelfunction<T>::another(); });
    } else if constexpr (isvector<T>::value) {
        using E = typename T::value_type;
        out.push_back([](T& v) { v.emplace_back(); });
        for (change<E> c : changesof<E>(o))
            out.push_back([c](T& v) {
                if (v.empty())
                    v.emplace_back();
                c(v.front());
            });
    } else if constexpr (istuplelike<T>::value) {
        [&]<size_t... I>(std::index_sequence<I...>) {
            (addelement<T, I>(out, o), ...);
        }(std::make_index_sequence<std::tuple_size_v<T>>());
    } else {
        static_assert(sizeof(T) == 0, "a field of a type the test cannot change yet");
    }
    return out;
}

// ---- The plot under test: a series, fixed axes, both markers and the
// tooltip on its points, a reference line and label functions, so that every
// area is placed and linked.

// A canvas whose state a test can reach as drawing code does.
struct OpenCanvas : canvas {
    OpenCanvas() : canvas("") {}
    surfacestate& state() { return m_state; }
};

// A plot redrawn as its commands redraw it, without a command (which would
// also set the tooltip).
struct OpenPlot : plot {
    using plot::plot;

    void Redraw()
    {
        std::vector<uint8_t> drawn;
        redraw(surface->width(), surface->height(), drawn);
    }
};

struct Subject {
    std::shared_ptr<OpenCanvas> surface = std::make_shared<OpenCanvas>();
    winarea other{surface};
    std::shared_ptr<dataplot> s = std::make_shared<dataplot>();
    std::shared_ptr<dataplot> t = std::make_shared<dataplot>();
    OpenPlot p{surface, "p"};

    Subject()
    {
        for (auto& series : {s, t}) {
            series->name = series == s ? "s" : "t";
            series->color = series == s ? 0xFF0000FF : 0xFF00FF00;
            std::vector<int> idx(21);
            series->setdata(idx, idx.size(), [](std::vector<int>&, size_t i) {
                return std::tuple<double, double>(double(i), double(i % 5));
            });
            p.adddataplot(series);
        }
        p.axisx.setautoscale(false);
        p.axisx.setrange(0, 20);
        p.axisy.setautoscale(false);
        p.axisy.setmin(-1);
        p.axisy.max = 5;
        p.addrefline({10.0, std::numeric_limits<double>::quiet_NaN(), 0xFFFF0000, 2});
        p.pointlabel = [](plotpoint&, int) { return std::string("point"); };
        p.deltalabel = [](plotpoint&, plotpoint&, int) { return std::string("delta"); };
        p.Redraw();
        p.marker0 = plotpoint{s, 5, 0};
        p.marker1 = plotpoint{s, 12, 2};
        p.tooltip = plotpoint{s, 16, 1};
        Settle();
    }

    // Redraws until one sends the last display list again.
    void Settle()
    {
        const uint64_t resent = p.redrawsresent;
        for (int i = 0; i < 4 && p.redrawsresent == resent; ++i)
            p.Redraw();
        ASSERT_GT(p.redrawsresent, resent) << "the view does not settle";
    }

    // Whether the redraw after change draws.
    template <class Change>
    bool DrawsAfter(Change change)
    {
        Settle();
        const uint64_t drawn = p.redrawsdrawn;
        change();
        p.Redraw();
        return p.redrawsdrawn > drawn;
    }
};

// A value type held by an object of the subject, reached through that
// object as drawing code reaches it.
template <class State>
struct Target {
    const char* what;
    std::function<State&(Subject&)> of;
};

template <class State>
void ExpectEveryFieldDraws(const std::vector<Target<State>>& targets)
{
    constexpr size_t fields = fieldcount<State>();
    static_assert(fields > 0);
    for (const Target<State>& target : targets) {
        for (size_t field = 0; field < fields; ++field) {
            size_t n = 0;
            {
                Subject probe;
                withfield(target.of(probe), field, [&](auto& v) {
                    n = changesof<std::remove_reference_t<decltype(v)>>({}).size();
                });
            }
            ASSERT_GT(n, 0u) << target.what << " field " << field;
            for (size_t k = 0; k < n; ++k) {
                Subject subject;
                const Others others{&subject.other, subject.t};
                const bool drew = subject.DrawsAfter([&] {
                    withfield(target.of(subject), field, [&](auto& v) {
                        changesof<std::remove_reference_t<decltype(v)>>(others)[k](v);
                    });
                });
                EXPECT_TRUE(drew) << target.what << ": field " << field << ", change " << k;
            }
        }
    }
}

} // namespace

TEST(PlotDrawState, EveryFieldOfATextAreaDraws)
{
    ExpectEveryFieldDraws<areastate>({
        {"X label area", [](Subject& s) -> areastate& { return s.p.axisx.labelarea; }},
        {"X tick area", [](Subject& s) -> areastate& { return s.p.axisx.tickarea; }},
        {"Y label area", [](Subject& s) -> areastate& { return s.p.axisy.labelarea; }},
        {"Y tick area", [](Subject& s) -> areastate& { return s.p.axisy.tickarea; }},
        {"legend", [](Subject& s) -> areastate& { return s.p.legend; }},
        {"plot area", [](Subject& s) -> areastate& { return s.p.plotarea; }},
        {"marker box 0", [](Subject& s) -> areastate& { return s.p.markerbox0; }},
        {"marker box 1", [](Subject& s) -> areastate& { return s.p.markerbox1; }},
        {"tooltip box", [](Subject& s) -> areastate& { return s.p.tooltipbox; }},
    });
}

TEST(PlotDrawState, EveryFieldOfTheAxesDraws)
{
    ExpectEveryFieldDraws<axisstate>({
        {"X axis", [](Subject& s) -> axisstate& { return s.p.axisx; }},
        {"Y axis", [](Subject& s) -> axisstate& { return s.p.axisy; }},
    });
    ExpectEveryFieldDraws<xaxisstate>({{"X axis", [](Subject& s) -> xaxisstate& { return s.p.axisx; }}});
    ExpectEveryFieldDraws<yaxisstate>({{"Y axis", [](Subject& s) -> yaxisstate& { return s.p.axisy; }}});
}

TEST(PlotDrawState, EveryFieldOfASeriesDraws)
{
    ExpectEveryFieldDraws<seriesstate>({
        {"first series", [](Subject& s) -> seriesstate& { return *s.s; }},
        {"second series", [](Subject& s) -> seriesstate& { return *s.t; }},
    });
}

TEST(PlotDrawState, EveryFieldOfTheCanvasDraws)
{
    ExpectEveryFieldDraws<surfacestate>({{"canvas", [](Subject& s) -> surfacestate& { return s.surface->state(); }}});
}

TEST(PlotDrawState, EveryFieldOfThePlotsOwnDraws)
{
    ExpectEveryFieldDraws<plotstate>({{"plot", [](Subject& s) -> plotstate& { return s.p; }}});
}

// What the snapshot holds beside the value types: the surface's identity
// and its commands not yet taken, and the series list.
TEST(PlotDrawState, AnotherSurfaceCommandsNotTakenOrAnotherSeriesDraw)
{
    {
        Subject subject;
        EXPECT_TRUE(subject.DrawsAfter([&] {
            auto twin = std::make_shared<OpenCanvas>();
            twin->state() = subject.surface->state();
            subject.p.surface = twin;
        }));
    }
    {
        Subject subject;
        EXPECT_TRUE(subject.DrawsAfter([&] { subject.surface->line(1, 2, 3, 4, 0xFF000000); }));
    }
    {
        Subject subject;
        EXPECT_TRUE(subject.DrawsAfter([&] { subject.p.adddataplot(subject.t); }));
    }
}

// Numbers compare by their bits: a NaN equals itself (so a plot that is not
// live, livemax NaN, settles as every Subject above does), -0 is not 0, and
// beside a plain number a bitdouble compares as numbers do.
TEST(PlotDrawState, NumbersCompareByTheirBits)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(bitdouble(nan) == bitdouble(nan));
    EXPECT_FALSE(bitdouble(0.0) == bitdouble(-0.0));
    EXPECT_FALSE(bitdouble(nan) == bitdouble(-nan));
    EXPECT_TRUE(bitdouble(1.5) == bitdouble(1.5));
    EXPECT_FALSE(bitdouble(nan) == nan);
    EXPECT_TRUE(bitdouble(0.0) == -0.0);
    EXPECT_TRUE(bitdouble(2.0) == 2);
    EXPECT_TRUE(std::isnan(xaxis(std::make_shared<canvas>("")).livemax));
}

// A label function equals its copies, not a new assignment of a callable of
// the same type; an empty one calls as an empty std::function does.
TEST(PlotDrawState, LabelFunctionsCompareByTheCallableAssigned)
{
    auto make = [](int k) { return [k](double) { return std::to_string(k); }; };
    labelfunction<std::string(double)> a = make(1);
    labelfunction<std::string(double)> b = a;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(b(0), "1");
    b = make(1);
    EXPECT_FALSE(a == b);
    labelfunction<std::string(double)> none;
    EXPECT_FALSE(bool(none));
    EXPECT_TRUE(none == labelfunction<std::string(double)>(nullptr));
    EXPECT_THROW(none(0), std::bad_function_call);
    std::string (*nofunction)(double) = nullptr;
    none = nofunction;
    EXPECT_FALSE(bool(none));
}
