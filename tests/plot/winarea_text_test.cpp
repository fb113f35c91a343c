/*
 * Checks text measuring and drawing on a real canvas by reading back the commands it recorded. The
 * helper Surface ties a canvas to one area and empties the command list, so a test sees just what
 * its own calls produce. In those commands opcode 8 draws one UTF-16 unit, while opcodes 1 and 0
 * set the fill and stroke colours, which serve as background and text colour. The canvas must
 * outlive its area, so both share it.
 */
#include "plot/canvas.h"
#include "plot/textblock.h"
#include "plot/winarea.h"

#include "core/log.h"
#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using libimg::drawcmd;
using Records = std::vector<drawcmd>;

namespace {

struct Surface {
    std::shared_ptr<libimg::canvas> canvas = std::make_shared<libimg::canvas>("c");
    libimg::winarea area{canvas};

    Surface()
    {
        // Commands recorded up to here, during construction and resizing, are dropped; otherwise
        // they would appear in the exact lists compared below.
        canvas->resize(800, 300);
        canvas->takecommands();
    }

    // The character commands recorded so far: (x, y, code unit).
    std::vector<std::tuple<int, int, int>> Chars() const
    {
        // The casts bring back the sign: a coordinate held as 0xFFFF reads as -1.
        std::vector<std::tuple<int, int, int>> out;
        for (const drawcmd& c : canvas->commands())
            if (c.opcode == 8)
                out.emplace_back(int16_t(c.a), int16_t(c.b), c.c);
        return out;
    }
};

} // namespace

TEST(TextBlock, MeasuresLinesTabsAndEscapes)
{
    auto c = std::make_shared<libimg::canvas>("c");
    // Tab stops are 24 pixels apart: "ab" ends at 12, the tab moves on to 24 and c adds 5, giving
    // 29. A trailing newline opens another line of width 0, so "a\r\n" is 22 high.
    const struct {
        std::u16string text;
        std::vector<int32_t> widths;
        int32_t height;
    } cases[] = {
        {u"ab\tc", {29}, 11},
        {u"a\nbb", {6, 12}, 22},
        {u"", {0}, 11},
        {u"\x1b[31mx", {5}, 11},
        {u"\x1b[1;31mx", {25}, 11},
        {u"\x1b" u"5x", {5}, 11},
        {u"a\r\n", {10, 0}, 22},
        {u"\t\t", {48}, 11},
    };
    for (const auto& k : cases) {
        libimg::textblock b(c, k.text.c_str());
        EXPECT_EQ(b.linewidths, k.widths);
        EXPECT_EQ(b.totalheight, k.height);
        EXPECT_EQ(b.linestarts.size(), k.widths.size());
    }
    // A null pointer gives no lines at all, whereas an empty string gives one line of width 0.
    libimg::textblock none(c, nullptr);
    EXPECT_TRUE(none.linewidths.empty());
}

TEST(WinAreaText, DrawTextLineDrawsAtTheAreaOffset)
{
    Surface s;
    s.area.setposition(100, 50, 200, 100, nullptr);
    s.area.bkcolor = 0x00FFFFFF;
    s.area.textcolor = 0x00000000;
    const std::u16string text = u"a\tb\nc";
    // Drawing stops at the newline, so c is not drawn. The result is the start of the next line in
    // the area's own coordinates: x back at 2, y = 3 + 11 = 14.
    const auto end = s.area.drawtextline(2, 3, text.c_str(), true);
    EXPECT_EQ(end, std::make_pair(2, 14));
    // The tab span is filled in the area's background, not made opaque.
    EXPECT_EQ(s.canvas->commands(), (Records{{8, 102, 53, 'a', 0},
                                             {1, 0xFFFF, 0x00FF, 0, 0},
                                             {5, 108, 53, 19, 12},
                                             {1, 0xFFFF, 0xFFFF, 0, 0},
                                             {8, 126, 53, 'b', 0}}));
}

