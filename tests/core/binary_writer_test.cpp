// The writer and the binary form against a reference: the plain rule of the
// writes (each write past the end resizes the vector by its size, zeros
// first) and a node-by-node tobin over it. Every byte of the vector, its size
// and the position must match, whatever the writer's state before.
#include "core/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The vector is borrowed and must outlive the writer. Tests set pos directly, so it may lie
// before, at or past the end.
struct RefWriter {
    Bytes* buffer;
    size_t pos;

    void WriteUint8(uint8_t value)
    {
        if (pos < buffer->size()) {
            (*buffer)[pos] = value;
        } else {
            // At the end this changes nothing; past it, the gap is filled with zeros. With 5 bytes
            // and pos 9 it adds four zeros, and the value becomes the tenth byte.
            buffer->resize(pos);
            buffer->push_back(value);
        }
        ++pos;
    }
    void WriteBytes(const void* bytes, size_t n)
    {
        // An empty write must return before the growth below: with pos past the end it would
        // otherwise lengthen the vector.
        if (n == 0)
            return;
        // A write that crosses the end grows the vector by its whole size, not just by the missing
        // part. With 6 bytes, pos 4 and n 4 the size becomes max(10, 8) = 10, which leaves two
        // zeros after the new pos 8. With 4 bytes and pos 6, pos + n decides and the size is again
        // 10.
        if (pos + n > buffer->size())
            buffer->resize(std::max(buffer->size() + n, pos + n));
        std::memcpy(buffer->data() + pos, bytes, n);
        pos += n;
    }
    void WriteUint32(uint32_t v)
    {
        // Shifts give little-endian order on every host. The four bytes go out as one write
        // because growth depends on the write's size: from 6 bytes at pos 4, single bytes would
        // end at size 8 instead of 10.
        const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        WriteBytes(le, 4);
    }
    void WriteFloat64(double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        uint8_t le[8];
        for (int i = 0; i < 8; ++i)
            le[i] = uint8_t(bits >> (8 * i));
        WriteBytes(le, 8);
    }
};

// Writes one node as its type byte and then its payload, calling itself for children. Lengths and
// counts are 32-bit and stand before what they count.
void RefTobin(const CJson& j, RefWriter& w)
{
    // Checked before the type byte goes out, so a refused node adds nothing itself while
    // everything written before it stays in the vector.
    if (j.type > CJson::JSON_BINARY || j.type == CJson::JSON_ENDOBJ)
        throw std::runtime_error("CJson::tobin() invalid object: this is end obj");
    w.WriteUint8(uint8_t(j.type));
    // A type without a case here consists of its type byte alone.
    switch (j.type) {
    case CJson::JSON_STRING:
        w.WriteUint32(uint32_t(j.text.size()));
        w.WriteBytes(j.text.data(), j.text.size());
        break;
    case CJson::JSON_NUMBER:
        w.WriteFloat64(j.number);
        break;
    case CJson::JSON_BOOL:
        w.WriteUint8(j.flag ? 1 : 0);
        break;
    case CJson::JSON_BINARY:
        w.WriteUint32(uint32_t(j.bytes.size()));
        w.WriteBytes(j.bytes.data(), j.bytes.size());
        break;
    case CJson::JSON_ARRAY:
        w.WriteUint32(uint32_t(j.children.size()));
        for (const CJson& c : j.children)
            RefTobin(c, w);
        break;
    case CJson::JSON_OBJECT: {
        // The count stands before the members, so it needs a pass of its own. It has to leave out
        // the same nameless members that the loop below skips, or a reader would expect more
        // members than follow.
        uint32_t count = 0;
        for (const CJson& c : j.children)
            count += !c.name.empty();
        w.WriteUint32(count);
        for (const CJson& c : j.children) {
            if (c.name.empty())
                continue;
            // A member's name has no type byte: it is a length and the bytes, followed directly by
            // the value's node.
            w.WriteUint32(uint32_t(c.name.size()));
            w.WriteBytes(c.name.data(), c.name.size());
            RefTobin(c, w);
        }
        break;
    }
    }
}

// A vector state before a write: its contents and the position.
struct Start {
    Bytes contents;
    size_t pos;
};

Bytes Pattern(size_t n)
{
    // Neighbouring bytes differ by 13 (A0, AD, BA), so a run copied one place off, or zeros left
    // where old contents should remain, show up in the comparison.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(0xA0 + i * 13);
    return b;
}

