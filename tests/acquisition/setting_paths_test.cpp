/*
 * Checks how the dotted path of a setting and the text of its value become typed values, each test
 * walking a table of inputs and expected results. Paths come first: which setting, index and
 * detail they name, and which name nothing. Then come the texts read as integers, reals, flags and
 * test pulse codes, and last the conversion of reals to a DAC register value or a soft trigger
 * rate. Readers of text fall back to 0 or false, while the path parser and the two conversions
 * return an empty optional. The tests share no state and need no order.
 */
#include "acquisition/setting_paths.h"

#include "acquisition/board_registers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using S = Setting;

// An accepted path doesn't prove its index usable: "boards.-1.post_trigger" parses to index
// 0xFFFFFFFF, and a DAC letter outside A to D still parses, with kNoDac as its channel. Range
// checks are therefore left to whoever uses the result.
TEST(SettingPaths, NamesTheSettingOfEveryPath)
{
    // The expected braces hold the setting, its index, then a detail: the control bit for a flag,
    // the channel for a DAC, 0 elsewhere.
    struct Case {
        const char* path;
        SettingPath expected;
    } cases[] = {
        {"boards.3.control.buffer", {S::ControlBuffer, 3, 0}},
        {"boards.0.control.force_run", {S::ControlFlag, 0, CONTROL_FORCE_RUN}},
        {"boards.1.control.inibit_trigger", {S::ControlFlag, 1, CONTROL_INIBIT_TRIGGER}},
        {"boards.2.control.test_pattern", {S::ControlFlag, 2, CONTROL_TEST_PATTERN}},
        {"boards.8.control.tt_link_prop_en", {S::ControlFlag, 8, CONTROL_TT_LINK_PROP_EN}},
        {"boards.4.post_trigger", {S::PostTrigger, 4, 0}},
        {"boards.2.dac.A", {S::Dac, 2, 0}},
        {"boards.2.dac.B", {S::Dac, 2, 1}},
        {"boards.2.dac.C", {S::Dac, 2, 2}},
        {"boards.2.dac.D", {S::Dac, 2, 3}},
        {"boards.2.dac.E", {S::Dac, 2, SettingPath::kNoDac}},
        {"boards.2.dac.a", {S::Dac, 2, SettingPath::kNoDac}},
        {"boards.5.test_pulse", {S::TestPulse, 5, 0}},
        {"singleshot.0", {S::SingleShot, 0, 0}},
        {"singleshot.7", {S::SingleShot, 7, 0}},
        {"run_number", {S::RunNumber, 0, 0}},
        {"soft_rate", {S::SoftRate, 0, 0}},
        {"stop_live", {S::StopLive, 0, 0}},
        {"seldata", {S::SelData, 0, 0}},
        {"write_file", {S::WriteFile, 0, 0}},
        {"trigger_mode", {S::TriggerMode, 0, 0}},
        {"selbrd.1", {S::SelBrd, 1, 0}},
        {"selch.0", {S::SelCh, 0, 0}},
        {"fft_average", {S::FftAverage, 0, 0}},
        {"num_fft", {S::NumFft, 0, 0}},
        {"seltrgbrd", {S::SelTrgBrd, 0, 0}},
        {"seltrgch.1", {S::SelTrgCh, 1, 0}},
        {"delaytrg", {S::DelayTrg, 0, 0}},
        {"leveltrg", {S::LevelTrg, 0, 0}},
        {"selchtrg", {S::SelChTrg, 0, 0}},
        {"seltrgmode", {S::SelTrgMode, 0, 0}},
        {"falledge", {S::FallEdge, 0, 0}},
        {"one_plot", {S::OnePlot, 0, 0}},
        // Empty components are dropped, extra ones ignored.
        {"boards..2.dac.A", {S::Dac, 2, 0}},
        {".selch..1.", {S::SelCh, 1, 0}},
        {"boards.1.post_trigger.x.y", {S::PostTrigger, 1, 0}},
        {"run_number.5", {S::RunNumber, 0, 0}},
        // Indices by the atoi rule, used unsigned.
        {"selbrd.2", {S::SelBrd, 2, 0}},
        {"selch.x", {S::SelCh, 0, 0}},
        {"boards.3abc.post_trigger", {S::PostTrigger, 3, 0}},
        {"boards.-1.post_trigger", {S::PostTrigger, 0xFFFFFFFF, 0}},
        {"boards.4294967296.post_trigger", {S::PostTrigger, 0x7FFFFFFF, 0}},
        {"singleshot.-2147483649", {S::SingleShot, 0x80000000, 0}},
    };
    for (const Case& c : cases) {
        const std::optional<SettingPath> p = ParseSettingPath(c.path);
        // Must stop the test on an empty result, since the next line dereferences it.
        ASSERT_TRUE(p) << c.path;
        EXPECT_EQ(*p, c.expected) << c.path;
    }
}

TEST(SettingPaths, PathsOfNoSettingOrMissingComponentsNameNothing)
{
    // Matching is exact in case and length, and a required index or component can't be left out.
    // "." and ".." hold only empty components, so they count as the empty path.
    for (const char* path : {"", ".", "..", "boards", "boards.1", "boards.1.control", "boards.1.dac",
             "boards.1.control.Buffer", "boards.1.control.bufferx", "boards.1.Post_trigger", "boards.1.adc.A",
             "Run_number", "run_numbe", "RUN_NUMBER", "selbrd", "selch", "seltrgch", "singleshot", "board.1.post_trigger",
             "Boards.1.post_trigger", "one_plot_", " one_plot", "help"}) {
        // The quotes make an empty path or a leading space visible in the failure message.
        EXPECT_FALSE(ParseSettingPath(path)) << '"' << path << '"';
    }
    EXPECT_FALSE(ParseSettingPath(nullptr));
}

