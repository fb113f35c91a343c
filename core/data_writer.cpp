#include "core/data_writer.h"

#include <algorithm>
#include <cstring>

void CDataWriter::WriteUint8(uint8_t value)
{
    if (pos < buffer->size()) {
        (*buffer)[pos] = value;
    } else {
        buffer->resize(pos);
        buffer->push_back(value);
    }
    ++pos;
}

void CDataWriter::WriteBytes(const void* bytes, size_t n)
{
    if (n == 0)
        return;
    if (pos + n > buffer->size())
        buffer->resize(std::max(buffer->size() + n, pos + n));
    std::memcpy(buffer->data() + pos, bytes, n);
    pos += n;
}

void CDataWriter::WriteUint32(uint32_t value)
{
    const uint8_t le[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    WriteBytes(le, sizeof le);
}

void CDataWriter::WriteFloat64(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    uint8_t le[8];
    for (int i = 0; i < 8; ++i)
        le[i] = uint8_t(bits >> (8 * i));
    WriteBytes(le, sizeof le);
}
