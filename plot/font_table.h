// Character metrics of the fonts the page draws with: per font a line height
// and an advance width per character.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CJson;

namespace libimg {

struct fontglyph {
    int16_t width = 0;
    uint16_t reserved[3] = {0, 0, 0};
};

struct fontdesc {
    std::string name;
    uint16_t firstchar = 0;
    uint16_t lastchar = 0;
    uint16_t bpp = 0;
    uint16_t height = 0;
    std::vector<fontglyph> glyphs;

    // Advance width of a character; characters outside the table take the
    // width of glyph entry 2.
    int glyphwidth(char16_t character) const;
};

using fonttable = std::vector<fontdesc>;

// The font metrics description built into the program (JSON text).
extern const char* const builtinfonts;

// Reads a font metrics description (a JSON array). Throws
// std::runtime_error when an element is malformed or its metrics unusable:
// fewer than three glyphs, a height below 1, a negative width, or a space
// of no width.
fonttable readfonttable(const CJson& fonts);

// The built-in fonts, parsed from their description.
fonttable builtinfonttable();

} // namespace libimg
