// The binary form of the JSON value: type byte, then little-endian payload.
#include "core/json.h"

#include "core/log.h"

#include <stdexcept>

namespace {

void WriteRun(CDataWriter& writer, const void* bytes, size_t n)
{
    writer.WriteUint32(uint32_t(n));
    writer.WriteBytes(bytes, n);
}

std::string ReadText(CDataView& view)
{
    uint32_t n = view.getUint32();
    const uint8_t* p = view.getBytes(n);
    return std::string(reinterpret_cast<const char*>(p), n);
}

} // namespace

void CJson::tobin(CDataWriter& writer) const
{
    if (type > JSON_BINARY || type == JSON_ENDOBJ)
        ThrowEndObj("tobin()");
    writer.WriteUint8(uint8_t(type));
    switch (type) {
    case JSON_STRING:
        WriteRun(writer, text.data(), text.size());
        break;
    case JSON_NUMBER:
        writer.WriteFloat64(number);
        break;
    case JSON_BOOL:
        writer.WriteUint8(flag ? 1 : 0);
        break;
    case JSON_BINARY:
        WriteRun(writer, bytes.data(), bytes.size());
        break;
    case JSON_ARRAY:
        writer.WriteUint32(uint32_t(children.size()));
        for (const CJson& child : children)
            child.tobin(writer);
        break;
    case JSON_OBJECT: {
        uint32_t count = 0;
        for (const CJson& child : children)
            count += !child.name.empty();
        writer.WriteUint32(count);
        for (const CJson& child : children) {
            if (child.name.empty())
                continue;
            WriteRun(writer, child.name.data(), child.name.size());
            child.tobin(writer);
        }
        break;
    }
    }
}

void CJson::Parser(CDataView& view)
{
    Parser(view, 0);
}

void CJson::Parser(CDataView& view, int depth)
{
    Clr();
    int8_t code = view.getInt8();
    if (code < 0 || code > int(JSON_BINARY) || code == int(JSON_ENDOBJ)) {
        LogPrintf(L"invalid object: this is end obj");
        throw std::runtime_error("CJson::Parser() invalid object: this is end obj");
    }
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
            child.Parser(view, depth + 1);
        }
        break;
    }
    }
}

bool CJson::FromBin(CDataView& view)
{
    CheckNotEndObj("Clr()");
    error.clear();
    try {
        Parser(view);
        return true;
    } catch (const std::runtime_error& e) {
        error = e.what();
        return false;
    }
}
