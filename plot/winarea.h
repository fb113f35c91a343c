// A rectangular area of a surface with its own font and colours, in which
// the plot lays out and draws its texts.
#pragma once

#include "plot/containerbase.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

namespace libimg {

// A position or a size: (x, y) or (width, height).
using pixelpair = std::pair<int, int>;

class winarea;

// What a redraw reads of a text area, held whole so that a copy of it is
// compared with its defaulted comparison.
struct areastate {
    // Compared as pointers. A plot's areas link only to areas of the same
    // plot, whose states its snapshot holds as well: what a redraw reads
    // through a link is in the snapshot, and the link says which.
    std::list<winarea*> children;
    winarea* parent = nullptr;
    uint8_t nodraw = 1;
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t defbkcolor = 0x00FFFFFF;
    uint32_t deftextcolor = 0x00000000;
    uint32_t bkcolor = 0x00FFFFFF;
    uint32_t textcolor = 0x00000000;
    std::string fontname;
    uint32_t fontheight = 0;

    bool operator==(const areastate&) const = default;
};

class winarea : public areastate {
public:
    explicit winarea(std::shared_ptr<containerbase> surface);
    ~winarea() = default;

    // Moves the area to (x, y) inside parent (canvas pixels without one);
    // every descendant moves with it.
    virtual void setposition(int x, int y, int width, int height, winarea* parent);
    // Draws the children unless nodraw is set (it always is).
    virtual void draw();

    bool setfont(const std::string& name);

    // Draws one line of text at (x, y), relative to the area; returns the
    // pen position where it stopped.
    pixelpair drawtextline(int x, int y, const char16_t* text, bool stopatlineend);
    // Draws UTF-8 text; flags & 0xFF: 0 left, 1 centred, 2 right on x;
    // flags & 0xFF00: 0x100 centred, 0x200 bottom on y.
    pixelpair drawtext(int x, int y, const char* text, uint32_t flags);
    pixelpair textsize(const char* text);

    // Canvas coordinates.
    bool intersects(int x, int y, int width, int height) const;
    // Coordinates relative to the area.
    bool isoutside(int x, int y, int width, int height) const;

    // Set at construction to the plot's surface, whose identity and state
    // a plot's snapshot holds.
    std::shared_ptr<containerbase> surface;

private:
    void selectfont();
    void moveby(int dx, int dy);
    void applyescape(uint32_t code);
};

} // namespace libimg
