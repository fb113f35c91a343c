/*
 * Checks the canvas's font table: measuring characters, selecting a font, drawing text and
 * replacing the table from a JSON configuration. Results are read from the metrics returned and
 * from the command list, where a record is an operation code followed by four 16-bit arguments.
 * Code 7 selects a font by its index, and code 8 draws a character. The small helpers build
 * configuration text that Doc parses. A font selection is recorded only when it differs from the
 * last recorded one, so the order of calls decides which records appear.
 */
#include "plot/canvas.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using libimg::canvas;
using libimg::drawcmd;
using Records = std::vector<drawcmd>;

namespace {

CJson Doc(const std::string& text)
{
    CJson doc;
    // A failed parse is reported without stopping, since the fatal ASSERT macros cannot be used in
    // a function that returns a value.
    EXPECT_TRUE(doc.Parse(text.c_str())) << doc.error;
    return doc;
}

// A font description with the given name, height and widths.
std::string Font(const std::string& name, int height, const std::vector<int>& widths,
                 int first = 32)
{
    // The number of widths need not match the range firstchar to 127; the tests use that to
    // describe incomplete tables.
    std::string s = "{\"name\": \"" + name + "\", \"fontdesc\": {\"firstchar\": " +
                    std::to_string(first) + ", \"lastchar\": 127, \"bpp\": 0, \"height\": " +
                    std::to_string(height) + ", \"entry\": [";
    for (size_t i = 0; i < widths.size(); ++i)
        s += (i ? ", " : "") + std::string("{\"width\": ") + std::to_string(widths[i]) + "}";
    return s + "]}}";
}

std::string Config(const std::string& member)
{
    return "{\"c\": {" + member + "}} ";
}

} // namespace

TEST(CanvasFonts, BuiltInMetrics)
{
    canvas c("c");
    ASSERT_EQ(c.fonts().size(), 2u);
    EXPECT_EQ(c.fonts()[0].name, "10px sans-serif");
    EXPECT_EQ(c.fonts()[1].name, "15px Arial");
    for (const auto& f : c.fonts()) {
        EXPECT_EQ(f.firstchar, 32);
        EXPECT_EQ(f.lastchar, 127);
        EXPECT_EQ(f.bpp, 0);
        // One glyph for each code from 32 to 127 makes 127 - 32 + 1 = 96.
        EXPECT_EQ(f.glyphs.size(), 96u);
    }
    // 127 is the last code with a glyph of its own. Codes outside the table, such as 31, 128 and
    // the surrogate 0xD83D, share one fallback width, 4 in this font and 5 in the next.
    const struct {
        char16_t ch;
        int w;
    } sans[] = {{u'A', 7}, {127, 5}, {128, 4}, {31, 4}, {u' ', 3}, {u'@', 10}, {u'W', 9},
                {u'i', 2}, {u'~', 6}, {0xD83D, 4}};
    for (const auto& s : sans)
        EXPECT_EQ(c.charsize(s.ch), std::make_pair(s.w, 11)) << int(s.ch);
    EXPECT_EQ(c.fontheight(), 11u);
    ASSERT_TRUE(c.setfont("15px Arial"));
    const struct {
        char16_t ch;
        int w;
    } arial[] = {{u'A', 10}, {u'%', 13}, {u'@', 15}, {u'W', 14}, {127, 8}, {200, 5}};
    for (const auto& s : arial)
        EXPECT_EQ(c.charsize(s.ch), std::make_pair(s.w, 17)) << int(s.ch);
    EXPECT_EQ(c.fontheight(), 17u);
}

TEST(CanvasFonts, SetFontIgnoresCaseAndRecordsOnlyChanges)
{
    canvas c("c");
    EXPECT_TRUE(c.setfont("15PX ARIAL"));
    EXPECT_EQ(c.commands(), (Records{{7, 1, 0, 0, 0}}));
    // getfont gives back the spelling of the request, not the name stored in the table.
    EXPECT_EQ(c.getfont(), "15PX ARIAL");
    EXPECT_TRUE(c.setfont("15px arial"));
    EXPECT_EQ(c.commands().size(), 1u);

    // An unknown name returns false and makes font 0 current for measuring, but adds no record.
    EXPECT_FALSE(c.setfont("11px Arial"));
    EXPECT_EQ(c.getfont(), "10px sans-serif");
    EXPECT_EQ(c.commands().size(), 1u);
    EXPECT_EQ(c.charsize(u'A'), std::make_pair(7, 11));
    // The page was not told of the fallback: the next selection of font 1
    // is recorded again.
    EXPECT_TRUE(c.setfont("15px Arial"));
    EXPECT_EQ(c.commands(), (Records{{7, 1, 0, 0, 0}, {7, 1, 0, 0, 0}}));
}

TEST(CanvasFonts, PutCharSetsTextColoursFillFirst)
{
    canvas c("c");
    c.resize(100, 100);
    c.takecommands();
    c.settextcolor(0x00123456, 0x00654321);
    // The first colour goes to the fill state and the second to the line state, both made opaque:
    // 0x00123456 is recorded as low half 0x3456 and high half 0xFF12. The second character adds no
    // colour records because the state already matches. Column -3 is stored as 0xFFFD.
    EXPECT_EQ(c.putchar(-3, 7, u'A'), std::make_pair(7, 11));
    EXPECT_EQ(c.putchar(4, 7, 0xD83D), std::make_pair(4, 11));
    EXPECT_EQ(c.commands(), (Records{{1, 0x3456, 0xFF12, 0, 0},
                                     {0, 0x4321, 0xFF65, 0, 0},
                                     {8, 0xFFFD, 7, 65, 0},
                                     {8, 4, 7, 0xD83D, 0}}));
}

