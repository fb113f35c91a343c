// CDataView: a bounds-checked little-endian reader over a received byte
// buffer that it does not own.
#pragma once

#include <cstdint>

class CDataView {
public:
    const uint8_t* data = nullptr;
    uint32_t offset = 0;   // where the view starts within the buffer
    uint32_t length = 0;   // valid bytes counted from data, offset included
    uint32_t pos = 0;      // read position, relative to offset

    CDataView() = default;
    CDataView(const uint8_t* data, uint32_t offset, uint32_t length)
        : data(data), offset(offset), length(length) {}

    // Each read advances pos by its size. A read past length logs
    // "<method>: offset out of size", raises std::runtime_error
    // "out of size" and leaves pos unchanged.
    int8_t getInt8();
    uint8_t getUint8();
    uint32_t getUint32();
    double getFloat64();
    // A run of n bytes: its first byte; raises "out of size" (not logged)
    // when the run passes length.
    const uint8_t* getBytes(uint32_t n);

private:
    const uint8_t* Take(uint32_t n, const wchar_t* method);
};
