/*
 * Checks the exact commands a canvas records for drawing calls. The canvas remembers the line
 * colour, fill colour, line width and font it last recorded, and adds a state command only when a
 * call needs a different value, so results depend on what ran before. A resize starts the list
 * afresh and writes out the whole state. Taking the commands empties the list but keeps the
 * remembered state, which is why most tests begin from a primed canvas. Colours are split into a
 * low and a high 16-bit half.
 */
#include "plot/canvas.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

using libimg::canvas;
using libimg::drawcmd;
using Records = std::vector<drawcmd>;

namespace {

// A fresh canvas with its state primed by a resize, its list emptied.
canvas Primed()
{
    canvas c("plot_canvas");
    // After this the remembered state is line colour 0xFF000000, fill colour 0xFFFFFFFF, line
    // width 1 and font 0. Drawing with those values adds no state records.
    c.resize(800, 300);
    c.takecommands();
    return c;
}

} // namespace

TEST(Canvas, ConstructionRecordsNothing)
{
    canvas c("n2fft_canvas");
    EXPECT_TRUE(c.commands().empty());
    EXPECT_STREQ(c.getname(), "n2fft_canvas");
    EXPECT_STREQ(c.classname(), "libimg::canvas");
    EXPECT_EQ(c.width(), 800u);
    EXPECT_EQ(c.height(), 300u);
    EXPECT_EQ(c.getbkcolor(), 0xFFFFFFFFu);
    EXPECT_EQ(c.getfont(), "10px sans-serif");
    c.setname("other");
    EXPECT_STREQ(c.getname(), "other");
}

TEST(Canvas, ResizeRecordsTheFullStartSequence)
{
    canvas c("c");
    c.resize(800, 300);
    EXPECT_EQ(c.commands(), (Records{{11, 800, 300, 0, 0},
                                     {0, 0x0000, 0xFF00, 0, 0},
                                     {1, 0xFFFF, 0xFFFF, 0, 0},
                                     {2, 1, 0, 0, 0},
                                     {5, 0, 0, 800, 300},
                                     {7, 0, 0, 0, 0}}));
    // The list is reserved for at least one command per pixel: 800 x 300 = 240000.
    EXPECT_GE(c.commands().capacity(), 240000u);

    // Later state is repeated unconditionally; the background takes effect.
    c.linew(0, 0, 1, 1, 0x000000FF, 3);
    c.setfont("15px arial");
    // The new background is made opaque and first appears as the fill colour of the next resize,
    // 0xFF102030, recorded as 0x2030 and 0xFF10.
    c.setbkcolor(0x00102030);
    c.resize(640, 480);
    EXPECT_EQ(c.commands(), (Records{{11, 640, 480, 0, 0},
                                     {0, 0x00FF, 0xFF00, 0, 0},
                                     {1, 0x2030, 0xFF10, 0, 0},
                                     {2, 3, 0, 0, 0},
                                     {5, 0, 0, 640, 480},
                                     {7, 1, 0, 0, 0}}));
    // The fill colour became the background: no fill command for it.
    c.takecommands();
    // Both corners belong to the rectangle, so 0 to 1 is a width of 2.
    c.fillrect(0, 0, 1, 1, 0xFF102030);
    EXPECT_EQ(c.commands(), (Records{{5, 0, 0, 2, 2}}));
}

TEST(Canvas, ResizeRefusesUnusableSizes)
{
    canvas c("c");
    c.resize(100, 50);
    const uint32_t bad[][2] = {{0, 300}, {800, 0}, {canvas::maxside + 1, 10}, {10, 0xFFFFFFFFu}};
    for (const auto& s : bad)
        EXPECT_THROW(c.resize(s[0], s[1]), std::out_of_range) << s[0] << "x" << s[1];
    EXPECT_EQ(c.width(), 100u);
    EXPECT_EQ(c.height(), 50u);
    // Still the six records of the first resize: a refused size neither clears the list nor adds
    // to it.
    EXPECT_EQ(c.commands().size(), 6u);
    c.resize(canvas::maxside, canvas::maxside);
    // The reservation is capped, so the largest canvas does not ask for memory for all of its
    // pixels.
    EXPECT_LE(c.commands().capacity(), canvas::maxreserve + 16);
}

