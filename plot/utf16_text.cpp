/*
 * Converts UTF-8 to UTF-16, repairing malformed input first because utf8to16 throws on it.
 */
#include "plot/utf16_text.h"

#include <utf8.h>

#include <iterator>

namespace libimg {

std::u16string toutf16(std::string_view utf8)
{
    std::u16string out;
    // Enough for any valid text: a UTF-16 unit takes at least one byte of UTF-8.
    out.reserve(utf8.size());
    if (utf8::is_valid(utf8.begin(), utf8.end())) {
        utf8::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(out));
    } else {
        std::string clean;
        utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(clean));
        utf8::utf8to16(clean.begin(), clean.end(), std::back_inserter(out));
    }
    return out;
}

} // namespace libimg
