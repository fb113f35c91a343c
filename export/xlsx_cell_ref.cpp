/*
 * Turns A1 references into row and column numbers and back. Both parsers share ParseNumber for the
 * row and return nothing for text that is malformed or beyond the sheet limits.
 */
#include "export/xlsx_cell_ref.h"

namespace xlsx::detail {

namespace {

// Parses digits without a leading zero into 1..max.
std::optional<uint32_t> ParseNumber(std::string_view digits, uint32_t max)
{
    // Seven digits are enough for 1048576 and keep the value below 10,000,000, so the sum below
    // cannot overflow.
    if (digits.empty() || digits.size() > 7 || digits[0] == '0')
        return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<CellRef> ParseCellRef(std::string_view text)
{
    size_t letters = 0;
    uint32_t column = 0;
    while (letters < text.size() && text[letters] >= 'A' && text[letters] <= 'Z') {
        if (++letters > 3)
            return std::nullopt;
        // Letters are digits from 1 to 26 in base 26: "XFD" gives 24, then 24 * 26 + 6 = 630, then
        // 630 * 26 + 4 = 16384.
        column = column * 26 + uint32_t(text[letters - 1] - 'A' + 1);
    }
    if (letters == 0 || column > kMaxColumn)
        return std::nullopt;
    std::optional<uint32_t> row = ParseNumber(text.substr(letters), kMaxRow);
    if (!row)
        return std::nullopt;
    return CellRef{*row, column};
}

std::optional<uint32_t> ParseRowNumber(std::string_view text)
{
    return ParseNumber(text, kMaxRow);
}

std::string ColumnName(uint32_t column)
{
    char letters[4];
    size_t n = 0;
    while (column > 0 && n < sizeof letters) {
        // There is no zero digit, hence the step down first: 28 becomes 27, giving 'B' and 1, then
        // 0, giving 'A'. The letters come last first and are reversed below to "AB".
        --column;
        letters[n++] = char('A' + column % 26);
        column /= 26;
    }
    return std::string(std::make_reverse_iterator(letters + n), std::make_reverse_iterator(letters));
}

std::string FormatCellRef(CellRef ref)
{
    return ColumnName(ref.column) + std::to_string(ref.row);
}

}  // namespace xlsx::detail