TEST(Canvas, OperationRecords)
{
    const struct {
        const char* what;
        std::function<void(canvas&)> draw;
        // Rectangles are stored as top left corner and inclusive extent: corners (5, 8) and (2, 3)
        // become 2, 3, 5 - 2 + 1 = 4 and 8 - 3 + 1 = 6. Arguments keep their low 16 bits, so 70000
        // becomes 4464. The far-off rectangle is 2147483649 wide, too much for a 32-bit int, and
        // its low 16 bits are 1.
        Records records;
    } cases[] = {
        {"horizontal line right to left", [](canvas& c) { c.line(10, 5, 2, 5, 0xFF000000); },
         {{3, 2, 5, 10, 5}}},
        {"vertical line bottom to top", [](canvas& c) { c.line(3, 9, 3, 1, 0xFF000000); },
         {{3, 3, 1, 3, 9}}},
        {"diagonal kept", [](canvas& c) { c.line(9, 9, 1, 1, 0xFF000000); },
         {{3, 9, 9, 1, 1}}},
        {"line colour unchanged, alpha 0 kept", [](canvas& c) { c.line(0, 0, 1, 1, 0x000000FF); },
         {{0, 0x00FF, 0x0000, 0, 0}, {3, 0, 0, 1, 1}}},
        {"fillrect normalised", [](canvas& c) { c.fillrect(5, 8, 2, 3, 0xFFFFFFFF); },
         {{5, 2, 3, 4, 6}}},
        {"two fills in one colour",
         [](canvas& c) {
             // fillrect keeps the alpha given, here 0, whereas linew and circle force it to 0xFF.
             c.fillrect(0, 0, 1, 1, 0x00123456);
             c.fillrect(2, 2, 3, 3, 0x00123456);
         },
         {{1, 0x3456, 0x0012, 0, 0}, {5, 0, 0, 2, 2}, {5, 2, 2, 2, 2}}},
        {"linew opaque, then line back to width 1",
         [](canvas& c) {
             c.linew(4, 3, 2, 1, 0x000000FF, 3);
             // linew has already made this colour opaque, so only the width has to be recorded
             // again.
             c.line(0, 0, 5, 5, 0xFF0000FF);
         },
         {{2, 3, 0, 0, 0}, {0, 0x00FF, 0xFF00, 0, 0}, {3, 4, 3, 2, 1}, {2, 1, 0, 0, 0},
          {3, 0, 0, 5, 5}}},
        {"circle unfilled", [](canvas& c) { c.circle(10, 20, 4, 0x00000000, false, 15); },
         {{6, 10, 20, 4, 15}}},
        {"circle filled",
         [](canvas& c) { c.circle(10, 20, 4, 0x000000FF, true, 15); },
         {{0, 0x00FF, 0xFF00, 0, 0}, {1, 0x00FF, 0xFF00, 0, 0}, {6, 10, 20, 4, 0x800F}}},
        {"rect style always, colours unchanged",
         [](canvas& c) {
             // The first colour fills and the second outlines. The outline matches the primed line
             // colour and is not recorded; the style is repeated with both calls.
             c.rect(9, 9, 0, 4, 5, 0x000000FF, 0xFF000000);
             c.rect(0, 0, 1, 1, 5, 0x000000FF, 0xFF000000);
         },
         {{1, 0x00FF, 0x0000, 0, 0}, {10, 5, 0, 0, 0}, {9, 0, 4, 10, 6}, {10, 5, 0, 0, 0},
          {9, 0, 0, 2, 2}}},
        {"negative coordinates as 16 bits", [](canvas& c) { c.line(-1, -2, 70000, 3, 0xFF000000); },
         {{3, 0xFFFF, 0xFFFE, 70000 & 0xFFFF, 3}}},
        {"far-off rectangle extent without overflow",
         [](canvas& c) { c.fillrect(-1073741824, 0, 1073741824, 0, 0xFFFFFFFF); },
         {{5, 0, 0, 1, 1}}},
        {"text colours opaque, no command",
         [](canvas& c) {
             // Once opaque, these equal the primed fill and line colours, so the character is the
             // only record.
             c.settextcolor(0x00FFFFFF, 0x00000000);
             c.putchar(1, 2, u'A');
         },
         {{8, 1, 2, 65, 0}}},
    };
    for (const auto& c : cases) {
        canvas cv = Primed();
        c.draw(cv);
        EXPECT_EQ(cv.commands(), c.records) << c.what;
    }
}

