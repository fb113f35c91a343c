// A small tagged value standing in for the OLE Automation VARIANT, with BSTR
// texts, conversion between the types, and _com_error.
#pragma once

#include <cstdint>
#include <exception>

using HRESULT = int32_t;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using BSTR = wchar_t*;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
};

struct VARIANT
{
    VARTYPE vt;
    union {
        int8_t cVal;
        uint8_t bVal;
        int16_t iVal;
        uint16_t uiVal;
        int32_t lVal;
        uint32_t ulVal;
        int32_t intVal;
        uint32_t uintVal;
        int64_t llVal;
        uint64_t ullVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
    };
};

// A new text with a copy of str (null str gives null); null when out of memory.
BSTR SysAllocString(const wchar_t* str);
BSTR SysAllocStringLen(const wchar_t* str, uint32_t len);
void SysFreeString(BSTR str);
uint32_t SysStringLen(BSTR str);

void VariantInit(VARIANT* v);
// Releases what the value owns and makes it VT_EMPTY; DISP_E_BADVARTYPE for a
// type this value does not know (the value is then left as it was).
HRESULT VariantClear(VARIANT* v);
// dst becomes a deep copy of src (dst is cleared first; dst == src is fine).
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
// Converts src to type vt into dst (dst may be src). Integers and booleans
// must fit the target (DISP_E_OVERFLOW), reals round half to even, texts must
// be a whole decimal number ("True"/"False" for VT_BOOL) or give
// DISP_E_TYPEMISMATCH; VT_NULL converts to nothing but itself. A boolean true
// is -1. On failure dst is left as it was. flags are not used.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, uint16_t flags, VARTYPE vt);

// An exception carrying the HRESULT of a failed VARIANT operation.
class _com_error : public std::exception
{
public:
    explicit _com_error(HRESULT hr) noexcept : m_hr(hr) {}
    HRESULT Error() const noexcept { return m_hr; }
    const char* what() const noexcept override;

private:
    HRESULT m_hr;
};
