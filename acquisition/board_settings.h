// Board settings of the configuration in register form: the buffer code of
// a samples-per-channel setting and the test-pulse relay code of its name.
#pragma once

#include "acquisition/board_registers.h"

#include <cstdint>
#include <optional>
#include <string_view>

// Highest buffer code the configuration gives: 16 samples per channel.
inline constexpr uint32_t kMaxConfigBufferCode = 8;

// The code of the largest power of two not above samples, limited to 16 to
// 4096 samples (3000 gives 1, for 2048; 0 and 8 give 8, for 16).
uint32_t BufferCodeOf(int64_t samples);

struct TestPulseName {
    const char* name;
    uint32_t code;
};
inline constexpr TestPulseName kTestPulseNames[] = {
    {"disabled", TESTPULSE_DISABLED},
    {"external", TESTPULSE_EXTERNAL},
    {"internal", TESTPULSE_INTERNAL},
    {"internal ODD", TESTPULSE_INTERNAL_ODD},
    {"internal EVEN", TESTPULSE_INTERNAL_EVEN},
};

// The relay code of a name, compared exactly (case included).
std::optional<uint32_t> TestPulseCodeOf(std::string_view name);
// The name of a relay code; "disabled" for a code without one.
const char* TestPulseNameOf(uint32_t code);
