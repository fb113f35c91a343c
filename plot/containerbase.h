// The drawing surface every plot draws onto.
#pragma once

#include "plot/colorgrid.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CJson;

namespace libimg {

// A character's (width, height) in pixels.
using charmetrics = std::pair<int, int>;

// What a surface's commands depend on besides the calls that make them and
// the commands not yet taken: its size, pens, text colours and fonts. From
// two equal states the same calls record the same commands. A canvas holds
// it whole, with the defaults of a new canvas.
struct surfacestate {
    uint32_t width = 800;
    uint32_t height = 300;
    uint32_t stroke = 0xFF000000;
    uint32_t fill = 0x00FFFFFF;
    uint32_t linewidth = 1;
    uint32_t background = 0xFFFFFFFF;
    uint32_t textbackground = 0xFFFFFFFF;
    uint32_t text = 0xFF000000;
    // The index into the font table last selected.
    uint64_t font = 0;
    // Changes with every new font table: the table itself is not copied.
    uint64_t fonttable = 0;
    std::string fontname = "10px sans-serif";

    bool operator==(const surfacestate&) const = default;
};

class containerbase {
public:
    virtual void resize(uint32_t width, uint32_t height) = 0;
    virtual uint32_t width() = 0;
    virtual uint32_t height() = 0;
    virtual void fillrect(int x1, int y1, int x2, int y2, uint32_t color) = 0;
    virtual void line(int x1, int y1, int x2, int y2, uint32_t color) = 0;
    virtual void linew(int x1, int y1, int x2, int y2, uint32_t color, uint32_t width) = 0;
    virtual charmetrics putchar(int x, int y, char16_t character) = 0;
    virtual charmetrics charsize(char16_t character) = 0;
    virtual uint32_t fontheight() = 0;
    virtual void circle(int x, int y, int radius, uint32_t color, bool filled, uint8_t parameter) = 0;
    virtual void rect(int x1, int y1, int x2, int y2, uint16_t style, uint32_t fillcolor,
                      uint32_t strokecolor) = 0;
    virtual bool setfont(const std::string& name) = 0;
    virtual std::string getfont() = 0;
    virtual void settextcolor(uint32_t background, uint32_t color) = 0;
    virtual uint32_t getbkcolor() = 0;
    virtual void setbkcolor(uint32_t color) = 0;
    virtual const char* classname() = 0;
    virtual void loadconfig(const CJson& cfg, const CJson& second) = 0;
    virtual const char* getname() = 0;
    virtual void setname(const std::string& name) = 0;
    virtual std::vector<uint8_t> takecommands() = 0;
    virtual void drawgrid(int x, int y, const colorgrid& grid) = 0;
    // Copies the state into state (reusing its storage) and the number of
    // commands not yet taken into pending. False for a surface that cannot
    // tell: its plots then draw every redraw afresh.
    virtual bool drawstate(surfacestate& /*state*/, size_t& /*pending*/) { return false; }

protected:
    // Surfaces are owned through shared pointers made for the concrete class.
    ~containerbase() = default;
};

} // namespace libimg