TEST(Canvas, TakeCommandsWritesTenLittleEndianBytesEach)
{
    canvas c = Primed();
    EXPECT_TRUE(c.takecommands().empty());
    c.line(-1, 2, 0x1234, 0x0102, 0xFF000000);
    c.rect(0, 0, 1, 1, 0xABCD, 0x00000000, 0xFF000000);
    // A record is five 16-bit fields, low byte first, which makes ten bytes; -1 becomes 0xFF 0xFF.
    const std::vector<uint8_t> bytes = c.takecommands();
    const std::vector<uint8_t> expected = {
        3,    0, 0xFF, 0xFF, 2, 0,    0x34, 0x12, 0x02, 0x01, // line
        1,    0, 0,    0,    0, 0,    0,    0,    0,    0,    // fill colour 0
        10,   0, 0xCD, 0xAB, 0, 0,    0,    0,    0,    0,    // style
        9,    0, 0,    0,    0, 0,    2,    0,    2,    0,    // rectangle
    };
    EXPECT_EQ(bytes, expected);
    EXPECT_TRUE(c.takecommands().empty());
    EXPECT_TRUE(c.commands().empty());
}

TEST(Canvas, DrawGridRunsDownEachColumn)
{
    canvas c = Primed();
    libimg::colorgrid g;
    g.width = 2;
    g.height = 4;
    g.max = 10;
    // A colour of 0 means that cells of that level are not drawn.
    g.colors = {0xFF0000FF, 0xFF00FF00, 0, 0xFFFF0000, 0, 0, 0, 0};
    g.thresholds = {8, 16, 24, 32, 40, 48, 56, 64};
    // Column 0: 1, 1, 2, 0; column 1: 3 (colour 0: skipped), 4, 9 (none), 1.
    g.cells = {1, 3, 1, 4, 2, 9, 0, 1};
    // Cells are stored row by row but drawn column by column, and neighbours of equal colour in a
    // column join into one line: the two 1s at the top of column 0 become rows 200 to 201. The
    // last cell of column 1 records its colour again because another was used in between.
    c.drawgrid(100, 200, g);
    EXPECT_EQ(c.commands(), (Records{{0, 0x00FF, 0xFF00, 0, 0},
                                     {3, 100, 200, 100, 201},
                                     {0, 0xFF00, 0xFF00, 0, 0},
                                     {3, 100, 202, 100, 202},
                                     {0, 0x0000, 0xFFFF, 0, 0},
                                     {3, 101, 201, 101, 201},
                                     {0, 0x00FF, 0xFF00, 0, 0},
                                     {3, 101, 203, 101, 203}}));

    // A maximum of 1 draws every counted cell in colour 0; missing cells
    // count as empty.
    canvas d = Primed();
    g.max = 1;
    // Only three of the eight cells are given. With width 2, the 5 and the 7 are rows 0 and 1 of
    // column 0, and they join because their colour is equal, though their counts differ.
    g.cells = {5, 0, 7};
    d.drawgrid(0, 0, g);
    EXPECT_EQ(d.commands(), (Records{{0, 0x00FF, 0xFF00, 0, 0}, {3, 0, 0, 0, 1}}));
}
