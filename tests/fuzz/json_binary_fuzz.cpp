// Fuzz target of the JSON binary reader: FromBin never lets an exception
// out, and the binary form survives a round trip byte for byte.
#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

std::vector<uint8_t> ToBin(const CJson& j)
{
    CDataWriter w;
    j.tobin(w);
    w.storage.resize(w.pos);
    return w.storage;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > std::numeric_limits<uint32_t>::max())
        return 0;
    CDataView view(data, 0, uint32_t(size));
    CJson j;
    if (!j.FromBin(view))
        return 0;
    (void)j.tostring(true);
    std::vector<uint8_t> first = ToBin(j);
    CJson back;
    CDataView again(first.data(), 0, uint32_t(first.size()));
    if (!back.FromBin(again) || again.pos != first.size() || ToBin(back) != first)
        std::abort();
    return 0;
}
