// Conversions between UTF-8 text and wide text (UTF-32 wchar_t here).
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <vector>

// The converted text replaces out; the result points at its characters.
// A null input returns null and leaves out as it was. Invalid UTF-8 throws
// utf8::invalid_utf8 (utf8::invalid_code_point for an encoded surrogate,
// utf8::not_enough_room for a sequence cut off at the end).
const wchar_t* Utf8ToWide(const char* utf8, std::wstring& out);
// The same, as a list of wide characters with a NUL appended.
const wchar_t* Utf8ToWide(const char* utf8, std::vector<wchar_t>& out);
// A text pool: every call appends one element, so the texts returned by
// earlier calls stay valid.
using WTextPool = std::list<std::wstring>;
const wchar_t* Utf8ToWide(const char* utf8, WTextPool& pool);

// The UTF-8 form replaces out; null input returns null and leaves out as it
// was. A value that is no Unicode scalar (a surrogate) throws
// utf8::invalid_code_point.
const char* WideToUtf8(const wchar_t* wide, std::string& out);

// Never-throwing forms for log lines: invalid input becomes U+FFFD.
std::wstring Utf8ToWideLossy(std::string_view utf8);
std::string WideToUtf8Lossy(std::wstring_view wide);
