// VARIANT values for tests: numbers of any integer type, doubles and texts.
#pragma once

#include "platform/variant.h"

#include <cstdint>

namespace testvariant {

// The value is cast to the width of the field that vt selects, so one out of range keeps only its
// low bits: Int(VT_UI1, 300) holds 44.
inline VARIANT Int(VARTYPE vt, int64_t v)
{
    VARIANT x;
    VariantInit(&x);
    x.vt = vt;
    switch (vt) {
    case VT_I1: x.cVal = static_cast<int8_t>(v); break;
    case VT_I2: x.iVal = static_cast<int16_t>(v); break;
    case VT_I4: x.lVal = static_cast<int32_t>(v); break;
    case VT_INT: x.intVal = static_cast<int32_t>(v); break;
    case VT_I8: x.llVal = v; break;
    case VT_UI1: x.bVal = static_cast<uint8_t>(v); break;
    case VT_UI2: x.uiVal = static_cast<uint16_t>(v); break;
    case VT_UI4: x.ulVal = static_cast<uint32_t>(v); break;
    case VT_UINT: x.uintVal = static_cast<uint32_t>(v); break;
    case VT_UI8: x.ullVal = static_cast<uint64_t>(v); break;
    // Any nonzero v gives VARIANT_TRUE, which is -1 and not 1.
    case VT_BOOL: x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; break;
    // Any other type keeps its vt, but v is dropped.
    default: break;
    }
    return x;
}

inline VARIANT Real(double d)
{
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_R8;
    x.dblVal = d;
    return x;
}

inline VARIANT Text(const wchar_t* s)
{
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BSTR;
    // The text is copied into a new BSTR that the caller owns and must release, as with
    // VariantClear.
    x.bstrVal = SysAllocString(s);
    return x;
}

} // namespace testvariant
