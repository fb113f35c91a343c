// A multi-line UTF-16 text measured in the current font of a surface: tabs,
// line feeds and colour escapes taken into account.
#pragma once

#include "plot/containerbase.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace libimg {

class textblock {
public:
    // Measures text (NUL-terminated) unless it is null. The text must
    // outlive the block: linestarts point into it.
    textblock(std::shared_ptr<containerbase> surface, const char16_t* text);

    void measure(const char16_t* text);

    int32_t maxwidth = 0;
    int32_t totalheight = 0;
    std::vector<int32_t> linewidths;
    std::shared_ptr<containerbase> surface;
    std::vector<const char16_t*> linestarts;
};

// The pen position after a tab: the next multiple of unit past pos (from
// origin); no move while the font gives no tab unit.
inline int32_t nexttab(int32_t origin, int32_t pos, int32_t unit)
{
    if (unit <= 0)
        return pos;
    return origin + ((pos - origin) / unit + 1) * unit;
}

} // namespace libimg
