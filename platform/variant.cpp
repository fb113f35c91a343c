/*
 * Stores texts with a length prefix and converts tagged values by way of one intermediate form.
 * VariantChangeType checks both types, then Convert reads the source through ToNumber into a
 * Number and narrows it to the target with a range check. Texts are parsed by ParseNumber on the
 * way in and written by NumberText on the way out. Copying and converting both build the new value
 * aside and only then clear the destination, so a failure leaves the destination unchanged.
 */
#include "platform/variant.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// A BSTR is preceded by its length in characters.
using BstrLen = uint32_t;

// The public functions ask this before they act on a tag, so an unlisted type is refused before
// its union is read or freed.
bool IsKnownType(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_INT: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT: case VT_UI8:
    case VT_R4: case VT_R8: case VT_BOOL: case VT_BSTR:
        return true;
    default:
        return false;
    }
}

// A number on its way between types.
struct Number
{
    // Says which one of i, u and d holds the value. Signed and unsigned are kept apart because
    // 18446744073709551615 does not fit in i, and a double could not hold it exactly.
    enum Kind { Signed, Unsigned, Real } kind = Signed;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
};

Number FromSigned(int64_t v) { Number n; n.kind = Number::Signed; n.i = v; return n; }
Number FromUnsigned(uint64_t v) { Number n; n.kind = Number::Unsigned; n.u = v; return n; }
Number FromReal(double v) { Number n; n.kind = Number::Real; n.d = v; return n; }

// Only a is folded to lower case, so b must be given in lower case.
bool IEqualAscii(const std::string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i])
            return false;
    }
    return true;
}

// The text without surrounding blanks, as ASCII; false when it holds anything else.
bool TrimmedAscii(BSTR s, std::string& out)
{
    out.clear();
    // A null BSTR counts as an empty text.
    uint32_t len = s ? SysStringLen(s) : 0;
    uint32_t b = 0, e = len;
    while (b < e && (s[b] == L' ' || s[b] == L'\t'))
        ++b;
    while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t'))
        --e;
    for (uint32_t i = b; i < e; ++i) {
        // Zero is refused too, so a text with an embedded NUL is not read as just its leading
        // part.
        if (s[i] <= 0 || s[i] > 0x7F)
            return false;
        out.push_back(static_cast<char>(s[i]));
    }
    return true;
}

// A whole decimal number: an integer, or a real in plain or exponent form.
HRESULT ParseNumber(BSTR s, Number& out)
{
    std::string t;
    if (!TrimmedAscii(s, t) || t.empty())
        return DISP_E_TYPEMISMATCH;
    const char* first = t.data();
    const char* last = first + t.size();
    const char* digits = (*first == '+' || *first == '-') ? first + 1 : first;
    // Pure digit strings take the integer path and keep all 64 bits, which a double would round.
    // "-5" becomes Signed and "5" becomes Unsigned; a lone sign has no digits and is rejected
    // further down.
    if (digits < last && t.find_first_not_of("0123456789", digits - first) == std::string::npos) {
        std::from_chars_result r;
        if (*first == '-') {
            int64_t v = 0;
            r = std::from_chars(first, last, v);
            out = FromSigned(v);
        } else {
            uint64_t v = 0;
            // Starts at digits because from_chars does not accept a leading plus.
            r = std::from_chars(digits, last, v);
            out = FromUnsigned(v);
        }
        if (r.ec == std::errc::result_out_of_range)
            return DISP_E_OVERFLOW;
        return r.ec == std::errc() && r.ptr == last ? S_OK : DISP_E_TYPEMISMATCH;
    }
    // Keeps out words such as "inf" and "nan", which from_chars would accept.
    if (t.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return DISP_E_TYPEMISMATCH;
    double v = 0;
    auto r = std::from_chars(*first == '+' ? first + 1 : first, last, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range)
        return DISP_E_OVERFLOW;
    // Parsing must use up the whole text: "1.5-2" stops at the second sign and is a mismatch.
    if (r.ec != std::errc() || r.ptr != last)
        return DISP_E_TYPEMISMATCH;
    out = FromReal(v);
    return S_OK;
}

// VT_EMPTY counts as 0 and any nonzero boolean as -1. VT_NULL has no number and ends in the
// default case.
HRESULT ToNumber(const VARIANT& v, Number& out)
{
    switch (v.vt) {
    case VT_EMPTY: out = FromSigned(0); return S_OK;
    case VT_I1: out = FromSigned(v.cVal); return S_OK;
    case VT_I2: out = FromSigned(v.iVal); return S_OK;
    case VT_I4: out = FromSigned(v.lVal); return S_OK;
    case VT_INT: out = FromSigned(v.intVal); return S_OK;
    case VT_I8: out = FromSigned(v.llVal); return S_OK;
    case VT_BOOL: out = FromSigned(v.boolVal ? -1 : 0); return S_OK;
    case VT_UI1: out = FromUnsigned(v.bVal); return S_OK;
    case VT_UI2: out = FromUnsigned(v.uiVal); return S_OK;
    case VT_UI4: out = FromUnsigned(v.ulVal); return S_OK;
    case VT_UINT: out = FromUnsigned(v.uintVal); return S_OK;
    case VT_UI8: out = FromUnsigned(v.ullVal); return S_OK;
    case VT_R4: out = FromReal(v.fltVal); return S_OK;
    case VT_R8: out = FromReal(v.dblVal); return S_OK;
    case VT_BSTR: return ParseNumber(v.bstrVal, out);
    default: return DISP_E_TYPEMISMATCH;
    }
}

// The number as an integer within [lo, hi]; reals round half to even.
template <typename T>
HRESULT ToInteger(const Number& n, T& out)
{
    using Lim = std::numeric_limits<T>;
    switch (n.kind) {
    case Number::Signed:
        if constexpr (Lim::is_signed) {
            // The bounds are widened to 64 bits, so the value is compared before anything is cut
            // off: 300 for an int8_t is an overflow, not 44.
            if (n.i < static_cast<int64_t>(Lim::min()) || n.i > static_cast<int64_t>(Lim::max()))
                return DISP_E_OVERFLOW;
        } else if (n.i < 0 || static_cast<uint64_t>(n.i) > static_cast<uint64_t>(Lim::max())) {
            // The sign is tested first, as -1 cast to uint64_t would become the largest value.
            return DISP_E_OVERFLOW;
        }
        out = static_cast<T>(n.i);
        return S_OK;
    case Number::Unsigned:
        if (n.u > static_cast<uint64_t>(Lim::max()))
            return DISP_E_OVERFLOW;
        out = static_cast<T>(n.u);
        return S_OK;
    case Number::Real: {
        if (!std::isfinite(n.d))
            return DISP_E_OVERFLOW;
        // Rounding comes before the range test, in the current rounding mode, by default half to
        // even. For a uint8_t, 255.4 becomes 255 and fits, while 255.5 becomes 256 and overflows;
        // -0.5 becomes zero and fits.
        long double r = std::nearbyint(static_cast<long double>(n.d));
        if (r < static_cast<long double>(Lim::min()) || r > static_cast<long double>(Lim::max()))
            return DISP_E_OVERFLOW;
        out = static_cast<T>(r);
        return S_OK;
    }
    }
    return DISP_E_TYPEMISMATCH;
}

double ToDouble(const Number& n)
{
    switch (n.kind) {
    case Number::Signed: return static_cast<double>(n.i);
    case Number::Unsigned: return static_cast<double>(n.u);
    case Number::Real: return n.d;
    }
    return 0;
}

// to_chars without a precision writes the fewest digits that read back as the same value,
// independent of the locale.
template <typename T>
std::wstring ShortestText(T value)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::wstring(buf, r.ptr);
}

