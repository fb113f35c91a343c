/*
 * Decodes values in sequence from a byte buffer. The getters all go through Take, which checks the
 * bounds and advances the position before any byte is read.
 */
#include "core/data_view.h"

#include "core/log.h"

#include <cstring>
#include <stdexcept>

const uint8_t* CDataView::Take(uint32_t n, const wchar_t* method)
{
    // 64-bit sums: offset + pos + n never wraps.
    if (uint64_t(offset) + pos + n > length) {
        if (method)
            LogPrintf(L"%s: offset out of size\n", method);
        throw std::runtime_error("out of size");
    }
    const uint8_t* p = data + offset + pos;
    pos += n;
    return p;
}

int8_t CDataView::getInt8()
{
    return int8_t(*Take(1, L"CDataView::getInt8"));
}

uint8_t CDataView::getUint8()
{
    return *Take(1, L"CDataView::getUint8");
}

uint32_t CDataView::getUint32()
{
    const uint8_t* p = Take(4, L"CDataView::getUint32");
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

double CDataView::getFloat64()
{
    const uint8_t* p = Take(8, L"CDataView::getFloat64");
    uint64_t bits = 0;
    // Going from the highest byte down leaves p[0] in the low eight bits, whatever the host's byte
    // order.
    for (int i = 7; i >= 0; --i)
        bits = bits << 8 | p[i];
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

const uint8_t* CDataView::getBytes(uint32_t n)
{
    // The pointer leads into the buffer itself, so it is good only while that lives.
    return Take(n, nullptr);
}
