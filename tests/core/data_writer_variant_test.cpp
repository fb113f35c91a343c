/*
 * Checks how WriteVariant turns a Windows VARIANT into bytes: numbers little-endian in the width
 * of their type, text as bare UTF-8, and a thrown int for a refused type. Written makes one write
 * into an empty writer and also checks that the value was cleared and that pos stands at the end.
 */
#include "core/data_writer.h"

#include "tests/support/variant_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The parameter is a shallow copy of a plain struct. The caller's vt survives the clearing and can
// still be named in a failure message, but a caller's text pointer must not be used again.
Bytes Written(VARIANT v)
{
    CDataWriter w;
    w.WriteVariant(v);
    EXPECT_EQ(v.vt, VT_EMPTY) << "the value is cleared";
    EXPECT_EQ(w.pos, w.storage.size());
    return w.storage;
}

} // namespace

TEST(DataWriterVariant, WritesEachTypeLittleEndian)
{
    using testvariant::Int;
    struct Case {
        VARIANT value;
        Bytes bytes;
    } cases[] = {
        {Int(VT_I1, -2), {0xFE}},
        {Int(VT_UI1, 0xAB), {0xAB}},
        {Int(VT_I2, -2), {0xFE, 0xFF}},
        {Int(VT_UI2, 0x1234), {0x34, 0x12}},
        {Int(VT_I4, -2), {0xFE, 0xFF, 0xFF, 0xFF}},
        {Int(VT_INT, 0x01020304), {0x04, 0x03, 0x02, 0x01}},
        {Int(VT_UI4, 0xA0B0C0D0), {0xD0, 0xC0, 0xB0, 0xA0}},
        {Int(VT_UINT, 7), {0x07, 0x00, 0x00, 0x00}},
        {testvariant::Real(10.0), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x40}},
    };
    for (Case& c : cases)
        EXPECT_EQ(Written(c.value), c.bytes) << "type " << c.value.vt;

    VARIANT single;
    VariantInit(&single);
    single.vt = VT_R4;
    // 10.0f is 0x41200000, so a single stays four bytes wide and is not widened to a double.
    single.fltVal = 10.0f;
    EXPECT_EQ(Written(single), (Bytes{0x00, 0x00, 0x20, 0x41}));
}

TEST(DataWriterVariant, TextIsItsUtf8BytesOnly)
{
    // Five ASCII bytes and two for the accented letter, with no length before them and no
    // terminator after.
    EXPECT_EQ(Written(testvariant::Text(L"prova\u00e9")), (Bytes{'p', 'r', 'o', 'v', 'a', 0xC3, 0xA9}));
    EXPECT_EQ(Written(testvariant::Text(L"")), Bytes{});
}

TEST(DataWriterVariant, RefusedTypesThrowMinusOneAndWriteNothing)
{
    for (VARTYPE vt : {VT_I8, VT_UI8, VT_EMPTY, VT_NULL, VT_BOOL}) {
        VARIANT v = testvariant::Int(vt, 1);
        CDataWriter w;
        // One byte goes in first, so that both a moved pos and changed contents would show.
        w.WriteUint8(9);
        try {
            w.WriteVariant(v);
            ADD_FAILURE() << "no throw for type " << vt;
        } catch (int code) {
            // The error is a plain int, which a handler for std::exception would not catch.
            EXPECT_EQ(code, -1);
        }
        EXPECT_EQ(w.pos, 1u);
        EXPECT_EQ(w.storage, Bytes{9});
    }
}

TEST(DataWriterVariant, WritesAtThePositionAndGrows)
{
    Bytes target{1, 2, 3, 4, 5, 6};
    CDataWriter w(target);
    w.pos = 1;
    VARIANT v = testvariant::Int(VT_UI2, 0xBBAA);
    w.WriteVariant(v);
    EXPECT_EQ(target, (Bytes{1, 0xAA, 0xBB, 4, 5, 6}));
    w.pos = 5;
    // The first write left v empty, so assigning over it loses nothing.
    v = testvariant::Int(VT_UI4, 0x0D0C0B0A);
    w.WriteVariant(v);
    EXPECT_EQ(w.pos, 9u);
    // The vector grew by the value's size; the user trims it to pos.
    EXPECT_EQ(target, (Bytes{1, 0xAA, 0xBB, 4, 5, 0x0A, 0x0B, 0x0C, 0x0D, 0}));
}
