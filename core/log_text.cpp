/*
 * Turns text into wide text whose control characters are spelled out; both LogText overloads and
 * LogTextLines share Escaped and differ only in conversion and line feeds.
 */
#include "core/log_text.h"

#include "core/utf_convert.h"

#include <cstdint>

namespace {

// wchar_t is signed here: an invalid negative value is no control.
bool IsControl(wchar_t c)
{
    const uint32_t code = uint32_t(c);
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

std::wstring Escaped(std::wstring_view text, bool keepLineFeeds)
{
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if (!IsControl(c) || (keepLineFeeds && c == L'\n')) {
            out += c;
            continue;
        }
        const uint32_t code = uint32_t(c);
        out += L"\\x";
        // IsControl lets only codes up to 0x9F get here, so the shift stays within kHex: 0x1B
        // gives 1 and B, written \x1B.
        out += kHex[code >> 4];
        out += kHex[code & 0xF];
    }
    return out;
}

} // namespace

std::wstring LogText(std::string_view utf8)
{
    return Escaped(Utf8ToWideLossy(utf8), false);
}

std::wstring LogText(std::wstring_view wide)
{
    return Escaped(wide, false);
}

std::wstring LogTextLines(std::string_view utf8)
{
    return Escaped(Utf8ToWideLossy(utf8), true);
}
