// printf-style formatting into a new string. The formats carry Windows
// widths: "%lu" is 32-bit, "%llu"/"%I64u" 64-bit; in wide formats "%s" and
// "%c" take wide text ("%hs"/"%S" narrow). Every argument is converted to the
// type its conversion names, so a mismatched width never reads garbage.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace fmt_detail {

struct FmtArg {
    enum Kind : uint8_t { Signed, Unsigned, Double, Str, WStr, Ptr } kind;
    union {
        int64_t i;
        uint64_t u;
        double d;
        const char* s;
        const wchar_t* ws;
        const void* p;
    };
};

inline FmtArg MakeArg(const std::string& v) { FmtArg a{FmtArg::Str, {}}; a.s = v.c_str(); return a; }
inline FmtArg MakeArg(const std::wstring& v) { FmtArg a{FmtArg::WStr, {}}; a.ws = v.c_str(); return a; }

template <class T>
FmtArg MakeArg(const T& value)
{
    using D = std::decay_t<T>;
    FmtArg a{FmtArg::Signed, {}};
    if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
        a.kind = FmtArg::Str;
        a.s = value;
    } else if constexpr (std::is_same_v<D, const wchar_t*> || std::is_same_v<D, wchar_t*>) {
        a.kind = FmtArg::WStr;
        a.ws = value;
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
        a.kind = FmtArg::Ptr;
        a.p = nullptr;
    } else if constexpr (std::is_pointer_v<D>) {
        a.kind = FmtArg::Ptr;
        a.p = (const void*)value;
    } else if constexpr (std::is_enum_v<D>) {
        return MakeArg(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_same_v<D, bool>) {
        a.i = value ? 1 : 0;
    } else if constexpr (std::is_integral_v<D>) {
        if constexpr (std::is_signed_v<D>) {
            a.i = int64_t(value);
        } else {
            a.kind = FmtArg::Unsigned;
            a.u = uint64_t(value);
        }
    } else if constexpr (std::is_floating_point_v<D>) {
        a.kind = FmtArg::Double;
        a.d = double(value);
    } else {
        static_assert(!sizeof(T), "type cannot be formatted");
    }
    return a;
}

// False when the format is malformed, an argument is missing or cannot serve
// its conversion ("%n" is refused).
bool FormatArgs(std::string& out, std::string_view fmt, std::span<const FmtArg> args);
bool FormatArgs(std::wstring& out, std::wstring_view fmt, std::span<const FmtArg> args);

} // namespace fmt_detail

// Throws std::runtime_error "Error during formatting." on a bad format.
template <class... Args>
std::string StringFormat(std::string_view fmt, const Args&... args)
{
    const fmt_detail::FmtArg list[sizeof...(Args) + 1] = {fmt_detail::MakeArg(args)...};
    std::string out;
    if (!fmt_detail::FormatArgs(out, fmt, std::span(list, sizeof...(Args))))
        throw std::runtime_error("Error during formatting.");
    return out;
}

// Never fails: a bad conversion ends the text there. The text stops at the
// first NUL.
template <class... Args>
std::wstring WStringFormat(std::wstring_view fmt, const Args&... args)
{
    const fmt_detail::FmtArg list[sizeof...(Args) + 1] = {fmt_detail::MakeArg(args)...};
    std::wstring out;
    fmt_detail::FormatArgs(out, fmt, std::span(list, sizeof...(Args)));
    size_t nul = out.find(L'\0');
    if (nul != std::wstring::npos)
        out.resize(nul);
    return out;
}
