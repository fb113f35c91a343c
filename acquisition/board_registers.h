// The digitizer boards' registers (addresses passed to the link library),
// their fields, the signal words and the event data words.
#pragma once

#include <cstdint>

inline constexpr uint32_t A_FWRevision = 0x1000;
inline constexpr uint32_t A_ControlReg = 0x1004;
inline constexpr uint32_t A_StatusReg = 0x1018;
inline constexpr uint32_t A_PostTrigger = 0x1020;
inline constexpr uint32_t A_Signals = 0x1028;
inline constexpr uint32_t write_dac = 0x1034;
inline constexpr uint32_t A_DAC_A = 0x1040;
inline constexpr uint32_t A_DAC_B = 0x1044;
inline constexpr uint32_t A_DAC_C = 0x1048;
inline constexpr uint32_t A_DAC_D = 0x104C;
inline constexpr uint32_t A_Temperature = 0x1108;
inline constexpr uint32_t A_RELE = 0x1200;
// Event data, by block read.
inline constexpr uint32_t A_EventData = 0;

// A_ControlReg fields.
inline constexpr uint32_t CONTROL_BUFFER_MASK = 0xF; // 4096 >> code samples per channel
inline constexpr uint32_t CONTROL_FORCE_RUN = 0x10;
inline constexpr uint32_t CONTROL_INIBIT_TRIGGER = 0x80;
inline constexpr uint32_t CONTROL_TEST_PATTERN = 0x100;
inline constexpr uint32_t CONTROL_TT_LINK_PROP_EN = 0x400;

// A_StatusReg fields.
inline constexpr uint32_t STATUS_SLOT_MASK = 0xF;
inline constexpr uint32_t STATUS_RUN = 0x10;
inline constexpr uint32_t STATUS_READY = 0x20;
inline constexpr uint32_t STATUS_BUSY = 0x40;

// A_Signals words. The last four act on the whole crate when written to
// the board in slot 0.
inline constexpr uint32_t SIGNALS_RELEASE = 0x1;     // before the handle is closed
inline constexpr uint32_t SIGNALS_ARM = 0x2;         // every board, before a run starts
inline constexpr uint32_t SIGNALS_START = 0x10000;
inline constexpr uint32_t SIGNALS_TTLINK_EOR = 0x20000;
inline constexpr uint32_t SIGNALS_TTLINK_TRIGGER = 0x40000;
inline constexpr uint32_t SIGNALS_SYNC = 0x100000;   // after the boards are programmed

// write_dac: bits 17..16 the DAC index, bits 15..0 the value.
inline constexpr uint32_t WriteDacWord(uint32_t index, uint32_t value)
{
    return (index << 16) | (value & 0xFFFF);
}

// A_RELE test-pulse relay codes.
inline constexpr uint32_t TESTPULSE_DISABLED = 0x30009;
inline constexpr uint32_t TESTPULSE_EXTERNAL = 0x30006;
inline constexpr uint32_t TESTPULSE_INTERNAL = 0x30005;
inline constexpr uint32_t TESTPULSE_INTERNAL_ODD = 0x50030;
inline constexpr uint32_t TESTPULSE_INTERNAL_EVEN = 0x60030;

// An event: two header words (bits 23..0 of the first: the event number),
// 32 words per sample index (channel 2j in bits 11..0 and channel 2j + 1 in
// bits 27..16 of word 2 + 32 i + j), then the trailer.
inline constexpr uint32_t EVENT_HEADER_WORDS = 2;
inline constexpr uint32_t EVENT_NUMBER_MASK = 0xFFFFFF;
inline constexpr uint32_t EVENT_TRAILER = 0x12345678;

// Samples per channel of buffer code c (0 to 15).
inline constexpr uint32_t SamplesPerChannel(uint32_t code)
{
    return 4096u >> code;
}

// Words of an event of buffer code c (0 to 12): headers, samples and trailer.
inline constexpr uint32_t EventWords(uint32_t code)
{
    return EVENT_HEADER_WORDS + (32u << (12 - code)) + 1;
}
