// Fuzz target of the JSON text reader: no crash, no hang, no exception, and
// printing is stable after one round through the reader.
#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string Reprint(const std::string& text)
{
    CJson j;
    if (!j.Parse((text + " ").c_str()))
        std::abort();   // printed text always reads back
    return j.tostring();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    CJson j;
    if (!j.Parse(text.c_str()))
        return 0;
    (void)j.tostring(true);
    std::string compact = j.tostring();
    if (compact.size() > (1u << 20))
        return 0;   // a padded array: reading it again only costs time
    std::string first = Reprint(compact);
    if (Reprint(first) != first)
        std::abort();
    return 0;
}