// Random documents: every type, nameless members, texts and binary values
// around the lengths where the writer changes how it copies, deep nesting.
void Fill(CJson& j, std::mt19937& rng, int depth)
{
    const size_t lengths[] = {0, 1, 3, 16, 255, 256, 257, 2047, 2048, 2049, 5000};
    auto length = [&] { return lengths[rng() % std::size(lengths)]; };
    // Wide near the root, narrow below, so a document stays a few hundred
    // nodes.
    const int width = depth < 2 ? 30 : 4;
    // Below depth 6 only the first five cases can be drawn. None of them has children, so the
    // recursion ends at depth 7 at the latest.
    switch (depth > 6 ? rng() % 5 : rng() % 7) {
    case 0: j.Clr(); break;
    case 1: j = std::string(length(), char('a' + rng() % 26)); break;
    case 2: j = double(int(rng() % 20001) - 10000) / 7.0; break;
    case 3: j = bool(rng() % 2); break;
    case 4: j = Pattern(length()); break;
    case 5: {
        j.Clr();
        // n can be 0, and then no GetAt call runs, so the type is set by hand to get an empty
        // array too.
        j.type = CJson::JSON_ARRAY;
        const int n = int(rng() % width);
        for (int i = 0; i < n; ++i)
            Fill(j.GetAt(i), rng, depth + 1);
        break;
    }
    default: {
        j.Clr();
        j.type = CJson::JSON_OBJECT;
        const int n = int(rng() % width);
        for (int i = 0; i < n; ++i) {
            // The reference into children stays valid through the recursive call, which changes
            // only the new member's own subtree; the next emplace_back may invalidate it.
            j.children.emplace_back();
            CJson& c = j.children.back();
            // About one member in eight stays nameless, to exercise the skipping. A third of the
            // names get 300 x's, which takes them past 256 bytes, and the index at the end keeps
            // the names within one object distinct.
            if (rng() % 8 != 0)
                c.name = "k" + std::string(rng() % 3 ? rng() % 12 : 300, 'x') + std::to_string(i);
            Fill(c, rng, depth + 1);
        }
        break;
    }
    }
}

// The states a writer meets: fresh, appending, a reused vector the form
// fits in, one it overruns, a position past the end.
std::vector<Start> Starts(size_t formsize)
{
    // For a form of 30 bytes, the sixth state has 33 bytes from position 3, so the form ends
    // exactly at the vector's end. The seventh has 30 bytes from position 1 and is overrun by one
    // byte; the eighth has 16 bytes from position 10 and is overrun midway.
    return {
        {{}, 0},
        {Pattern(1), 1},
        {Pattern(10), 3},
        {Pattern(5), 9},
        {Pattern(formsize + 20), 0},
        {Pattern(formsize + 3), 3},
        {Pattern(formsize), 1},
        {Pattern(formsize / 2 + 1), formsize / 3},
        {Pattern(formsize + 7), formsize + 7},
    };
}

void ExpectSameAsReference(const CJson& doc, const std::string& what)
{
    // Written from position 0 into an empty vector, the form is all the vector holds, so its size
    // is the form's size that Starts needs.
    Bytes plain;
    RefWriter measure{&plain, 0};
    RefTobin(doc, measure);
    for (const Start& s : Starts(plain.size())) {
        Bytes expected = s.contents;
        RefWriter ref{&expected, s.pos};
        RefTobin(doc, ref);

        Bytes actual = s.contents;
        CDataWriter w(actual);
        w.pos = s.pos;
        doc.tobin(w);
        // A failed ASSERT_EQ leaves only this function, so the calling test still goes on to its
        // next document.
        ASSERT_EQ(w.pos, ref.pos) << what << " from " << s.contents.size() << "/" << s.pos;
        ASSERT_EQ(actual, expected) << what << " from " << s.contents.size() << "/" << s.pos;

        // The writer's own storage behaves the same.
        CDataWriter own;
        own.storage = s.contents;
        own.pos = s.pos;
        doc.tobin(own);
        ASSERT_EQ(own.storage, expected) << what;
    }
}

