// The binary form of the JSON value: type byte, then little-endian payload.
#include "core/json.h"

#include "core/log.h"

#include <cstring>
#include <stdexcept>

namespace {

// The length is a byte count with no terminator, so a text with embedded NULs comes back whole.
std::string ReadText(CDataView& view)
{
    uint32_t n = view.getUint32();
    const uint8_t* p = view.getBytes(n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Each field straight to the writer.
struct DirectOut {
    CDataWriter& writer;

    void Uint8(uint8_t v) { writer.WriteUint8(v); }
    void Uint32(uint32_t v) { writer.WriteUint32(v); }
    void Float64(double v) { writer.WriteFloat64(v); }
    void Bytes(const void* p, size_t n) { writer.WriteBytes(p, n); }
};

// Gathers the short fields of consecutive nodes and hands them to the writer
// in one write; long runs go straight through. Used where the writer's state
// after the writes does not depend on how they are cut: the form lies wholly
// inside the vector or wholly past its end.
class GatheredOut {
public:
    explicit GatheredOut(CDataWriter& w) : writer(w) {}

    void Uint8(uint8_t v)
    {
        Room(1);
        gathered[count++] = v;
    }
    void Uint32(uint32_t v)
    {
        // Room may flush and reset count, so the target pointer is taken only after it.
        Room(4);
        uint8_t* p = gathered + count;
        for (int i = 0; i < 4; ++i)
            p[i] = uint8_t(v >> (8 * i));
        count += 4;
    }
    void Float64(double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        Room(8);
        uint8_t* p = gathered + count;
        for (int i = 0; i < 8; ++i)
            p[i] = uint8_t(bits >> (8 * i));
        count += 8;
    }
    void Bytes(const void* p, size_t n)
    {
        // The gathered bytes go out before the long run, which keeps the order of the form.
        if (n > kDirect) {
            Flush();
            writer.WriteBytes(p, n);
            return;
        }
        Room(n);
        if (n != 0)
            std::memcpy(gathered + count, p, n);
        count += n;
    }
    // There is no destructor that flushes: the user must call this at the end, or the last
    // gathered bytes are lost.
    void Flush()
    {
        if (count != 0)
            writer.WriteBytes(gathered, count);
        count = 0;
    }

private:
    static constexpr size_t kSize = 2048;
    static constexpr size_t kDirect = 256;

    // Makes space for n more bytes, for n up to kSize. Bytes() sends at most kDirect through here,
    // so one flush is enough.
    void Room(size_t n)
    {
        if (count + n > kSize)
            Flush();
    }

    CDataWriter& writer;
    size_t count = 0;
    uint8_t gathered[kSize];
};

template <class Out>
void WriteRun(Out& out, const void* bytes, size_t n)
{
    out.Uint32(uint32_t(n));
    out.Bytes(bytes, n);
}

} // namespace

// Must count exactly what WriteBin writes, nameless members left out included. An array of a
// number and the text "ab" takes 5 + 9 + 7 = 21 bytes.
size_t CJson::BinSize() const
{
    switch (type) {
    case JSON_NULL: return 1;
    case JSON_STRING: return 1 + 4 + text.size();
    case JSON_NUMBER: return 1 + 8;
    case JSON_BOOL: return 1 + 1;
    case JSON_BINARY: return 1 + 4 + bytes.size();
    case JSON_ARRAY: {
        size_t n = 1 + 4;
        for (const CJson& child : children)
            n += child.BinSize();
        return n;
    }
    case JSON_OBJECT: {
        size_t n = 1 + 4;
        for (const CJson& child : children)
            if (!child.name.empty())
                n += 4 + child.name.size() + child.BinSize();
        return n;
    }
    }
    return 0;
}

// Sizes the form first, because that decides how it may be written: field by field when it
// straddles the vector's end, gathered otherwise.
void CJson::tobin(CDataWriter& writer) const
{
    std::vector<uint8_t>& v = *writer.buffer;
    const size_t size = BinSize();
    // A straddling write grows the vector by its full length, so the cuts decide the final size.
    // Those 21 bytes at pos 90 of a 100-byte vector leave 112 bytes written field by field, but
    // would leave 121 in one write. The subtraction cannot wrap, as pos is tested first.
    if (writer.pos < v.size() && size > v.size() - writer.pos) {
        // Across the vector's end: write by write, each growing it by its
        // own size.
        DirectOut out{writer};
        WriteBin(out);
        return;
    }
    // One allocation for the whole form, and no zero-filled growth.
    if (writer.pos >= v.size() && writer.pos + size > v.capacity())
        v.reserve(writer.pos + size);
    GatheredOut out(writer);
    try {
        WriteBin(out);
    } catch (...) {
        out.Flush();   // what came before the refused node stays written
        throw;
    }
    out.Flush();
}

template <class Out>
void CJson::WriteBin(Out& out) const
{
    // Tested before the type byte, so a refused node adds nothing of its own; the type and count
    // of its parents are already out.
    if (type > JSON_BINARY || type == JSON_ENDOBJ)
        ThrowEndObj("tobin()");
    out.Uint8(uint8_t(type));
    switch (type) {
    case JSON_STRING:
        WriteRun(out, text.data(), text.size());
        break;
    case JSON_NUMBER:
        out.Float64(number);
        break;
    case JSON_BOOL:
        out.Uint8(flag ? 1 : 0);
        break;
    case JSON_BINARY:
        WriteRun(out, bytes.data(), bytes.size());
        break;
    case JSON_ARRAY:
        out.Uint32(uint32_t(children.size()));
        for (const CJson& child : children)
            child.WriteBin(out);
        break;
    case JSON_OBJECT: {
        // The count precedes the members in the form, so it must leave out the same nameless ones
        // as the loop below, or a reader would run on into the bytes that follow.
        uint32_t count = 0;
        for (const CJson& child : children)
            count += !child.name.empty();
        out.Uint32(count);
        for (const CJson& child : children) {
            if (child.name.empty())
                continue;
            WriteRun(out, child.name.data(), child.name.size());
            child.WriteBin(out);
        }
        break;
    }
    }
}

// Sets no limit on the number of values; the nesting limit still holds.
void CJson::Parser(CDataView& view)
{
    size_t budget = SIZE_MAX;
    Parser(view, 0, budget);
}

// budget is passed by reference through the whole recursion, so it limits the values of the
// document, not of one container. An array of two numbers uses 3.
void CJson::Parser(CDataView& view, int depth, size_t& budget)
{
    // Clearing keeps the name, which the parent has set before this call.
    Clr();
    if (budget == 0)
        throw std::runtime_error("CJson::Parser() too many values");
    --budget;
    // Read as signed, so bytes from 128 up turn negative and fail the range test.
    int8_t code = view.getInt8();
    if (code < 0 || code > int(JSON_BINARY) || code == int(JSON_ENDOBJ)) {
        LogPrintf(L"invalid object: this is end obj\n");
        throw std::runtime_error("CJson::Parser() invalid object: this is end obj");
    }
    // The root has depth 0, so 200 containers may nest and the innermost may still hold plain
    // values.
    if ((code == JSON_OBJECT || code == JSON_ARRAY) && depth >= kMaxDepth)
        throw std::runtime_error("CJson::Parser() nesting too deep");
    type = uint32_t(code);
    switch (type) {
    case JSON_STRING:
        text = ReadText(view);
        break;
    case JSON_NUMBER:
        number = view.getFloat64();
        break;
    case JSON_BOOL:
        // A nonzero byte of whatever value reads as true.
        flag = view.getInt8() != 0;
        break;
    case JSON_BINARY: {
        uint32_t n = view.getUint32();
        const uint8_t* p = view.getBytes(n);
        bytes.assign(p, p + n);
        break;
    }
    case JSON_OBJECT:
    case JSON_ARRAY: {
        // Children are appended as they are read: a claimed count reserves
        // nothing before its bytes are there.
        uint32_t count = view.getUint32();
        for (uint32_t i = 0; i < count; ++i) {
            CJson& child = children.emplace_back();
            if (type == JSON_OBJECT)
                child.name = ReadText(view);
            child.Parser(view, depth + 1, budget);
        }
        break;
    }
    }
}

// maxValues is this call's own copy and serves as the running budget. A failure leaves the nodes
// read so far in the tree; exceptions other than std::runtime_error pass to the caller.
bool CJson::FromBin(CDataView& view, size_t maxValues)
{
    // Stands outside the try and before the first change, so the shared end object raises to the
    // caller instead of having its error text altered.
    CheckNotEndObj("Clr()");
    error.clear();
    try {
        Parser(view, 0, maxValues);
        return true;
    } catch (const std::runtime_error& e) {
        // Set after the parse, since the Clr() at its start empties the error text.
        error = e.what();
        return false;
    }
}
