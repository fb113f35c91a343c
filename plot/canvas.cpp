/*
 * Turns drawing calls into a list of small commands to be replayed in order. A call first brings
 * the pens it needs up to date through helpers that record a command only when the value differs
 * from m_state, then records the shape. m_state therefore has to mirror what the replaying side
 * was last told, also across takecommands, which empties the list but keeps the state. A resize
 * drops untaken commands and states size, pens and font anew.
 */
#include "plot/canvas.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace libimg {

namespace {
constexpr uint32_t opaque = 0xFF000000;

// Width or height of the span a..b inclusive, without overflow.
inline int64_t extent(int a, int b)
{
    // Widening before the subtraction keeps far-apart ends from overflowing int; 3..7 gives 4 + 1
    // = 5, and so does 7..3.
    const int64_t d = static_cast<int64_t>(b) - a;
    return (d < 0 ? -d : d) + 1;
}
} // namespace

canvas::canvas(const char* name) : m_name(name ? name : ""), m_fonts(builtinfonttable()) {}

void canvas::record(uint16_t op, int a, int b, int c, int d)
{
    m_cmds.push_back(drawcmd{op, low16(a), low16(b), low16(c), low16(d)});
}

void canvas::usestroke(uint32_t color)
{
    if (color != m_state.stroke) {
        m_state.stroke = color;
        m_cmds.push_back(colorcmd(op_strokecolor, color));
    }
}

void canvas::usefill(uint32_t color)
{
    if (color != m_state.fill) {
        m_state.fill = color;
        m_cmds.push_back(colorcmd(op_fillcolor, color));
    }
}

void canvas::usewidth(uint32_t width)
{
    if (width != m_state.linewidth) {
        m_state.linewidth = width;
        record(op_linewidth, static_cast<int>(low16(width)));
    }
}

// Corners may come in any order: (7, 2) and (3, 5) are recorded as origin 3, 2 with size 5 x 4,
// both corners included.
void canvas::recordrect(uint16_t op, int x1, int y1, int x2, int y2)
{
    m_cmds.push_back(drawcmd{op, low16(std::min(x1, x2)), low16(std::min(y1, y2)),
                             low16(extent(x1, x2)), low16(extent(y1, y2))});
}

void canvas::resize(uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0 || width > maxside || height > maxside)
        throw std::out_of_range("canvas size " + std::to_string(width) + " x " +
                                std::to_string(height) + " refused");
    // The fill command below carries the background, so the tracked fill must match it, or a later
    // usefill could skip a command that is needed.
    m_state.fill = m_state.background;
    m_state.width = width;
    m_state.height = height;
    m_cmds.clear();
    // 800 x 300 reserves 240000 commands; 8192 x 8192 would ask for 67108864 and is capped at
    // 2097152.
    m_cmds.reserve(static_cast<size_t>(
        std::min<uint64_t>(static_cast<uint64_t>(width) * height, maxreserve)));
    record(op_size, static_cast<int>(width), static_cast<int>(height));
    m_cmds.push_back(colorcmd(op_strokecolor, m_state.stroke));
    m_cmds.push_back(colorcmd(op_fillcolor, m_state.background));
    record(op_linewidth, static_cast<int>(low16(m_state.linewidth)));
    record(op_fillrect, 0, 0, static_cast<int>(width), static_cast<int>(height));
    record(op_font, static_cast<int>(low16(m_state.font)));
}

void canvas::fillrect(int x1, int y1, int x2, int y2, uint32_t color)
{
    usefill(color);
    recordrect(op_fillrect, x1, y1, x2, y2);
}

void canvas::line(int x1, int y1, int x2, int y2, uint32_t color)
{
    // Horizontal and vertical lines are recorded with ascending coordinates, so (9, 4)-(2, 4)
    // becomes (2, 4)-(9, 4); slanted lines keep their direction.
    if ((y1 == y2 && x1 > x2) || (x1 == x2 && y1 > y2)) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    usewidth(1);
    usestroke(color);
    record(op_line, x1, y1, x2, y2);
}

void canvas::linew(int x1, int y1, int x2, int y2, uint32_t color, uint32_t width)
{
    usewidth(width);
    usestroke(color | opaque);
    record(op_line, x1, y1, x2, y2);
}

void canvas::circle(int x, int y, int radius, uint32_t color, bool filled, uint8_t parameter)
{
    usewidth(1);
    color |= opaque;
    usestroke(color);
    if (filled)
        usefill(color);
    // The parameter fits in the low eight bits, leaving bit 15 free as the filled flag: 3 becomes
    // 0x8003.
    record(op_circle, x, y, radius, parameter + (filled ? 0x8000 : 0));
}

void canvas::rect(int x1, int y1, int x2, int y2, uint16_t style, uint32_t fillcolor,
                  uint32_t strokecolor)
{
    usewidth(1);
    usefill(fillcolor);
    usestroke(strokecolor);
    record(op_rectstyle, style);
    recordrect(op_rect, x1, y1, x2, y2);
}

// Records nothing; putchar applies both colours when a character is drawn.
void canvas::settextcolor(uint32_t background, uint32_t color)
{
    m_state.textbackground = background | opaque;
    m_state.text = color | opaque;
}

// Records nothing itself; the next resize paints the whole surface with it.
void canvas::setbkcolor(uint32_t color)
{
    m_state.background = color | opaque;
}

std::vector<uint8_t> canvas::takecommands()
{
    std::vector<uint8_t> bytes;
    appendwire(m_cmds, bytes);
    m_cmds.clear();
    return bytes;
}

bool canvas::drawstate(surfacestate& state, size_t& pending)
{
    state = m_state;
    pending = m_cmds.size();
    return true;
}

void canvas::drawgrid(int x, int y, const colorgrid& grid)
{
    for (uint32_t column = 0; column < grid.width; ++column) {
        uint32_t row = 0;
        while (row < grid.height) {
            const uint32_t color = grid.cellcolor(column, row);
            if (color == 0) {
                ++row;
                continue;
            }
            uint32_t last = row;
            while (last + 1 < grid.height && grid.cellcolor(column, last + 1) == color)
                ++last;
            const int px = static_cast<int>(static_cast<int64_t>(x) + column);
            line(px, static_cast<int>(static_cast<int64_t>(y) + row), px,
                 static_cast<int>(static_cast<int64_t>(y) + last), color);
            row = last + 1;
        }
    }
}

} // namespace libimg