// Reading stops at the first character that doesn't fit, so "0x30" gives 0 and "1e3" gives 1.
// Values past either end of int stick at that end instead of wrapping: "4294967296" gives
// 2147483647, not 0.
TEST(SettingPaths, NumbersReadAsAtoiWithTheIntRangeSaturated)
{
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"12", 12}, {"12abc", 12}, {"abc", 0}, {"", 0}, {" -7", -7}, {"+3", 3}, {"0x30", 0}, {"1e3", 1},
        {"2147483647", 2147483647}, {"2147483648", 2147483647}, {"4294967296", 2147483647},
        {"-2147483649", std::numeric_limits<int>::min()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadSettingNumber(c.text), c.value) << c.text;
    EXPECT_EQ(ReadSettingNumber(nullptr), 0);
}

TEST(SettingPaths, RealsFlagsAndTestPulseCodes)
{
    struct Real {
        const char* text;
        double value;
    } reals[] = {
        {"112", 112}, {"0.5", 0.5}, {"-3.25", -3.25}, {"1e2", 100}, {"12abc", 12}, {"abc", 0}, {"", 0},
        {"nan", 0}, {"inf", 0}, {"0x10", 0}, {" 7", 7},
    };
    // Exact comparison works because every expected value is representable in a double. The words
    // "nan" and "inf" must read as 0.
    for (const Real& r : reals)
        EXPECT_EQ(ReadSettingReal(r.text), r.value) << r.text;
    // An overflowing number, unlike the word "inf", does come out infinite, so the conversions
    // tested below have to refuse infinity themselves.
    EXPECT_TRUE(std::isinf(ReadSettingReal("1e999")));

    // Only the exact lower-case word is true; even "1" and "true " with a trailing space are
    // false.
    EXPECT_TRUE(ReadSettingFlag("true"));
    for (const char* text : {"TRUE", "True", "true ", " true", "1", "yes", "", "truex"})
        EXPECT_FALSE(ReadSettingFlag(text)) << '"' << text << '"';
    EXPECT_FALSE(ReadSettingFlag(nullptr));

    // Hexadecimal needs a lower-case "0x": "0X50030" is read as decimal and stops at the X, giving
    // 0. Too large a code saturates at 0xFFFFFFFF.
    struct Code {
        const char* text;
        uint32_t code;
    } codes[] = {
        {"0x60030", 0x60030}, {"0X50030", 0}, {"196617", 0x30009}, {"0x30009", 0x30009}, {"abc", 0},
        {"0x1FFFFFFFF", 0xFFFFFFFF}, {"\xff\xfe", 0}, {"12\xff", 12},
    };
    for (const Code& c : codes)
        EXPECT_EQ(ReadTestPulseCode(c.text), c.code) << c.text;
}

// The register value is the input times 16, truncated toward zero, and must then fit 0 to 65535.
// So 4095.99 gives 65535.84 and passes as 65535, while 4096 gives 65536 and is refused, not
// clamped. No value (nullopt) is distinct from a valid 0.
TEST(SettingPaths, DacRegisterValuesWithinSixteenBits)
{
    struct Case {
        double value;
        std::optional<uint32_t> raw;
    } cases[] = {
        {112, 1792},
        {1792, 28672},
        {0, 0},
        {-0.01, 0}, // -0.16 truncates to 0
        {0.0624, 0},
        {0.0625, 1},
        {4095.9375, 65535},
        {4095.99, 65535},
        {4096, std::nullopt},
        {-0.0625, std::nullopt},
        {-1, std::nullopt},
        {1e300, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {-std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DacRegisterOf(c.value), c.raw) << c.value;
}

// The rate is clamped to 1 to 50 before the period is taken as 1000 / rate, truncated: 200 becomes
// 50 and 20 ms, 7.5 gives 133.3 and so 133 ms. The lower clamp also keeps 0 from dividing.
TEST(SettingPaths, SoftTriggerRateIsClampedAndItsPeriodTruncated)
{
    struct Case {
        double value;
        double rate;
        uint32_t periodMs;
    } cases[] = {
        {0.5, 1.0, 1000}, {200, 50.0, 20}, {50, 50.0, 20}, {1, 1.0, 1000}, {-5, 1.0, 1000},
        {3, 3.0, 333}, {7.5, 7.5, 133}, {0, 1.0, 1000}, {1e300, 50.0, 20},
    };
    for (const Case& c : cases) {
        const std::optional<SoftTrigger> t = SoftTriggerOf(c.value);
        ASSERT_TRUE(t) << c.value;
        EXPECT_EQ(t->rate, c.rate) << c.value;
        EXPECT_EQ(t->periodMs, c.periodMs) << c.value;
    }
    // Non-finite rates are refused rather than clamped, though a finite 1e300 is clamped to 50.
    EXPECT_FALSE(SoftTriggerOf(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(SoftTriggerOf(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(SoftTriggerOf(-std::numeric_limits<double>::infinity()));
}

} // namespace
