/*
 * Turns numbers and strings into the text that goes inside a cell's elements. The number functions
 * fill the caller's buffer and return the length without a closing null, so the length must travel
 * with the buffer. EncodeCellText checks and escapes a string in one pass; markup characters such
 * as & are left for the XML writer to escape.
 */
#include "export/xlsx_value_text.h"

#include "export/xlsx.h"

#include <utf8.h>

#include <cctype>
#include <charconv>
#include <cmath>

namespace xlsx::detail {

size_t NumberText(double number, char (&out)[kNumberTextSize])
{
    // A length of 0 passed on as empty text makes SetNumber empty the cell.
    if (!std::isfinite(number))
        return 0;
    auto [end, ec] = std::to_chars(out, out + kNumberTextSize, number);
    if (ec != std::errc())
        throw Error("number cannot be written");
    // Turns "1e+300" into "1E+300".
    for (char* p = out; p != end; ++p)
        if (*p == 'e')
            *p = 'E';
    return size_t(end - out);
}

size_t IntegerText(int64_t number, char (&out)[kNumberTextSize])
{
    return size_t(std::to_chars(out, out + kNumberTextSize, number).ptr - out);
}

size_t UnsignedText(uint64_t number, char (&out)[kNumberTextSize])
{
    return size_t(std::to_chars(out, out + kNumberTextSize, number).ptr - out);
}

namespace {

// "_xHHHH_" starts at text[i].
bool IsEscapeAt(std::string_view text, size_t i)
{
    // i must lie inside the text, or the unsigned difference would wrap. The whole form is seven
    // characters long.
    if (text.size() - i < 7 || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_')
        return false;
    for (size_t k = 2; k < 6; ++k)
        if (!std::isxdigit(static_cast<unsigned char>(text[i + k])))
            return false;
    return true;
}

// Writes four digits, so unit must fit in 16 bits: a carriage return, 0x0D, gives "_x000D_".
void AppendEscape(std::string& out, uint32_t unit)
{
    static const char hex[] = "0123456789ABCDEF";
    out += "_x";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(unit >> shift) & 0xF];
    out += '_';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

CellText EncodeCellText(std::string_view utf8)
{
    if (utf8::find_invalid(utf8.begin(), utf8.end()) != utf8.end())
        throw Error("cell text is not valid UTF-8");
    CellText result;
    result.text.reserve(utf8.size());
    size_t units = 0;
    for (auto it = utf8.begin(); it != utf8.end();) {
        const auto start = it;
        const uint32_t cp = utf8::next(it, utf8.end());
        // Counted on the source characters, so escapes do not use up the limit. A character above
        // U+FFFF is a surrogate pair and counts as 2.
        units += cp > 0xFFFF ? 2 : 1;
        // For a literal escape only the opening underscore is replaced: "_x0041_" becomes
        // "_x005F_x0041_", which reads back as the original text.
        if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0xFFFE || cp == 0xFFFF)
            AppendEscape(result.text, cp);
        else if (cp == '_' && IsEscapeAt(utf8, size_t(start - utf8.begin())))
            result.text += "_x005F_";
        else
            result.text.append(start, it);
    }
    if (units > kMaxCellTextUnits)
        throw Error("cell text is longer than 32767 characters");
    result.preserveSpace = !utf8.empty() && (IsBlank(utf8.front()) || IsBlank(utf8.back()));
    return result;
}

}  // namespace xlsx::detail
