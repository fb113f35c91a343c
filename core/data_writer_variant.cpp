// CDataWriter::WriteVariant: the typed values of the console's binary
// messages.
#include "core/data_writer.h"

#include "core/utf_convert.h"
#include "platform/variant.h"

#include <cstring>
#include <string>

namespace {

// On a little-endian host the copy fills the low bytes of bits, and the shifts then take them out
// lowest first: the 4-byte value 0x01020304 goes out as 04 03 02 01.
template <class T>
void WriteLittleEndian(CDataWriter& writer, T value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    uint8_t le[sizeof value];
    for (size_t i = 0; i < sizeof value; ++i)
        le[i] = uint8_t(bits >> (8 * i));
    writer.WriteBytes(le, sizeof le);
}

} // namespace

// The clear stands after the switch, so a type refused by the throw leaves the value as it was.
void CDataWriter::WriteVariant(VARIANT& value)
{
    switch (value.vt) {
    case VT_I1:
    case VT_UI1:
        WriteUint8(value.bVal);
        break;
    case VT_I2:
    case VT_UI2:
        WriteLittleEndian(*this, value.uiVal);
        break;
    case VT_I4:
    case VT_INT:
    case VT_UI4:
    case VT_UINT:
        // Signed and unsigned types share the unsigned member, since only the bit pattern counts:
        // -2 goes out as FE FF FF FF.
        WriteLittleEndian(*this, value.ulVal);
        break;
    case VT_R4:
        WriteLittleEndian(*this, value.fltVal);
        break;
    case VT_R8:
        WriteLittleEndian(*this, value.dblVal);
        break;
    case VT_BSTR: {
        std::string utf8;
        // A null string writes no bytes.
        if (value.bstrVal)
            WideToUtf8(value.bstrVal, utf8);
        WriteBytes(utf8.data(), utf8.size());
        break;
    }
    default:
        throw -1;
    }
    VariantClear(&value);
}
