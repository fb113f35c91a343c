/*
 * Walks a text once in the surface's current font, recording each line's start and pixel width and
 * letting escape sequences through without adding width.
 */
#include "plot/textblock.h"

#include "plot/ansi_escape.h"

#include <algorithm>

namespace libimg {

textblock::textblock(std::shared_ptr<containerbase> surf, const char16_t* text)
    : surface(std::move(surf))
{
    if (text)
        measure(text);
}

void textblock::measure(const char16_t* text)
{
    linewidths.clear();
    linestarts.clear();
    const charmetrics space = surface->charsize(u' ');
    const int32_t unit = 8 * space.first;
    int32_t lineheight = space.second;
    int32_t width = 0;
    linestarts.push_back(text);
    ansiescape esc;
    for (const char16_t* p = text; *p; ++p) {
        const char16_t c = *p;
        if (esc.active()) {
            esc.feed(c);
        } else if (c == u'\t') {
            // With an 8 pixel space the unit is 64, so a width of 70 becomes 128, and so does one
            // of exactly 64.
            width = nexttab(0, width, unit);
        } else if (c == u'\n') {
            linewidths.push_back(width);
            width = 0;
            linestarts.push_back(p + 1);
        } else if (c == 27) {
            esc.begin();
        } else {
            const charmetrics m = surface->charsize(c);
            width += m.first;
            lineheight = m.second;
        }
    }
    // Closes the last line, which no line feed ends, so max_element never sees an empty vector.
    linewidths.push_back(width);
    maxwidth = *std::max_element(linewidths.begin(), linewidths.end());
    totalheight = static_cast<int32_t>(linewidths.size()) * lineheight;
}

} // namespace libimg