TEST(BinaryWriter, TobinMatchesTheReferenceOnRandomDocuments)
{
    // The seed is fixed, so the document number in a failure message leads to the same document
    // when the test is run again.
    std::mt19937 rng(13);
    for (int k = 0; k < 300; ++k) {
        CJson doc;
        Fill(doc, rng, 0);
        ExpectSameAsReference(doc, "document " + std::to_string(k));
    }
}

TEST(BinaryWriter, TobinMatchesTheReferenceOnAReply)
{
    // The page state's shape: many short members, then display lists of
    // several kilobytes.
    CJson doc;
    for (int s = 0; s < 9; ++s) {
        CJson& st = doc.GetAt("display").GetAt("boards").GetAt(s).GetAt("status");
        st.GetAt("label").GetAt("html") = s;
        for (const char* led : {"run", "ready", "busy"}) {
            st.GetAt(led).GetAt("hidden") = false;
            st.GetAt(led).GetAt("css").GetAt("background-color") = s % 2 ? "green" : "black";
        }
    }
    for (int p = 0; p < 9; ++p) {
        doc.GetAt(("plot" + std::to_string(p)).c_str()).GetAt("plotvisible") = true;
        // The binary values run from 4096 bytes at p = 0 to 20480 at p = 8, so the vector has to
        // grow by large steps between short names.
        doc.GetAt(("plot" + std::to_string(p) + "_canvas").c_str()) = Pattern(4096 + 2048 * p);
    }
    ExpectSameAsReference(doc, "reply");
}

TEST(BinaryWriter, RefusedNodeLeavesWhatCameBeforeIt)
{
    // The end marker is refused by its own comparison, 8 and 200 for lying above JSON_BINARY.
    for (uint32_t bad : {uint32_t(CJson::JSON_ENDOBJ), 8u, 200u}) {
        CJson doc;
        doc.GetAt("a") = "before";
        doc.GetAt("b") = Pattern(3000);
        doc.GetAt("c").GetAt(0) = 1.5;
        // The bad node sits inside an array, behind the array's count of 2 and the 1.5. Both are
        // already written when the exception passes up through the outer nodes.
        doc.GetAt("c").GetAt(1).type = bad;
        doc.GetAt("d") = "after";
        // The form never completes, so it cannot be measured first. 3100 is slightly more than the
        // 3050 bytes that precede the bad node, which keeps the states close to the edges they are
        // meant for.
        for (const Start& s : Starts(3100)) {
            Bytes expected = s.contents;
            RefWriter ref{&expected, s.pos};
            EXPECT_THROW(RefTobin(doc, ref), std::runtime_error);
            Bytes actual = s.contents;
            CDataWriter w(actual);
            w.pos = s.pos;
            EXPECT_THROW(doc.tobin(w), std::runtime_error);
            EXPECT_EQ(w.pos, ref.pos) << bad;
            EXPECT_EQ(actual, expected) << bad;
        }
    }
}

TEST(BinaryWriter, WritesMatchTheReferenceInAnyOrder)
{
    std::mt19937 rng(7);
    for (int k = 0; k < 2000; ++k) {
        // The declarators are initialised in order, so actual copies the finished pattern and both
        // writers begin with equal contents.
        Bytes expected = Pattern(rng() % 40), actual = expected;
        RefWriter ref{&expected, 0};
        CDataWriter w(actual);
        for (int op = 0; op < 30; ++op) {
            if (rng() % 4 == 0) {
                // The position can land up to 11 bytes past the current end, so jumps make gaps as
                // well as overwrites.
                const size_t to = rng() % (expected.size() + 12);
                ref.pos = to;
                w.pos = to;
            }
            const uint32_t v = uint32_t(rng());
            switch (rng() % 4) {
            case 0: ref.WriteUint8(uint8_t(v)), w.WriteUint8(uint8_t(v)); break;
            case 1: ref.WriteUint32(v), w.WriteUint32(v); break;
            case 2: ref.WriteFloat64(v / 3.0), w.WriteFloat64(v / 3.0); break;
            default: {
                // The run may be empty, which after a jump past the end must leave the vector's
                // size alone.
                const Bytes run = Pattern(rng() % 70);
                ref.WriteBytes(run.data(), run.size());
                w.WriteBytes(run.data(), run.size());
            }
            }
            // Compared after each operation, because a later write could cover up an earlier
            // difference.
            ASSERT_EQ(w.pos, ref.pos) << k << "/" << op;
            ASSERT_EQ(actual, expected) << k << "/" << op;
        }
    }
}

} // namespace
