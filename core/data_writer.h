// CDataWriter: a growable little-endian writer into a byte vector (its
// own, or one its user supplies), the counterpart of CDataView.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct VARIANT;

class CDataWriter {
public:
    std::vector<uint8_t> storage;
    std::vector<uint8_t>* buffer;   // the vector written: storage or the user's
    size_t pos = 0;                 // write position in *buffer

    CDataWriter() : buffer(&storage) {}
    explicit CDataWriter(std::vector<uint8_t>& target) : buffer(&target) {}
    CDataWriter(const CDataWriter&) = delete;
    CDataWriter& operator=(const CDataWriter&) = delete;

    // Each write stores its bytes at pos (growing the vector when they pass
    // its end) and advances pos. Bytes of an earlier content may remain after
    // pos; the user trims the vector to pos when done.
    void WriteUint8(uint8_t value);
    void WriteUint32(uint32_t value);
    void WriteFloat64(double value);
    void WriteBytes(const void* bytes, size_t n);
    // The value's bytes (little-endian numbers, a text as its UTF-8 bytes
    // without terminator or length), then the value is cleared. Throws the
    // int -1, writing nothing, for a type it does not write (VT_I8 and
    // VT_UI8 among them).
    void WriteVariant(VARIANT& value);

private:
    // The writes that pass the vector's end.
    void AppendUint8(uint8_t value);
    void Append(const uint8_t* bytes, size_t n);
};

// The writes inside the vector are inline: a reply is thousands of them.

inline void CDataWriter::WriteUint8(uint8_t value)
{
    if (pos < buffer->size())
        (*buffer)[pos++] = value;
    else
        AppendUint8(value);
}

inline void CDataWriter::WriteBytes(const void* bytes, size_t n)
{
    if (n <= buffer->size() && pos <= buffer->size() - n) {
        if (n != 0)
            std::memcpy(buffer->data() + pos, bytes, n);
        pos += n;
    } else {
        Append(static_cast<const uint8_t*>(bytes), n);
    }
}

inline void CDataWriter::WriteUint32(uint32_t value)
{
    const uint8_t le[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                           uint8_t(value >> 24)};
    WriteBytes(le, sizeof le);
}

inline void CDataWriter::WriteFloat64(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint8_t le[8];
    for (int i = 0; i < 8; ++i)
        le[i] = uint8_t(bits >> (8 * i));
    WriteBytes(le, sizeof le);
}
