// How much of a memory range the kernel has backed with pages: the process's
// own page map (its "present" bit needs no privilege).
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <vector>

namespace memory_test {

inline constexpr uintptr_t kPageSize = 4096;

// Pages of [data, data + size) that are resident; SIZE_MAX when the page
// map cannot be read.
inline size_t ResidentPages(const void* data, size_t size)
{
    const uintptr_t first = reinterpret_cast<uintptr_t>(data) / kPageSize;
    const uintptr_t last = (reinterpret_cast<uintptr_t>(data) + size - 1) / kPageSize;
    // The map is read in whole entries of 8 bytes: no stream buffer.
    std::ifstream map;
    map.rdbuf()->pubsetbuf(nullptr, 0);
    map.open("/proc/self/pagemap", std::ios::binary);
    std::vector<uint64_t> entries(last - first + 1);
    if (!map.seekg(std::streamoff(first * sizeof(uint64_t)))
        || !map.read(reinterpret_cast<char*>(entries.data()), std::streamsize(entries.size() * sizeof(uint64_t))))
        return SIZE_MAX;
    size_t resident = 0;
    for (uint64_t entry : entries)
        if (entry >> 63)
            ++resident;
    return resident;
}

} // namespace memory_test
