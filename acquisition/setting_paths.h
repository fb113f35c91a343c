// The engine's setting paths (boards.3.control.buffer, selch.1, ...) and
// the readings of their values, apart from the engine: which setting a
// dotted path names, and the number, real, flag and test-pulse readings of
// value texts. The page sends back these paths for the elements it shows.
#pragma once

#include <cstdint>
#include <optional>

enum class Setting : uint8_t {
    ControlBuffer, // boards.N.control.buffer
    ControlFlag,   // boards.N.control.<flag>: field is the control bit
    PostTrigger,   // boards.N.post_trigger
    Dac,           // boards.N.dac.<A-D>: field is the DAC index, kNoDac for another name
    TestPulse,     // boards.N.test_pulse
    SingleShot,    // singleshot.N
    RunNumber,
    SoftRate,
    StopLive,
    SelData,
    WriteFile,
    TriggerMode,
    SelBrd,        // selbrd.I
    SelCh,         // selch.I
    FftAverage,
    NumFft,
    SelTrgBrd,
    SelTrgCh,      // seltrgch.I
    DelayTrg,
    LevelTrg,
    SelChTrg,
    SelTrgMode,
    FallEdge,
    OnePlot,
};

struct SettingPath {
    static constexpr uint32_t kNoDac = 4;

    Setting setting = Setting::RunNumber;
    uint32_t index = 0; // the slot N or the index I
    uint32_t field = 0;
    bool operator==(const SettingPath&) const = default;
};

// The setting a path names: split on '.', empty components dropped,
// names compared exactly, N and I read by the number rule below as
// unsigned, components past those the setting uses ignored. Nothing for a
// path that names no setting or lacks a component its setting needs
// (boards.1.control, selbrd).
std::optional<SettingPath> ParseSettingPath(const char* path);

// The C atoi rule (blanks, a sign, leading digits; none read as 0), with the
// int range saturated instead of overflowing.
int ReadSettingNumber(const char* value);
// The C atof rule, decimal only: no nan, inf or hexadecimal words; a
// value past the double range reads as infinite.
double ReadSettingReal(const char* value);
// True exactly for "true".
bool ReadSettingFlag(const char* value);
// A relay code, decimal or 0x-hexadecimal; the low 32 bits are the code.
uint32_t ReadTestPulseCode(const char* value);

// The register value of a DAC setting in units of 16 raw steps: the value
// times 16, truncated toward zero. Nothing when the value is not finite or
// its register value lies outside 0 to 65535 (a register holds 16 bits).
std::optional<uint32_t> DacRegisterOf(double value);

// The software trigger rate, clamped to 1 to 50 Hz, and its period in whole
// milliseconds (20 to 1000). Nothing for a value that is not finite.
struct SoftTrigger {
    double rate = 0;
    uint32_t periodMs = 0;
};
std::optional<SoftTrigger> SoftTriggerOf(double rate);
