/*
 * Expands a printf-style format and a list of tagged arguments, appending the result to the
 * caller's string. One template walks the format once for narrow and wide text, parses each
 * conversion into a small record and takes arguments strictly in order, a '*' width or precision
 * before the value it shapes. Numbers are first brought to the width their length modifier names,
 * then printed by the C library as ASCII and widened if needed; text and characters are converted
 * to the output's encoding and padded here. The first bad conversion or missing argument ends the
 * walk with false, leaving the text appended so far.
 */
#include "core/string_format.h"

#include "core/utf_convert.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <type_traits>

namespace fmt_detail {
namespace {

// Longest piece one conversion may produce (a width taken from an argument
// could otherwise ask for gigabytes).
constexpr size_t kMaxPiece = size_t(16) << 20;

// The spellings "I64" and "q" are stored as ll, and "I" as z. For integers None, l and L all mean
// 32 bits, because ToWidth sends them to its default branch.
enum class Len { None, hh, h, l, ll, L, z, j, t };

// One parsed conversion. A width or precision of -1 means none was given, and Snprintf then leaves
// it out of the format it builds.
struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    Len len = Len::None;
    bool wideLen = false;  // 'w' or 'l' on a character or string
    char conv = 0;
};

// Reads a numeric argument as 64 signed bits; an unsigned value keeps its bits, so UINT64_MAX
// becomes -1. The helpers taking ok only ever clear it, so the caller must set it to true first.
int64_t AsSigned(const FmtArg& a, bool& ok)
{
    switch (a.kind) {
    case FmtArg::Signed: return a.i;
    case FmtArg::Unsigned: return int64_t(a.u);
    case FmtArg::Double:
        // Converting NaN or an out-of-range double to an integer is undefined in C++, so NaN gives
        // 0 and values outside the range are clamped before the cast.
        if (std::isnan(a.d))
            return 0;
        if (a.d >= 9.2233720368547758e18)
            return INT64_MAX;
        if (a.d <= -9.2233720368547758e18)
            return INT64_MIN;
        return int64_t(a.d);
    default:
        ok = false;
        return 0;
    }
}

// Integers are accepted, so 3 prints through "%f" as 3.000000; beyond 2^53 they are rounded to the
// nearest double.
double AsDouble(const FmtArg& a, bool& ok)
{
    switch (a.kind) {
    case FmtArg::Signed: return double(a.i);
    case FmtArg::Unsigned: return double(a.u);
    case FmtArg::Double: return a.d;
    default:
        ok = false;
        return 0;
    }
}

// Applies the width the length modifier names (Windows: "l" is 32-bit).
template <class T>
T ToWidth(T v, Len len)
{
    // The narrowed value is widened back to T on return, so the caller can print each result with
    // "ll". For example, 200 under hh becomes -56 when signed, and -1 under h becomes 65535 when
    // unsigned.
    constexpr bool sig = std::is_signed_v<T>;
    switch (len) {
    case Len::hh: return std::conditional_t<sig, int8_t, uint8_t>(v);
    case Len::h: return std::conditional_t<sig, int16_t, uint16_t>(v);
    case Len::ll: case Len::j: case Len::z: case Len::t: return v;
    default: return std::conditional_t<sig, int32_t, uint32_t>(v);
    }
}

// One numeric conversion through snprintf with the C library's own widths.
template <class T>
bool Snprintf(std::string& piece, const Spec& sp, const char* lenMod, T value)
{
    // An unset -1 turns into 0 when 1 is added in size_t and so passes. A width of 16777216 is
    // refused here, before the C library is asked to produce that much.
    if (size_t(sp.width) + 1 > kMaxPiece || size_t(sp.precision) + 1 > kMaxPiece)
        return false;
    std::string f = "%" + sp.flags;
    if (sp.width >= 0)
        f += std::to_string(sp.width);
    if (sp.precision >= 0)
        f += "." + std::to_string(sp.precision);
    // lenMod must match the C++ type of value, since snprintf reads its arguments by the format
    // alone: "ll" for the two long long types, empty for double and pointer.
    f += lenMod;
    f += sp.conv;
    // The first call only measures. n leaves out the terminating NUL, so the buffer gets one more
    // byte for the second call and loses it again at the end.
    int n = std::snprintf(nullptr, 0, f.c_str(), value);
    if (n < 0 || size_t(n) > kMaxPiece)
        return false;
    piece.assign(size_t(n) + 1, '\0');
    n = std::snprintf(piece.data(), piece.size(), f.c_str(), value);
    if (n < 0)
        return false;
    piece.resize(size_t(n));
    return true;
}

template <class C>
void AppendAscii(std::basic_string<C>& out, const std::string& s)
{
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into a
    // huge wide character.
    for (char c : s)
        out.push_back(C(static_cast<unsigned char>(c)));
}

// Bytes of the first chars UTF-8 sequences of s, never reading past them or
// its terminator.
size_t Utf8PrefixLength(const char* s, size_t chars)
{
    size_t i = 0;
    for (size_t c = 0; c < chars && s[i]; ++c) {
        const unsigned char lead = static_cast<unsigned char>(s[i++]);
        size_t more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        // A NUL is not a continuation byte, so a sequence cut short by the end of the text stops
        // here. For the bytes C3 A9 61 and one character, C3 asks for one more byte, A9 qualifies
        // and the result is 2.
        while (more-- > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
            ++i;
    }
    return i;
}

// The text of a string argument. With a precision, as in printf, the array
// is read no further than that many characters need: it may lack a NUL.
template <class C>
std::basic_string<C> TextOf(const FmtArg& a, int precision, bool& ok)
{
    // Without a precision the limit is SIZE_MAX, so the text is read up to its NUL. Narrow output
    // counts the limit in bytes, wide output in characters.
    const size_t limit = precision >= 0 ? size_t(precision) : SIZE_MAX;
    if (a.kind == FmtArg::Str) {
        const char* s = a.s ? a.s : "(null)";
        if constexpr (sizeof(C) == 1)
            return std::string(s, strnlen(s, limit));
        else
            return Utf8ToWideLossy(std::string_view(s, Utf8PrefixLength(s, limit)));
    }
    if (a.kind == FmtArg::WStr) {
        const wchar_t* s = a.ws ? a.ws : L"(null)";
        if constexpr (sizeof(C) == 1) {
            // The precision counts bytes; a character that does not fit whole
            // is left out.
            size_t n = 0;
            // The limit is tested before s[n] is read, which keeps the loop inside an array
            // without a NUL. The last character taken may overshoot the limit; the cut below
            // removes it.
            for (size_t bytes = 0; bytes < limit && s[n]; ++n) {
                const uint32_t cp = uint32_t(s[n]);
                bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : (cp < 0x10000 || cp > 0x10FFFF) ? 3 : 4;
            }
            std::string text = WideToUtf8Lossy(std::wstring_view(s, n));
            if (text.size() > limit) {
                size_t cut = limit;
                // Steps back to the start of the character that crosses the limit. With limit 3
                // and two characters of 2 bytes each, text has 4 bytes; byte 3 is a continuation
                // byte, byte 2 a lead, so 2 bytes remain.
                while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                    --cut;
                text.resize(cut);
            }
            return text;
        } else {
            return std::wstring(s, wcsnlen(s, limit));
        }
    }
    ok = false;
    return {};
}

template <class C>
std::basic_string<C> CharOf(const FmtArg& a, bool wideChar, bool& ok)
{
    int64_t v = AsSigned(a, ok);
    if (!ok)
        return {};
    // A narrow character keeps only its low byte: 0x141 becomes 0x41, 'A'. A wide one keeps its
    // value and may take several bytes in narrow output.
    if (!wideChar)
        v = static_cast<unsigned char>(v);
    if constexpr (sizeof(C) == 1) {
        if (!wideChar)
            return std::string(1, char(v));
        return WideToUtf8Lossy(std::wstring(1, wchar_t(v)));
    } else {
        return std::wstring(1, wchar_t(v));
    }
}

// Appends text padded with spaces to the width; a '0' flag has no effect here. Width counts units
// of C, so in narrow output a 2-byte character with width 5 gets 3 spaces.
template <class C>
bool Pad(std::basic_string<C>& out, const Spec& sp, std::basic_string<C> text)
{
    if (sp.precision >= 0 && sp.conv != 'c' && size_t(sp.precision) < text.size())
        text.resize(size_t(sp.precision));
    size_t width = sp.width > 0 ? size_t(sp.width) : 0;
    if (width > kMaxPiece)
        return false;
    size_t fill = width > text.size() ? width - text.size() : 0;
    bool left = sp.flags.find('-') != std::string::npos;
    if (!left)
        out.append(fill, C(' '));
    out += text;
    if (left)
        out.append(fill, C(' '));
    return true;
}

template <class C>
bool FormatImpl(std::basic_string<C>& out, std::basic_string_view<C> fmt, std::span<const FmtArg> args)
{
    constexpr bool wideFormat = sizeof(C) > 1;
    size_t next = 0;
    // Hands out the next argument, or fails when none is left. Surplus arguments are ignored.
    auto take = [&](const FmtArg*& a) {
        if (next >= args.size())
            return false;
        a = &args[next++];
        return true;
    };
    const size_t n = fmt.size();
    for (size_t i = 0; i < n; ++i) {
        C c = fmt[i];
        if (c != C('%')) {
            out.push_back(c);
            continue;
        }
        if (++i >= n)
            return false;
        if (fmt[i] == C('%')) {
            out.push_back(C('%'));
            continue;
        }
        Spec sp;
        // A leading zero is taken as a flag before the width is read: "%05d" gives flags "0" and
        // width 5.
        while (i < n && (fmt[i] == C('-') || fmt[i] == C('+') || fmt[i] == C(' ') || fmt[i] == C('#') || fmt[i] == C('0')))
            sp.flags.push_back(char(fmt[i++]));
        // No digits give 0, so "%.f" means precision 0. Checking after each digit keeps acc far
        // below the range of long long however many digits follow.
        auto number = [&](int& v) {
            long long acc = 0;
            while (i < n && fmt[i] >= C('0') && fmt[i] <= C('9')) {
                acc = acc * 10 + (fmt[i++] - C('0'));
                if (acc > INT_MAX)
                    return false;
            }
            v = int(acc);
            return true;
        };
        // A width or precision given as '*' comes from the next argument.
        auto star = [&](int& v) {
            const FmtArg* a;
            bool ok = true;
            if (!take(a))
                return false;
            int64_t x = AsSigned(*a, ok);
            // INT_MIN is refused because a negative width is negated below, and its negation does
            // not fit an int.
            if (!ok || x > INT_MAX || x < -INT_MAX)
                return false;
            v = int(x);
            return true;
        };
        if (i < n && fmt[i] == C('*')) {
            ++i;
            if (!star(sp.width))
                return false;
            // As in C, a negative '*' width means left alignment: -8 becomes the flag '-' and
            // width 8. A negative '*' precision counts as none.
            if (sp.width < 0) {
                sp.flags.push_back('-');
                sp.width = -sp.width;
            }
        } else if (!number(sp.width)) {
            return false;
        } else if (sp.width == 0) {
            sp.width = -1;
        }
        if (i < n && fmt[i] == C('.')) {
            ++i;
            sp.precision = 0;
            if (i < n && fmt[i] == C('*')) {
                ++i;
                if (!star(sp.precision))
                    return false;
                if (sp.precision < 0)
                    sp.precision = -1;
            } else if (!number(sp.precision)) {
                return false;
            }
        }
        // Consumes s when it comes next, else leaves i where it was. Longer modifiers must
        // therefore be tried before their prefixes: "hh" before "h", "ll" before "l", "I64" and
        // "I32" before "I".
        auto at = [&](const char* s) {
            size_t k = std::strlen(s);
            if (i + k > n)
                return false;
            for (size_t j = 0; j < k; ++j)
                if (fmt[i + j] != C(s[j]))
                    return false;
            i += k;
            return true;
        };
        if (at("hh")) sp.len = Len::hh;
        else if (at("h")) sp.len = Len::h;
        else if (at("ll") || at("I64") || at("q")) sp.len = Len::ll;
        else if (at("l")) { sp.len = Len::l; sp.wideLen = true; }
        else if (at("w")) sp.wideLen = true;
        else if (at("L")) sp.len = Len::L;
        else if (at("I32")) sp.len = Len::None;
        else if (at("z") || at("I")) sp.len = Len::z;
        else if (at("j")) sp.len = Len::j;
        else if (at("t")) sp.len = Len::t;
        if (i >= n)
            return false;
        C conv = fmt[i];
        // Must come before the narrowing to char: the wide character 0x164 would otherwise shrink
        // to 0x64 and pass as 'd'.
        if (conv < C(0x20) || conv > C(0x7E))
            return false;
        sp.conv = char(conv);
        const FmtArg* a;
        bool ok = true;
        std::string piece;
        switch (sp.conv) {
        case 'd': case 'i':
            if (!take(a))
                return false;
            // ok is tested after the call because AsSigned sets it while the call's arguments are
            // evaluated; the piece built from its 0 is then dropped.
            if (!Snprintf(piece, sp, "ll", (long long)ToWidth(AsSigned(*a, ok), sp.len)) || !ok)
                return false;
            AppendAscii(out, piece);
            break;
        case 'u': case 'o': case 'x': case 'X':
            if (!take(a))
                return false;
            // The value passes through signed 64 bits and is then cut to width, so -1 under "%u"
            // prints 4294967295.
            if (!Snprintf(piece, sp, "ll", (unsigned long long)ToWidth(uint64_t(AsSigned(*a, ok)), sp.len)) || !ok)
                return false;
            AppendAscii(out, piece);
            break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
            if (!take(a))
                return false;
            if (!Snprintf(piece, sp, "", AsDouble(*a, ok)) || !ok)
                return false;
            AppendAscii(out, piece);
            break;
        case 'p':
            if (!take(a))
                return false;
            // Any other kind prints the argument's stored value as a pointer, so a string shows
            // its address.
            if (a->kind == FmtArg::Double)
                return false;
            if (!Snprintf(piece, sp, "", a->p))
                return false;
            AppendAscii(out, piece);
            break;
        case 'c': case 'C': {
            if (!take(a))
                return false;
            // Windows: "%c" is the format's own width, "%C" the other one.
            bool wideChar = sp.wideLen || (sp.len != Len::h && (wideFormat == (sp.conv == 'c')));
            std::basic_string<C> text = CharOf<C>(*a, wideChar, ok);
            if (!ok || !Pad(out, sp, std::move(text)))
                return false;
            break;
        }
        case 's': case 'S': {
            if (!take(a))
                return false;
            // The argument's own kind decides how the text is read, not 's', 'S' or a modifier, so
            // narrow text given to a wide "%s" is converted.
            std::basic_string<C> text = TextOf<C>(*a, sp.precision, ok);
            if (!ok || !Pad(out, sp, std::move(text)))
                return false;
            break;
        }
        default:
            return false;  // "%n" and unknown conversions
        }
    }
    return true;
}

} // namespace

// out is not cleared first, and on false it keeps what preceded the bad conversion; WStringFormat
// returns that part.
bool FormatArgs(std::string& out, std::string_view fmt, std::span<const FmtArg> args)
{
    return FormatImpl(out, fmt, args);
}

bool FormatArgs(std::wstring& out, std::wstring_view fmt, std::span<const FmtArg> args)
{
    return FormatImpl(out, fmt, args);
}

} // namespace fmt_detail
