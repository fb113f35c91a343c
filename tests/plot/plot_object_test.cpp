// The plot object: construction by surface kind and its series list.
#include "tests/plot/fixed_surface.h"
#include "tests/plot/plot_fixture.h"
#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <stdexcept>

// Checks what a plot holds right after construction, which surfaces it accepts and how its list of
// series behaves. A canvas is named after the plot and both axes start out marked as changed,
// while a surface of another kind makes the constructor log an error and throw. Series are found
// by the order in which they were added.
TEST(PlotObject, ConstructionNamesTheCanvasAndSetsThePlotFont)
{
    TestPlot t("n2wave");
    EXPECT_STREQ(t.canvas->getname(), "n2wave_canvas");
    EXPECT_EQ(t.p.name, "n2wave");
    EXPECT_EQ(t.p.axisx.labelarea.fontname, "15px Arial");
    EXPECT_EQ(t.p.axisy.labelarea.fontname, "15px Arial");
    for (const libimg::winarea* a : {&t.p.legend, &t.p.plotarea, &t.p.markerbox0, &t.p.markerbox1,
                                     &t.p.tooltipbox})
        EXPECT_EQ(a->fontname, "15px Arial");
    EXPECT_EQ(t.p.axisx.changed, 1) << "the first redraw is a rebuild";
    EXPECT_EQ(t.p.axisy.changed, 1);
    EXPECT_EQ(std::get<0>(t.p.marker0), nullptr);
    EXPECT_EQ(t.p.noroom, 0);
}

TEST(PlotObject, OtherSurfacesAreRefused)
{
    LogTail log;
    try {
        libimg::plot p(MakeFixedSurface(), "p");
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        // The exception and the log line are compared letter for letter, so both expectations must
        // follow a change of the message.
        EXPECT_STREQ(e.what(), "ERROR contanier name not found");
    }
    EXPECT_TRUE(log.Contains("ERROR contanier name not found\n"));
}

TEST(PlotObject, SeriesListAndReferenceLines)
{
    TestPlot t;
    auto a = t.Add(1, [](size_t) { return 0.0; }, [](size_t) { return 0.0; });
    auto b = t.Add(1, [](size_t) { return 0.0; }, [](size_t) { return 0.0; });
    EXPECT_EQ(t.p.getdataplot(0), a);
    EXPECT_EQ(t.p.getdataplot(1), b);
    // An index outside the list, on either side, gives a null pointer instead of throwing.
    EXPECT_EQ(t.p.getdataplot(2), nullptr);
    EXPECT_EQ(t.p.getdataplot(-1), nullptr);
    EXPECT_EQ(t.p.linesegs.size(), 2u) << "one segment vector per series";
    EXPECT_EQ(t.p.fillrects.size(), 2u);
    // The return value is the new line's index, counted from 0.
    EXPECT_EQ(t.p.addrefline({1.0, 2.0, 0xFF0000FFu, 1u}), 0);
    EXPECT_EQ(t.p.addrefline({3.0, 4.0, 0xFF0000FFu, 1u}), 1);
    t.p.setrangestart(7);
    EXPECT_EQ(t.p.rangestart, 7u);
}
