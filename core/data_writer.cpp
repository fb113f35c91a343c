#include "core/data_writer.h"

// Growth appends to the vector (geometric, as std::vector grows) rather than
// resizing it: a resize zero-fills bytes that are overwritten at once. The
// vector ends as the rule of the writes leaves it: a write past the end grows
// it by n bytes (to pos + n when pos is past the end), zeros where nothing
// was written.

void CDataWriter::AppendUint8(uint8_t value)
{
    if (pos > buffer->size())
        buffer->resize(pos);
    buffer->push_back(value);
    ++pos;
}

void CDataWriter::Append(const uint8_t* bytes, size_t n)
{
    if (n == 0)
        return;
    std::vector<uint8_t>& v = *buffer;
    const size_t size = v.size();
    if (pos > size) {
        v.resize(pos);
        v.insert(v.end(), bytes, bytes + n);
    } else {
        // The part that overwrites, the part that appends, then the zeros
        // that make the growth n bytes.
        const size_t inside = size - pos;
        if (inside != 0)
            std::memcpy(v.data() + pos, bytes, inside);
        v.insert(v.end(), bytes + inside, bytes + n);
        v.resize(size + n);
    }
    pos += n;
}