TEST(WinAreaText, ColourEscapes)
{
    const struct {
        std::u16string text;
        std::vector<int> drawn;
        // Colours hold blue in the high byte and red in the low one, so 31 gives 0x000080. A
        // colour escape replaces the pair instead of adding to it: after 92 and then 103 the text
        // is black again. Codes 0 and none restore the defaults.
        uint32_t fill, stroke; // the colours of the last character
    } cases[] = {
        {u"\x1b[31mx", {'x'}, 0xFFFFFFFF, 0xFF000080},
        {u"\x1b[1;31mx", {'3', '1', 'm', 'x'}, 0xFFFFFFFF, 0xFF000000},
        {u"\x1b[999mx", {'x'}, 0xFFFFFFFF, 0xFF000000},
        {u"\x1b[44mx", {'x'}, 0xFF800000, 0xFF000000},
        {u"\x1b[92m\x1b[103mx", {'x'}, 0xFF00FFFF, 0xFF000000},
        {u"\x1b[31ma\x1b[0mx", {'a', 'x'}, 0xFF445566, 0xFF112233},
        {u"\x1b[35ma\x1b[mx", {'a', 'x'}, 0xFF445566, 0xFF112233},
        {u"\x1b[35ma\x1bmx", {'a', 'x'}, 0xFFFFFFFF, 0xFF800080},
        {u"\x1bmx", {'x'}, 0xFF445566, 0xFF112233},
        {u"\x1b[3[1mx", {'1', 'm', 'x'}, 0xFFFFFFFF, 0xFF000000},
    };
    for (const auto& k : cases) {
        Surface s;
        s.area.defbkcolor = 0x00445566;
        s.area.deftextcolor = 0x00112233;
        s.area.drawtextline(0, 0, k.text.c_str(), false);
        std::vector<int> drawn;
        uint32_t fill = 0, stroke = 0;
        for (const drawcmd& c : s.canvas->commands()) {
            if (c.opcode == 8)
                drawn.push_back(c.c);
            if (c.opcode == 1)
                fill = c.a | uint32_t(c.b) << 16;
            if (c.opcode == 0)
                stroke = c.a | uint32_t(c.b) << 16;
        }
        // Zero is the start value, so a run that recorded no fill command is compared as opaque
        // white, and one without a stroke command as opaque black.
        if (fill == 0)
            fill = 0xFFFFFFFF;
        if (stroke == 0)
            stroke = 0xFF000000;
        EXPECT_EQ(drawn, k.drawn);
        EXPECT_EQ(fill, k.fill);
        EXPECT_EQ(stroke, k.stroke);
    }
}

TEST(WinAreaText, DrawTextAlignsEachLine)
{
    Surface s;
    // flags 0x201: centred on x, the last line one line height above y.
    s.area.drawtext(100, 100, "ab\na", 0x201);
    EXPECT_EQ(s.Chars(), (std::vector<std::tuple<int, int, int>>{
                             {94, 78, 'a'}, {100, 78, 'b'}, {97, 89, 'a'}}));

    Surface r;
    // Here the text ends at x, 50 - 12 = 38, and is centred on y, where half of 11 is cut to 5: 20
    // - 5 = 15. The result keeps the given x, not the shifted one.
    const auto end = r.area.drawtext(50, 20, "ab", 0x102);
    EXPECT_EQ(r.Chars(),
              (std::vector<std::tuple<int, int, int>>{{38, 15, 'a'}, {44, 15, 'b'}}));
    EXPECT_EQ(end, std::make_pair(50, 15));

    Surface u;
    // The UTF-8 input is drawn as UTF-16, so the emoji becomes two commands, one for each
    // surrogate.
    u.area.drawtext(0, 0, "\xc3\xa9\xf0\x9f\x98\x80", 0);
    EXPECT_EQ(u.Chars(), (std::vector<std::tuple<int, int, int>>{
                             {0, 0, 0xE9}, {4, 0, 0xD83D}, {8, 0, 0xDE00}}));
}

TEST(WinAreaText, SetFontOnTheCanvas)
{
    Surface s;
    EXPECT_TRUE(s.area.setfont("15px arial"));
    EXPECT_EQ(s.area.fontname, "15px arial");
    EXPECT_EQ(s.area.fontheight, 17u);
    EXPECT_EQ(s.area.textsize("A"), std::make_pair(10, 17));

    // Already looked up: another case of the name does not touch the canvas.
    s.canvas->setfont("10px sans-serif");
    s.canvas->takecommands();
    // The area answers from its earlier lookup, so the canvas keeps the font set directly above
    // and records nothing.
    EXPECT_TRUE(s.area.setfont("15PX ARIAL"));
    EXPECT_EQ(s.canvas->getfont(), "10px sans-serif");
    EXPECT_TRUE(s.canvas->commands().empty());

    // The log flags are global. The old value is kept so that the end of the test can put it back
    // for the tests that follow.
    const uint32_t saved = g_LogFlags.exchange(2 | TRACE_FREETYPE);
    LogTail tail;
    libimg::winarea other(s.canvas);
    EXPECT_FALSE(other.setfont("9px Mono"));
    EXPECT_EQ(other.fontname, "10px sans-serif");
    // The fallback takes the canvas's current font with its height as well, not just its name.
    EXPECT_EQ(other.fontheight, 11u);
    EXPECT_TRUE(tail.Contains("winarea setfont: 9px Mono not found"));
    EXPECT_TRUE(tail.Contains("winarea setfont: using 10px sans-serif \n"));
    g_LogFlags = saved & ~TRACE_FREETYPE;
    // A new tail and a new area are used, so the messages logged above cannot satisfy or spoil the
    // check that the same failure now logs nothing.
    LogTail quiet;
    libimg::winarea third(s.canvas);
    EXPECT_FALSE(third.setfont("9px Mono"));
    EXPECT_FALSE(quiet.Contains("winarea setfont"));
    g_LogFlags = saved;
}
