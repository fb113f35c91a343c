/*
 * Checks the little-endian reader and writer of raw bytes, both of which work at a public pos. A
 * read that would pass the end must throw and leave pos as it was, while a write past the end
 * grows the vector, either the writer's own or one the caller lends.
 */
#include "core/data_view.h"
#include "core/data_writer.h"

#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(DataView, ReadsLittleEndianAndAdvances)
{
    // 1 + 1 + 4 + 8 bytes: FE is -2 as a signed byte, and the last eight form 0xBFF8000000000000,
    // which is -1.5.
    const Bytes b = {0xFE, 0x80, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0xF8, 0xBF};
    CDataView v(b.data(), 0, uint32_t(b.size()));
    EXPECT_EQ(v.getInt8(), -2);
    EXPECT_EQ(v.getUint8(), 0x80);
    EXPECT_EQ(v.getUint32(), 0x12345678u);
    EXPECT_EQ(v.getFloat64(), -1.5);
    EXPECT_EQ(v.pos, b.size());
}

TEST(DataView, BoundsCountOffsetAndNeverWrap)
{
    const Bytes b(16, 0);
    struct Case {
        const char* what;
        uint32_t offset, length, pos;
        std::function<void(CDataView&)> read;
        const char* logged;
    };
    // length is the end counted from the start of the data, not from offset: 12 + 1 + 4 = 17 is
    // past 16 and refused. The cases near 2^32 would pass a 32-bit sum, since 0xFFFFFFFC + 4 wraps
    // to 0 and 2 + 0xFFFFFFFF to 1.
    const Case cases[] = {
        {"past length", 0, 3, 0, [](CDataView& v) { v.getUint32(); }, "CDataView::getUint32: offset out of size"},
        {"offset counts", 12, 16, 1, [](CDataView& v) { v.getUint32(); }, "CDataView::getUint32: offset out of size"},
        {"at the end", 0, 4, 4, [](CDataView& v) { v.getUint8(); }, "CDataView::getUint8: offset out of size"},
        {"int8", 0, 0, 0, [](CDataView& v) { v.getInt8(); }, "CDataView::getInt8: offset out of size"},
        {"float64", 0, 7, 0, [](CDataView& v) { v.getFloat64(); }, "CDataView::getFloat64: offset out of size"},
        {"pos near 2^32", 0, 16, 0xFFFFFFFC, [](CDataView& v) { v.getUint32(); }, nullptr},
        {"offset near 2^32", 0xFFFFFFFF, 16, 0, [](CDataView& v) { v.getUint8(); }, nullptr},
        {"run of 0xFFFFFFFF", 0, 16, 2, [](CDataView& v) { v.getBytes(0xFFFFFFFF); }, nullptr},
        {"run past length", 0, 16, 10, [](CDataView& v) { v.getBytes(7); }, nullptr},
    };
    for (const Case& c : cases) {
        LogTail log;
        CDataView v(b.data(), c.offset, c.length);
        v.pos = c.pos;
        try {
            c.read(v);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "out of size") << c.what;
        }
        EXPECT_EQ(v.pos, c.pos) << c.what << ": pos unchanged";
        // Cases with a null text still need the exception; only the log goes unchecked.
        if (c.logged) {
            EXPECT_TRUE(log.Contains(c.logged)) << c.what;
        }
    }
    CDataView exact(b.data(), 12, 16);
    EXPECT_EQ(exact.getUint32(), 0u);
    // The read before has used up the data, 12 + 4 = 16. An empty run is still allowed there and
    // gives the address just past the last byte.
    EXPECT_EQ(exact.getBytes(0), b.data() + 16);
}

TEST(DataWriter, WritesLittleEndianIntoOwnStorage)
{
    CDataWriter w;
    w.WriteUint8(6);
    w.WriteUint32(0x0A0B0C0D);
    w.WriteFloat64(10.0);
    const char run[] = "xy";
    w.WriteBytes(run, 2);
    EXPECT_EQ(w.pos, 15u);
    EXPECT_EQ(w.buffer, &w.storage);
    EXPECT_EQ(w.storage, (Bytes{6, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0, 0, 0, 0, 0x24, 0x40, 'x', 'y'}));
}

TEST(DataWriter, OverwritesAtPositionAndLeavesTheRest)
{
    Bytes target = {1, 2, 3, 4, 5, 6};
    CDataWriter w(target);
    w.pos = 1;
    w.WriteUint8(9);
    EXPECT_EQ(target, (Bytes{1, 9, 3, 4, 5, 6}));
    w.pos = 4;
    w.WriteUint32(0xAABBCCDD);   // passes the end: the vector grows by 4 first
    EXPECT_EQ(w.pos, 8u);
    EXPECT_EQ(target, (Bytes{1, 9, 3, 4, 0xDD, 0xCC, 0xBB, 0xAA, 0, 0}));
}

TEST(DataWriter, PositionPastTheEndIsFilledWithZeros)
{
    CDataWriter w;
    w.pos = 3;
    w.WriteUint8(7);
    EXPECT_EQ(w.storage, (Bytes{0, 0, 0, 7}));
    w.pos = 6;
    // Growing by the value's size would give only 4 + 4 = 8 bytes, so the end of the write, 6 + 4
    // = 10, decides the size.
    w.WriteUint32(1);
    EXPECT_EQ(w.storage, (Bytes{0, 0, 0, 7, 0, 0, 1, 0, 0, 0}));
}

} // namespace
