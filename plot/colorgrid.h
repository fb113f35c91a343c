// A grid of cell counts drawn as vertical runs of colour: each count picks
// the first of eight colours whose threshold it stays below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace libimg {

struct colorgrid {
    std::vector<int32_t> cells; // row after row
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t max = 0;
    std::array<uint32_t, 8> colors{};
    std::array<int32_t, 8> thresholds{};

    // The colour of cell (column, row); 0 is none.
    uint32_t cellcolor(uint32_t column, uint32_t row) const;
};

} // namespace libimg
