/*
 * Checks VARIANT conversion, copying and clearing, and BSTR handling, against the rules of the
 * Windows automation API. A table pairs each source value with a target type, the expected result
 * code and the expected number; the other tests cover null, text output, conversion in place, deep
 * copies and unknown types. Variants holding text own their string, so tests clear them once the
 * checks are done.
 */
#include "platform/variant.h"
#include "tests/support/variant_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using testvariant::Int;
using testvariant::Real;
using testvariant::Text;

// The converted value as a signed number (integer targets only).
int64_t AsInt(const VARIANT& v)
{
    switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_I2: return v.iVal;
    case VT_I4: return v.lVal;
    case VT_INT: return v.intVal;
    case VT_I8: return v.llVal;
    case VT_UI1: return v.bVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4: return v.ulVal;
    case VT_UINT: return v.uintVal;
    case VT_UI8: return static_cast<int64_t>(v.ullVal);
    // True is stored as -1, so it comes back as -1 and not 1.
    case VT_BOOL: return v.boolVal;
    // No table entry expects this value, so a result of an unlisted type fails the comparison.
    default: return INT64_MIN;
    }
}

// The value counts only when hr is S_OK; the 0 in failing entries is a filler. The loop over the
// table clears src, so each entry is good for one pass.
struct Case
{
    const char* label;
    VARIANT src;
    VARTYPE to;
    HRESULT hr;
    int64_t value;
};

} // namespace

TEST(Variant, ChangeTypeTable)
{
    // Int(VT_UI8, -1) is the largest unsigned 64-bit number, too big for VT_I8. A true boolean is
    // -1, which is why it does not fit VT_UI2. Halves round to the even neighbour: 2.5 gives 2 and
    // 3.5 gives 4. Text may have spaces around the number, but trailing letters, hex and "inf" are
    // type mismatches, while a number out of range is an overflow.
    Case cases[] = {
        {"i4 to int", Int(VT_I4, -5), VT_INT, S_OK, -5},
        {"int to ui2", Int(VT_INT, 65535), VT_UI2, S_OK, 65535},
        {"int to ui2 overflow", Int(VT_INT, 65536), VT_UI2, DISP_E_OVERFLOW, 0},
        {"negative to ui2", Int(VT_INT, -1), VT_UI2, DISP_E_OVERFLOW, 0},
        {"i4 to i1 overflow", Int(VT_I4, 128), VT_I1, DISP_E_OVERFLOW, 0},
        {"i4 to i1 lowest", Int(VT_I4, -128), VT_I1, S_OK, -128},
        {"ui4 to int overflow", Int(VT_UI4, 0x80000000u), VT_INT, DISP_E_OVERFLOW, 0},
        {"ui8 max to i8 overflow", Int(VT_UI8, -1), VT_I8, DISP_E_OVERFLOW, 0},
        {"bool true to int", Int(VT_BOOL, 1), VT_INT, S_OK, -1},
        {"bool true to ui2 overflow", Int(VT_BOOL, 1), VT_UI2, DISP_E_OVERFLOW, 0},
        {"int to bool", Int(VT_INT, 7), VT_BOOL, S_OK, VARIANT_TRUE},
        {"zero to bool", Int(VT_INT, 0), VT_BOOL, S_OK, VARIANT_FALSE},
        {"r8 rounds half to even", Real(2.5), VT_INT, S_OK, 2},
        {"r8 rounds 3.5 up", Real(3.5), VT_INT, S_OK, 4},
        {"r8 too big", Real(3e9), VT_INT, DISP_E_OVERFLOW, 0},
        {"r8 nan", Real(std::nan("")), VT_INT, DISP_E_OVERFLOW, 0},
        {"text to ui2", Text(L" 8080 "), VT_UI2, S_OK, 8080},
        {"text to ui2 overflow", Text(L"70000"), VT_UI2, DISP_E_OVERFLOW, 0},
        {"text negative", Text(L"-12"), VT_INT, S_OK, -12},
        {"text real", Text(L"1.5e1"), VT_INT, S_OK, 15},
        {"text huge", Text(L"99999999999999999999999"), VT_I8, DISP_E_OVERFLOW, 0},
        {"text bad", Text(L"12abc"), VT_INT, DISP_E_TYPEMISMATCH, 0},
        {"text empty", Text(L""), VT_INT, DISP_E_TYPEMISMATCH, 0},
        {"text hex", Text(L"0x10"), VT_INT, DISP_E_TYPEMISMATCH, 0},
        {"text inf", Text(L"inf"), VT_R8, DISP_E_TYPEMISMATCH, 0},
        {"text true", Text(L"True"), VT_BOOL, S_OK, VARIANT_TRUE},
        {"text false", Text(L"false"), VT_BOOL, S_OK, VARIANT_FALSE},
        {"text word to bool", Text(L"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, 0},
        {"empty to int", VARIANT{}, VT_INT, S_OK, 0},
    };
    for (Case& c : cases) {
        VARIANT out;
        // Makes out VT_EMPTY, which the failure branch relies on to show that a refused conversion
        // does not touch the destination.
        VariantInit(&out);
        HRESULT hr = VariantChangeType(&out, &c.src, 0, c.to);
        EXPECT_EQ(hr, c.hr) << c.label;
        if (hr == S_OK) {
            EXPECT_EQ(out.vt, c.to) << c.label;
            EXPECT_EQ(AsInt(out), c.value) << c.label;
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY) << c.label << ": left as it was";
        }
        VariantClear(&out);
        VariantClear(&c.src);
    }
}

// Unlike VT_EMPTY, which the table above converts to 0, a null has no number to give, and a number
// cannot become null either.
TEST(Variant, NullConvertsOnlyToItself)
{
    VARIANT n;
    VariantInit(&n);
    n.vt = VT_NULL;
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, &n, 0, VT_INT), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &n, 0, VT_NULL), S_OK);
    EXPECT_EQ(out.vt, VT_NULL);
    VARIANT i = Int(VT_INT, 1);
    EXPECT_EQ(VariantChangeType(&out, &i, 0, VT_NULL), DISP_E_TYPEMISMATCH);
}

