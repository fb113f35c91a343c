// A1 cell references: column letters A to XFD, row numbers 1 to 1048576,
// the limits of the .xlsx format.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace xlsx::detail {

inline constexpr uint32_t kMaxColumn = 16384;   // XFD
inline constexpr uint32_t kMaxRow = 1048576;

struct CellRef {
    uint32_t row = 0;     // from 1
    uint32_t column = 0;  // from 1 (A)
    bool operator==(const CellRef&) const = default;
};

// Capital column letters followed by a row number without leading zeros;
// nothing else (no '$', no blanks, no lower case).
std::optional<CellRef> ParseCellRef(std::string_view text);
// Just the row number of a row's "r" attribute.
std::optional<uint32_t> ParseRowNumber(std::string_view text);

std::string ColumnName(uint32_t column);
std::string FormatCellRef(CellRef ref);

}  // namespace xlsx::detail
