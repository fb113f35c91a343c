/*
 * Places rectangular areas in a tree on a shared surface and draws and measures text in them.
 * Positions are kept in canvas pixels, so moving an area shifts its whole subtree, while text
 * coordinates are relative to the area. Text drawing selects the area's font, converts to UTF-16,
 * measures the lines with a textblock, then draws them one at a time. Escape sequences change
 * colours on the surface only, not in the area.
 */
#include "plot/winarea.h"

#include "core/log.h"
#include "core/log_text.h"
#include "core/text_utils.h"
#include "plot/ansi_escape.h"
#include "plot/textblock.h"
#include "plot/utf16_text.h"

#include <algorithm>

namespace libimg {

namespace {

constexpr uint32_t normalcolors[8] = {0xFF000000, 0xFF000080, 0xFF008000, 0xFF008080,
                                      0xFF800000, 0xFF800080, 0xFF808000, 0xFFC0C0C0};
constexpr uint32_t brightcolors[8] = {0xFF808080, 0xFF0000FF, 0xFF00FF00, 0xFF00FFFF,
                                      0xFFFF0000, 0xFFFF00FF, 0xFFFFFF00, 0xFFFFFFFF};

bool tracefonts()
{
    const uint32_t flags = g_LogFlags.load();
    return (flags & 0xF) >= 2 && (flags & TRACE_FREETYPE) != 0;
}

// Inclusive last pixel: start 10 and size 5 give 14, and size 0 gives start - 1. The sum is 64-bit
// so that start + size cannot overflow before the 1 is taken off.
inline int32_t edge(int32_t start, int32_t size)
{
    return static_cast<int32_t>(static_cast<int64_t>(start) + size - 1);
}

inline bool within(int64_t v, int64_t lo, int64_t hi)
{
    return v >= lo && v <= hi;
}

} // namespace

winarea::winarea(std::shared_ptr<containerbase> surf) : surface(std::move(surf))
{
    width = static_cast<int32_t>(surface->width());
    height = static_cast<int32_t>(surface->height());
    fontname = surface->getfont();
    right = edge(left, width);
    bottom = edge(top, height);
}

void winarea::setposition(int x, int y, int w, int h, winarea* p)
{
    parent = p;
    int32_t newleft = x;
    int32_t newtop = y;
    if (parent) {
        // A second entry for the same child would make it move twice with its parent, so repeated
        // calls add it once.
        if (std::find(parent->children.begin(), parent->children.end(), this) ==
            parent->children.end())
            parent->children.push_back(this);
        newleft = static_cast<int32_t>(static_cast<int64_t>(parent->left) + x);
        newtop = static_cast<int32_t>(static_cast<int64_t>(parent->top) + y);
    }
    // The shift must be taken before left and top are overwritten. An area going from left 50 to
    // 120 moves its children by 70, which keeps their offsets inside it.
    const int32_t dx = newleft - left;
    const int32_t dy = newtop - top;
    left = newleft;
    top = newtop;
    width = w;
    height = h;
    right = edge(left, width);
    bottom = edge(top, height);
    for (winarea* child : children)
        child->moveby(dx, dy);
}

void winarea::moveby(int dx, int dy)
{
    left += dx;
    top += dy;
    right += dx;
    bottom += dy;
    for (winarea* child : children)
        child->moveby(dx, dy);
}

void winarea::draw()
{
    if (nodraw)
        return;
    for (winarea* child : children)
        child->draw();
}

bool winarea::setfont(const std::string& name)
{
    // fontheight is 0 until a font has been taken, so the first call always reaches the surface.
    // Returning early leaves the surface's font alone; selectfont sets it before text is measured
    // or drawn.
    if (fontheight != 0 && StrIEqual(fontname, name.c_str()))
        return true;
    auto take = [this] {
        fontname = surface->getfont();
        fontheight = surface->fontheight();
        if (tracefonts())
            LogPrintf(L"winarea setfont: using %s \n", LogText(fontname));
    };
    const std::string saved = surface->getfont();
    if (surface->setfont(name)) {
        take();
        return true;
    }
    if (tracefonts())
        LogPrintf(L"winarea setfont: %s not found\n", LogText(name));
    // After a failure the area takes over the name and height of the font the surface had before
    // the call, which need not be the one the area used earlier.
    if (surface->setfont(saved))
        take();
    return false;
}

// The surface's font may have been changed through another area, so this runs before any measuring
// or drawing. The name is read back because the surface may report it differently from the one
// requested.
void winarea::selectfont()
{
    if (surface->setfont(fontname))
        fontname = surface->getfont();
}

void winarea::applyescape(uint32_t code)
{
    // Both start from the area's own colours, so a code that sets one returns the other to the
    // area's. Code 93 gives the text brightcolors[3]; an unknown code changes nothing.
    uint32_t bk = bkcolor;
    uint32_t fg = textcolor;
    if (code == 0) {
        bk = defbkcolor;
        fg = deftextcolor;
    } else if (code >= 30 && code <= 37) {
        fg = normalcolors[code - 30];
    } else if (code >= 40 && code <= 47) {
        bk = normalcolors[code - 40];
    } else if (code >= 90 && code <= 97) {
        fg = brightcolors[code - 90];
    } else if (code >= 100 && code <= 107) {
        bk = brightcolors[code - 100];
    } else {
        return;
    }
    surface->settextcolor(bk, fg);
}

pixelpair winarea::drawtextline(int x, int y, const char16_t* text, bool stopatlineend)
{
    selectfont();
    // Drops colours left by an escape in an earlier line, so each line starts in the area's
    // colours.
    surface->settextcolor(bkcolor, textcolor);
    const charmetrics space = surface->charsize(u' ');
    const int unit = 8 * space.first;
    int lineheight = space.second;
    int penx = x;
    int peny = y;
    ansiescape esc;
    for (const char16_t* p = text; *p; ++p) {
        const char16_t c = *p;
        if (esc.active()) {
            if (esc.feed(c))
                applyescape(esc.code());
        } else if (c == u'\t') {
            // Tab stops count from x, not from the area's edge: with x 10, unit 64 and the pen at
            // 100, the next stop is 138.
            const int next = nexttab(x, penx, unit);
            surface->fillrect(left + penx, top + peny, left + next, top + peny + lineheight,
                              bkcolor);
            penx = next;
        } else if (c == u'\n') {
            // The pen moves down before the break, so a line ended by a line feed returns the
            // start of the following line.
            peny += lineheight;
            penx = x;
            if (stopatlineend)
                break;
        } else if (c == 27) {
            esc.begin();
        } else {
            const charmetrics m = surface->putchar(left + penx, top + peny, c);
            penx += m.first;
            lineheight = m.second;
        }
    }
    return {penx, peny};
}

pixelpair winarea::drawtext(int x, int y, const char* text, uint32_t flags)
{
    selectfont();
    // Must stay alive through the loop, since the block's linestarts point into its buffer.
    const std::u16string utf16 = toutf16(text ? text : "");
    textblock block(surface, utf16.c_str());
    const int lh = surface->charsize(u'A').second;
    pixelpair end{x, y};
    for (size_t i = 0; i < block.linestarts.size(); ++i) {
        const int lw = block.linewidths[i];
        int lx = x;
        if ((flags & 0xFF) == 1)
            lx = x - lw / 2;
        else if ((flags & 0xFF) == 2)
            lx = x - lw;
        int offset = static_cast<int>(i) * lh;
        // Shifts the whole block, not the single line: three lines of height 20 centred on y start
        // at y - 30, y - 10 and y + 10.
        if ((flags & 0xFF00) == 0x100)
            offset -= block.totalheight / 2;
        else if ((flags & 0xFF00) == 0x200)
            offset -= block.totalheight;
        // Each start points into the full text, so drawing has to stop at the line feed or the
        // later lines would be drawn again.
        end = drawtextline(lx, y + offset, block.linestarts[i], true);
    }
    return end;
}

pixelpair winarea::textsize(const char* text)
{
    selectfont();
    const std::u16string utf16 = toutf16(text ? text : "");
    textblock block(surface, utf16.c_str());
    return {block.maxwidth, block.totalheight};
}

bool winarea::intersects(int x, int y, int w, int h) const
{
    const int64_t rl = x;
    const int64_t rr = static_cast<int64_t>(x) + w - 1;
    const int64_t rt = y;
    const int64_t rb = static_cast<int64_t>(y) + h - 1;
    const bool rectinarea = (within(rl, left, right) || within(rr, left, right)) &&
                            (within(rt, top, bottom) || within(rb, top, bottom));
    // Catches a rectangle that surrounds the area, whose own edges all lie outside it.
    const bool areainrect = (within(left, rl, rr) || within(right, rl, rr)) &&
                            (within(top, rt, rb) || within(bottom, rt, rb));
    return rectinarea || areainrect;
}

// True as soon as one edge sticks out: in an area 5 wide, x 3 with w 3 ends at column 5, past the
// last column 4. The parent is tested too because a child may reach beyond it.
bool winarea::isoutside(int x, int y, int w, int h) const
{
    const int64_t l = static_cast<int64_t>(left) + x;
    const int64_t r = l + w - 1;
    const int64_t t = static_cast<int64_t>(top) + y;
    const int64_t b = t + h - 1;
    auto outside = [&](const winarea& a) {
        return !within(l, a.left, a.right) || !within(r, a.left, a.right) ||
               !within(t, a.top, a.bottom) || !within(b, a.top, a.bottom);
    };
    return outside(*this) || (parent && outside(*parent));
}

} // namespace libimg
