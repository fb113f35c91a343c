/*
 * Two families of conversion share this code. The strict ones let the exceptions of the utf8
 * library out, and the Utf8ToWide overloads all go through Decode and differ in where they keep
 * the result. The lossy ones put U+FFFD in place of invalid input first, so the unchecked library
 * routines after that get only valid values.
 */
#include "core/utf_convert.h"

#include <utf8.h>

#include <cstring>
#include <cwchar>
#include <iterator>

namespace {
constexpr uint32_t kReplacement = 0xFFFD;

std::wstring Decode(const char* utf8)
{
    std::wstring w;
    const char* end = utf8 + std::strlen(utf8);
    utf8::utf8to32(utf8, end, std::back_inserter(w));
    return w;
}

bool IsScalar(uint32_t cp)
{
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}
}

const wchar_t* Utf8ToWide(const char* utf8, std::wstring& out)
{
    if (!utf8)
        return nullptr;
    // Decode returns before out is touched, so a throw leaves the old text in place.
    out = Decode(utf8);
    return out.c_str();
}

const wchar_t* Utf8ToWide(const char* utf8, std::vector<wchar_t>& out)
{
    if (!utf8)
        return nullptr;
    std::wstring w = Decode(utf8);
    out.assign(w.begin(), w.end());
    // The NUL also gives an empty input one element, so data() points at a valid empty text.
    out.push_back(L'\0');
    return out.data();
}

const wchar_t* Utf8ToWide(const char* utf8, WTextPool& pool)
{
    if (!utf8)
        return nullptr;
    std::wstring w = Decode(utf8);
    pool.push_back(std::move(w));
    return pool.back().c_str();
}

const char* WideToUtf8(const wchar_t* wide, std::string& out)
{
    if (!wide)
        return nullptr;
    std::string s;
    const wchar_t* end = wide + std::wcslen(wide);
    for (const wchar_t* p = wide; p != end; ++p)
        utf8::append(uint32_t(*p), std::back_inserter(s));
    // Built in s and moved only now: an exception from append leaves out unchanged.
    out = std::move(s);
    return out.c_str();
}

std::wstring Utf8ToWideLossy(std::string_view utf8)
{
    std::string valid;
    valid.reserve(utf8.size());
    utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(valid), kReplacement);
    std::wstring w;
    w.reserve(valid.size());
    utf8::unchecked::utf8to32(valid.begin(), valid.end(), std::back_inserter(w));
    return w;
}

std::string WideToUtf8Lossy(std::wstring_view wide)
{
    std::string s;
    s.reserve(wide.size());
    for (wchar_t c : wide) {
        uint32_t cp = uint32_t(c);
        // A lone 0xD800, for example, is written as the three bytes of U+FFFD.
        utf8::unchecked::append(IsScalar(cp) ? cp : kReplacement, std::back_inserter(s));
    }
    return s;
}