std::wstring NumberText(const Number& n, VARTYPE from)
{
    switch (n.kind) {
    case Number::Signed: return ShortestText(n.i);
    case Number::Unsigned: return ShortestText(n.u);
    case Number::Real:
        // A VT_R4 was widened to double in ToNumber. Narrowing it again prints 0.1 as "0.1" and
        // not as "0.10000000149011612".
        return from == VT_R4 ? ShortestText(static_cast<float>(n.d)) : ShortestText(n.d);
    }
    return std::wstring();
}

// Resets out before src is read, so the two must be different objects. The tag of out is set only
// on success; after a failure it is still VT_EMPTY and owns nothing.
HRESULT Convert(const VARIANT& src, VARTYPE vt, VARIANT& out)
{
    VariantInit(&out);
    if (src.vt == VT_NULL || vt == VT_NULL) {
        if (src.vt != vt)
            return DISP_E_TYPEMISMATCH;
        out.vt = VT_NULL;
        return S_OK;
    }
    // Any source but VT_NULL may become VT_EMPTY; its value is simply dropped.
    if (vt == VT_EMPTY)
        return S_OK;
    if (vt == VT_BSTR) {
        std::wstring text;
        // Copied by stored length, so embedded NULs survive. A null BSTR becomes an allocated
        // empty text.
        if (src.vt == VT_BSTR)
            text.assign(src.bstrVal ? src.bstrVal : L"", src.bstrVal ? SysStringLen(src.bstrVal) : 0);
        else if (src.vt != VT_EMPTY) {
            Number n;
            HRESULT hr = ToNumber(src, n);
            if (FAILED(hr))
                return hr;
            text = NumberText(n, src.vt);
        }
        BSTR b = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
        if (!b)
            return E_OUTOFMEMORY;
        out.vt = VT_BSTR;
        out.bstrVal = b;
        return S_OK;
    }
    if (vt == VT_BOOL && src.vt == VT_BSTR) {
        std::string t;
        // Other texts fall through to the numeric path, where "2" gives true and "yes" is a
        // mismatch.
        if (TrimmedAscii(src.bstrVal, t) && (IEqualAscii(t, "true") || IEqualAscii(t, "false"))) {
            out.vt = VT_BOOL;
            out.boolVal = IEqualAscii(t, "true") ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        }
    }
    Number n;
    HRESULT hr = ToNumber(src, n);
    if (FAILED(hr))
        return hr;
    switch (vt) {
    case VT_BOOL:
        out.boolVal = ToDouble(n) != 0 ? VARIANT_TRUE : VARIANT_FALSE; // NaN is true
        break;
    case VT_I1: hr = ToInteger(n, out.cVal); break;
    case VT_I2: hr = ToInteger(n, out.iVal); break;
    case VT_I4: hr = ToInteger(n, out.lVal); break;
    case VT_INT: hr = ToInteger(n, out.intVal); break;
    case VT_I8: hr = ToInteger(n, out.llVal); break;
    case VT_UI1: hr = ToInteger(n, out.bVal); break;
    case VT_UI2: hr = ToInteger(n, out.uiVal); break;
    case VT_UI4: hr = ToInteger(n, out.ulVal); break;
    case VT_UINT: hr = ToInteger(n, out.uintVal); break;
    case VT_UI8: hr = ToInteger(n, out.ullVal); break;
    case VT_R4: {
        double d = ToDouble(n);
        // Infinity and NaN pass through as they are; only a finite value too large for a float,
        // such as 1e39, is an overflow.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            return DISP_E_OVERFLOW;
        out.fltVal = static_cast<float>(d);
        break;
    }
    case VT_R8: out.dblVal = ToDouble(n); break;
    default: return DISP_E_BADVARTYPE;
    }
    if (FAILED(hr))
        return hr;
    out.vt = vt;
    return S_OK;
}

} // namespace