TEST(CanvasFonts, LoadConfigResizesAndReplacesTheFonts)
{
    canvas c("c");
    // This name is not in the built-in table yet, so the selection fails and font 0 stays current.
    c.setfont("second");
    std::vector<int> widths(10, 5);
    // A space narrower than the rest shows whether a width came from the character's own entry or
    // from the fallback.
    widths[0] = 4;
    const CJson doc = Doc(Config("\"size\": {\"w\": 640, \"h\": 200}, \"fonts\": [" +
                                 Font("first", 9, widths) + ", " + Font("Second", 13, widths) +
                                 "]"));
    c.loadconfig(doc, doc);
    EXPECT_EQ(c.width(), 640u);
    EXPECT_EQ(c.height(), 200u);
    ASSERT_EQ(c.fonts().size(), 2u);
    EXPECT_EQ(c.fonts()[1].name, "Second");
    EXPECT_EQ(c.fonts()[1].height, 13);
    // The current font ("10px sans-serif" after the failed selection) is not
    // in the new table: font 0 is current.
    EXPECT_EQ(c.getfont(), "first");
    EXPECT_EQ(c.charsize(u' '), std::make_pair(4, 9));
    // With ten entries from code 32, '~' (126) has no glyph and takes the fallback width 5.
    EXPECT_EQ(c.charsize(u'~'), std::make_pair(5, 9));
    EXPECT_EQ(c.commands().front(), (drawcmd{11, 640, 200, 0, 0}));

    // Only the member named after the canvas counts; no "fonts" keeps them.
    const CJson other = Doc("{\"d\": {\"size\": {\"w\": 10, \"h\": 10}}, \"c\": {}} ");
    c.loadconfig(other, other);
    EXPECT_EQ(c.width(), 640u);
    // An empty font list also keeps the current table, so a canvas is not left without fonts.
    const CJson empty = Doc(Config("\"fonts\": []"));
    c.loadconfig(empty, empty);
    EXPECT_EQ(c.fonts().size(), 2u);
}

TEST(CanvasFonts, RefusedConfigurationsChangeNothing)
{
    const std::vector<int> good(10, 5);
    std::vector<int> nospace = good;
    nospace[0] = 0;
    std::vector<int> negative = good;
    negative[4] = -1;
    // Several cases pair a valid part with a bad one: a good size with a font of height 0, or a
    // good font followed by one of height -3. They prove that the whole configuration is checked
    // before any of it is applied.
    const std::string cases[] = {
        "\"size\": {\"w\": 0, \"h\": 300}",
        "\"size\": {\"w\": -800, \"h\": 300}",
        "\"size\": {\"w\": 100000, \"h\": 100000}",
        "\"size\": {\"w\": 800}",
        "\"size\": {\"w\": {}, \"h\": 300}",
        "\"size\": {\"w\": 640, \"h\": 200}, \"fonts\": [" + Font("f", 0, good) + "]",
        "\"fonts\": [" + Font("f", 9, {5, 5}) + "]",
        "\"fonts\": [" + Font("f", 9, nospace) + "]",
        "\"fonts\": [" + Font("f", 9, negative) + "]",
        "\"fonts\": [" + Font("ok", 9, good) + ", " + Font("f", -3, good) + "]",
        // A space outside the table takes glyph 2's width: zero is refused.
        "\"fonts\": [" + Font("f", 9, {5, 5, 0, 5}, 48) + "]",
        "\"fonts\": [{\"name\": \"f\"}]",
        "\"fonts\": [{\"name\": \"f\", \"fontdesc\": {\"firstchar\": 32, \"lastchar\": 127, "
        "\"bpp\": 0, \"height\": 9, \"entry\": [{}, {}, {}]}}]",
        "\"fonts\": [{\"name\": \"f\", \"fontdesc\": {\"firstchar\": 32, \"lastchar\": 127, "
        "\"bpp\": 0, \"height\": 9, \"entry\": 5}}]",
        "\"fonts\": [{\"name\": \"f\", \"fontdesc\": {\"firstchar\": \"x\", \"lastchar\": [], "
        "\"bpp\": 0, \"height\": 9, \"entry\": [{\"width\": 3}, {\"width\": 3}, {\"width\": 3}]}}]",
    };
    for (const std::string& member : cases) {
        canvas c("c");
        c.resize(800, 300);
        c.takecommands();
        const CJson doc = Doc(Config(member));
        // The type matters: resize reports a bad size with std::out_of_range, which is not a
        // runtime_error and would fail here.
        EXPECT_THROW(c.loadconfig(doc, doc), std::runtime_error) << member;
        EXPECT_EQ(c.width(), 800u) << member;
        EXPECT_EQ(c.fonts().size(), 2u) << member;
        EXPECT_EQ(c.fonts()[0].name, "10px sans-serif") << member;
        EXPECT_TRUE(c.commands().empty()) << member;
    }
}