TEST(Variant, NumbersToText)
{
    struct { VARIANT src; const wchar_t* text; } cases[] = {
        {Int(VT_I4, -42), L"-42"},
        {Int(VT_UI8, -1), L"18446744073709551615"},
        {Real(0.1), L"0.1"},
        {Int(VT_BOOL, 1), L"-1"},
    };
    for (auto& c : cases) {
        VARIANT out;
        VariantInit(&out);
        ASSERT_EQ(VariantChangeType(&out, &c.src, 0, VT_BSTR), S_OK);
        ASSERT_EQ(out.vt, VT_BSTR);
        EXPECT_EQ(std::wstring(out.bstrVal), c.text);
        EXPECT_EQ(SysStringLen(out.bstrVal), std::wcslen(c.text));
        VariantClear(&out);
    }
    VARIANT f;
    VariantInit(&f);
    f.vt = VT_R4;
    // Widened to double, 0.1f is about 0.10000000149, so the text has to be made with float
    // precision to come out as 0.1.
    f.fltVal = 0.1f;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &f, 0, VT_BSTR), S_OK);
    EXPECT_EQ(std::wstring(out.bstrVal), L"0.1");
    VariantClear(&out);
}

TEST(Variant, ChangeTypeInPlaceReplacesText)
{
    VARIANT v = Text(L"123");
    // Source and destination are the same variant, so the text has to be read before the result
    // replaces it.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_UI1), S_OK);
    EXPECT_EQ(v.vt, VT_UI1);
    EXPECT_EQ(v.bVal, 123);
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_R8;
    // Far above the float limit of about 3.4e38; the failed conversion has to leave the source
    // type in place.
    r.dblVal = 1e300;
    EXPECT_EQ(VariantChangeType(&r, &r, 0, VT_R4), DISP_E_OVERFLOW);
    EXPECT_EQ(r.vt, VT_R8);
}

TEST(Variant, CopyIsDeepAndClearReleases)
{
    VARIANT a = Text(L"host");
    VARIANT b = Int(VT_INT, 3);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    ASSERT_EQ(b.vt, VT_BSTR);
    // Separate buffers are what let b keep its text after a is cleared below, and let both be
    // cleared without freeing one string twice.
    EXPECT_NE(a.bstrVal, b.bstrVal);
    EXPECT_EQ(std::wstring(b.bstrVal), L"host");
    EXPECT_EQ(VariantClear(&a), S_OK);
    EXPECT_EQ(a.vt, VT_EMPTY);
    EXPECT_EQ(std::wstring(b.bstrVal), L"host");
    VariantClear(&b);
}

TEST(Variant, UnknownTypeIsRefused)
{
    VARIANT v;
    VariantInit(&v);
    // Not a type the functions know, so clear, copy and convert each have to report it, whether it
    // is the type of the source or the target.
    v.vt = 77;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(VariantCopy(&out, &v), DISP_E_BADVARTYPE);
    VARIANT i = Int(VT_INT, 1);
    EXPECT_EQ(VariantChangeType(&out, &i, 0, 77), DISP_E_BADVARTYPE);
}

TEST(Variant, ComErrorCarriesHresult)
{
    try {
        throw _com_error(E_OUTOFMEMORY);
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
        EXPECT_STREQ(e.what(), "Out of memory");
    }
}

TEST(Variant, BstrKeepsLengthAndEmbeddedNul)
{
    const wchar_t raw[] = {L'a', L'\0', L'b'};
    BSTR s = SysAllocStringLen(raw, 3);
    ASSERT_TRUE(s);
    // The length is stored with the string and not found by searching for a zero, which would stop
    // at 1. The terminator at index 3 is extra and not counted.
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(s[2], L'b');
    EXPECT_EQ(s[3], L'\0');
    SysFreeString(s);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
}
