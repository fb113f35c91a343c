// CDataWriter: a growable little-endian writer into a byte vector (its
// own, or one its user supplies), the counterpart of CDataView.
#pragma once

#include <cstddef>
#include <cstdint>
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
};
