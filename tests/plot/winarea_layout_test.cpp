/*
 * Checks how a winarea places itself, tests rectangles, looks up fonts and measures text, on a
 * fixed surface of 800 by 300 pixels. Positions are given relative to the parent but stored as
 * surface coordinates, so moving an area has to carry its descendants along. Right and bottom are
 * the last pixels inside, not one past them.
 */
#include "plot/winarea.h"

#include "tests/plot/fixed_surface.h"

#include <gtest/gtest.h>

using libimg::winarea;

TEST(WinAreaLayout, ConstructionTakesTheSurfaceSizeAndFont)
{
    auto surface = MakeFixedSurface();
    winarea a(surface);
    EXPECT_EQ(a.width, 800);
    EXPECT_EQ(a.height, 300);
    EXPECT_EQ(a.right, 799);
    EXPECT_EQ(a.bottom, 299);
    EXPECT_EQ(a.fontname, "a");
    // The name is known from the start, but the height stays 0 until a font is set through the
    // area.
    EXPECT_EQ(a.fontheight, 0u);
    EXPECT_EQ(a.nodraw, 1);
    EXPECT_EQ(a.parent, nullptr);
}

TEST(WinAreaLayout, SetPositionMovesEveryDescendant)
{
    auto surface = MakeFixedSurface();
    winarea outer(surface), inner(surface), innermost(surface);
    outer.setposition(10, 20, 100, 50, nullptr);
    inner.setposition(5, 6, 30, 20, &outer);
    innermost.setposition(1, 2, 3, 4, &inner);
    // Placing an area again under the same parent must not list it twice, as the child count below
    // shows.
    inner.setposition(5, 6, 30, 20, &outer);
    EXPECT_EQ(outer.children.size(), 1u);
    EXPECT_EQ(inner.left, 15);
    EXPECT_EQ(inner.top, 26);
    EXPECT_EQ(innermost.left, 16);
    EXPECT_EQ(innermost.bottom, 28 + 4 - 1);

    // Only outer is moved; the others keep their offsets: inner lands at 110 + 5 = 115 and
    // innermost at 115 + 1 = 116.
    outer.setposition(110, 220, 100, 50, nullptr);
    EXPECT_EQ(inner.left, 115);
    EXPECT_EQ(inner.top, 226);
    EXPECT_EQ(inner.right, 144);
    EXPECT_EQ(innermost.left, 116);
    EXPECT_EQ(innermost.top, 228);
    EXPECT_EQ(innermost.right, 118);
}

TEST(WinAreaLayout, IntersectsAndIsOutside)
{
    auto surface = MakeFixedSurface();
    winarea area(surface), box(surface);
    area.setposition(10, 10, 20, 20, nullptr); // columns and rows 10..29
    // Touching edges do not count: a box of 10 at 0 ends on pixel 9 and misses, while one of 11
    // shares pixel 10.
    const struct {
        int x, y, w, h;
        bool hit;
    } cases[] = {{0, 0, 10, 10, false}, {0, 0, 11, 11, true},  {29, 29, 5, 5, true},
                 {30, 10, 5, 5, false}, {0, 0, 100, 100, true}, {15, 15, 2, 2, true},
                 {15, 0, 2, 10, false}};
    for (const auto& c : cases)
        EXPECT_EQ(area.intersects(c.x, c.y, c.w, c.h), c.hit) << c.x << "," << c.y;

    // Unlike intersects, isoutside counts from the area's own corner, so 20 by 20 at (0, 0) just
    // fits.
    EXPECT_FALSE(area.isoutside(0, 0, 20, 20));
    EXPECT_TRUE(area.isoutside(0, 0, 21, 20));
    EXPECT_TRUE(area.isoutside(-1, 0, 5, 5));
    box.setposition(0, 0, 100, 100, &area);
    // The box itself is 100 wide, but its parent has only 20 columns, so the parent's limits apply
    // too.
    EXPECT_TRUE(box.isoutside(0, 0, 21, 5));
    EXPECT_FALSE(box.isoutside(0, 0, 20, 5));
}

TEST(WinAreaLayout, SetFontLooksUpOnceAndFallsBack)
{
    auto fixed = std::make_shared<FixedSurface>();
    winarea area(fixed);
    EXPECT_TRUE(area.setfont("b"));
    EXPECT_EQ(area.fontheight, 11u);
    const int calls = fixed->setfontcalls;
    // Names match without regard to case, and a font already looked up causes no further call to
    // the surface.
    EXPECT_TRUE(area.setfont("B"));
    EXPECT_EQ(fixed->setfontcalls, calls);

    winarea other(fixed);
    fixed->setfont("b");
    EXPECT_FALSE(other.setfont("missing"));
    EXPECT_EQ(fixed->getfont(), "b");
    EXPECT_EQ(other.fontname, "b");
}

TEST(WinAreaLayout, TextSizeCountsTabsLinesAndSkipsEscapes)
{
    auto surface = MakeFixedSurface();
    winarea area(surface);
    // Each character is 6 wide. The tab carries "ab" from 12 to 48, and c makes 54. A semicolon
    // ends an escape, so the rest, "31mx", counts as four characters. The emoji counts as two,
    // being a surrogate pair.
    const struct {
        const char* text;
        int w, h;
    } cases[] = {{"", 0, 11},          {"ab", 12, 11},       {"ab\tc", 54, 11},
                 {"a\nbb", 12, 22},    {"\x1b[31mx", 6, 11}, {"\x1b[1;31mx", 24, 11},
                 {"\xc3\xa9\xf0\x9f\x98\x80", 18, 11}, {"\xff", 6, 11}};
    for (const auto& c : cases)
        EXPECT_EQ(area.textsize(c.text), std::make_pair(c.w, c.h)) << c.text;
}
