// One command of a canvas display list: five 16-bit fields, sent as ten
// little-endian bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace libimg {

enum drawop : uint16_t {
    op_strokecolor = 0,
    op_fillcolor = 1,
    op_linewidth = 2,
    op_line = 3,
    op_fillrect = 5,
    op_circle = 6,
    op_font = 7,
    op_char = 8,
    op_rect = 9,
    op_rectstyle = 10,
    op_size = 11,
};

struct drawcmd {
    uint16_t opcode = 0;
    uint16_t a = 0;
    uint16_t b = 0;
    uint16_t c = 0;
    uint16_t d = 0;

    static constexpr std::size_t wiresize = 10;

    bool operator==(const drawcmd&) const = default;
};

// A field holds the low 16 bits of any integer put into it.
template <class T>
constexpr uint16_t low16(T v)
{
    return static_cast<uint16_t>(v);
}

// A colour command splits the colour into its low and high 16 bits.
constexpr drawcmd colorcmd(uint16_t op, uint32_t color)
{
    return drawcmd{op, low16(color), low16(color >> 16), 0, 0};
}

// Appends the commands' wire images, field by field, to out.
void appendwire(const std::vector<drawcmd>& cmds, std::vector<uint8_t>& out);

} // namespace libimg
