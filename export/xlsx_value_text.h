// The text of cell values as the worksheet XML holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xlsx::detail {

// Longest number text: "-2.2250738585072014E-308" and INT64_MIN both fit.
inline constexpr size_t kNumberTextSize = 32;
// A cell holds at most this many characters (UTF-16 code units).
inline constexpr size_t kMaxCellTextUnits = 32767;

// The shortest text that reads back as the same double, with '.' whatever
// the locale and a capital 'E'; 0 (no text) for NaN and the infinities,
// which no cell can hold.
size_t NumberText(double number, char (&out)[kNumberTextSize]);
size_t IntegerText(int64_t number, char (&out)[kNumberTextSize]);
size_t UnsignedText(uint64_t number, char (&out)[kNumberTextSize]);

struct CellText {
    std::string text;
    // Leading or trailing white space, which a reader keeps only when the
    // element says xml:space="preserve".
    bool preserveSpace = false;
};

// Text for an inline string: valid UTF-8 of at most kMaxCellTextUnits
// units, else xlsx::Error. Characters that XML cannot carry (control
// characters, U+FFFE, U+FFFF) and carriage returns, which XML readers turn
// into line feeds, become the format's "_xHHHH_" escapes; a literal
// "_xHHHH_" in the text is itself escaped so that it reads back unchanged.
CellText EncodeCellText(std::string_view utf8);

}  // namespace xlsx::detail
