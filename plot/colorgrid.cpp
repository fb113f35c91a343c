/*
 * Turns a cell's count into a colour, giving 0 outside the stored cells and for counts that are
 * not positive.
 */
#include "plot/colorgrid.h"

namespace libimg {

uint32_t colorgrid::cellcolor(uint32_t column, uint32_t row) const
{
    const uint64_t index = static_cast<uint64_t>(row) * width + column;
    if (index >= cells.size())
        return 0;
    const int64_t v = cells[index];
    if (v <= 0)
        return 0;
    if (max == 1)
        return colors[0];
    // A count of 2 tests as 15, so a threshold of 16 accepts it and 15 does not.
    for (std::size_t k = 0; k < thresholds.size(); ++k)
        if (8 * v - 1 < thresholds[k])
            return colors[k];
    return 0;
}

} // namespace libimg