// Lays out one block: the length, then the characters, then a terminator. The returned pointer is
// to the first character, so it also works as a plain C string. A null str gives len zero
// characters for the caller to fill.
BSTR SysAllocStringLen(const wchar_t* str, uint32_t len)
{
    // len is widened before the 1 is added, so the largest uint32_t does not wrap to 0.
    void* block = std::malloc(sizeof(BstrLen) + (static_cast<size_t>(len) + 1) * sizeof(wchar_t));
    if (!block)
        return nullptr;
    std::memcpy(block, &len, sizeof len);
    BSTR s = reinterpret_cast<BSTR>(static_cast<char*>(block) + sizeof(BstrLen));
    if (str)
        std::memcpy(s, str, len * sizeof(wchar_t));
    else
        std::memset(s, 0, len * sizeof(wchar_t));
    s[len] = L'\0';
    return s;
}

BSTR SysAllocString(const wchar_t* str)
{
    if (!str)
        return nullptr;
    return SysAllocStringLen(str, static_cast<uint32_t>(std::wcslen(str)));
}

// Takes only pointers from the two allocation functions, because it steps back over the length to
// reach the start of the block.
void SysFreeString(BSTR str)
{
    if (str)
        std::free(reinterpret_cast<char*>(str) - sizeof(BstrLen));
}

uint32_t SysStringLen(BSTR str)
{
    if (!str)
        return 0;
    BstrLen len;
    // Reads the stored length, so embedded NULs are counted and the text is not scanned.
    std::memcpy(&len, reinterpret_cast<char*>(str) - sizeof(BstrLen), sizeof len);
    return len;
}

void VariantInit(VARIANT* v)
{
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v)
{
    if (!v)
        return E_INVALIDARG;
    if (!IsKnownType(v->vt))
        return DISP_E_BADVARTYPE;
    if (v->vt == VT_BSTR)
        SysFreeString(v->bstrVal);
    // Resetting the value drops the freed pointer, so clearing it again is harmless.
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src)
{
    if (!dst || !src)
        return E_INVALIDARG;
    if (dst == src)
        return S_OK;
    if (!IsKnownType(src->vt))
        return DISP_E_BADVARTYPE;
    // The flat copy shares the source's text until the next step replaces that pointer with a
    // duplicate.
    VARIANT copy = *src;
    if (src->vt == VT_BSTR && src->bstrVal) {
        copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!copy.bstrVal)
            return E_OUTOFMEMORY;
    }
    HRESULT hr = VariantClear(dst);
    if (FAILED(hr)) {
        // dst held an unknown type and was left alone, so the duplicate must be freed here.
        if (copy.vt == VT_BSTR)
            SysFreeString(copy.bstrVal);
        return hr;
    }
    *dst = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, uint16_t, VARTYPE vt)
{
    if (!dst || !src)
        return E_INVALIDARG;
    if (!IsKnownType(src->vt) || !IsKnownType(vt))
        return DISP_E_BADVARTYPE;
    VARIANT result;
    // Converting into a local lets dst and src be the same object: the source is fully read before
    // it is cleared.
    HRESULT hr = Convert(*src, vt, result);
    if (FAILED(hr))
        return hr;
    hr = VariantClear(dst);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *dst = result;
    return S_OK;
}

const char* _com_error::what() const noexcept
{
    switch (m_hr) {
    case E_OUTOFMEMORY: return "Out of memory";
    case E_INVALIDARG: return "Invalid argument";
    case DISP_E_TYPEMISMATCH: return "Type mismatch";
    case DISP_E_BADVARTYPE: return "Bad variable type";
    case DISP_E_OVERFLOW: return "Out of present range";
    default: return "COM error";
    }
}
