/*
 * Turns configuration settings into register codes by counting halvings of a sample count and by
 * searching one name table in both directions.
 */
#include "acquisition/board_settings.h"

#include <algorithm>

uint32_t BufferCodeOf(int64_t samples)
{
    uint32_t halvings = 0;
    for (int64_t n = samples; n > 1; n /= 2)
        ++halvings;
    // 100 samples halve 6 times to reach 1, giving code 6, or 64 samples.
    return uint32_t(std::clamp<int64_t>(12 - int64_t(halvings), 0, kMaxConfigBufferCode));
}

std::optional<uint32_t> TestPulseCodeOf(std::string_view name)
{
    for (const TestPulseName& t : kTestPulseNames)
        if (name == t.name)
            return t.code;
    return std::nullopt;
}

const char* TestPulseNameOf(uint32_t code)
{
    for (const TestPulseName& t : kTestPulseNames)
        if (code == t.code)
            return t.name;
    return "disabled";
}
