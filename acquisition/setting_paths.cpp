/*
 * Turns dotted setting paths and their text values into typed ones. ParseSettingPath splits the
 * path and picks a branch by its first component: "boards" goes to BoardSetting, anything else is
 * looked up in the two name tables, and an unknown name gives nullopt. The remaining functions
 * each convert one value and keep no state. Indexes are passed on without a range check, so
 * whoever uses a SettingPath must check them.
 */
#include "acquisition/setting_paths.h"

#include "acquisition/config_entries.h"
#include "core/json.h"
#include "core/leading_integer.h"
#include "core/text_utils.h"
#include "core/utf_convert.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Named {
    const char* name;
    Setting setting;
};

// Settings named by one component.
constexpr Named kPlain[] = {
    {"run_number", Setting::RunNumber},
    {"soft_rate", Setting::SoftRate},
    {"stop_live", Setting::StopLive},
    {"seldata", Setting::SelData},
    {"write_file", Setting::WriteFile},
    {"trigger_mode", Setting::TriggerMode},
    {"fft_average", Setting::FftAverage},
    {"num_fft", Setting::NumFft},
    {"seltrgbrd", Setting::SelTrgBrd},
    {"delaytrg", Setting::DelayTrg},
    {"leveltrg", Setting::LevelTrg},
    {"selchtrg", Setting::SelChTrg},
    {"seltrgmode", Setting::SelTrgMode},
    {"falledge", Setting::FallEdge},
    {"one_plot", Setting::OnePlot},
};

// Settings named by a component and a number.
constexpr Named kIndexed[] = {
    {"singleshot", Setting::SingleShot},
    {"selbrd", Setting::SelBrd},
    {"selch", Setting::SelCh},
    {"seltrgch", Setting::SelTrgCh},
};

// The position is the field number: "boards.2.dac.B" gives index 2, field 1.
constexpr const char* kDacNames[] = {"A", "B", "C", "D"};

// A negative number wraps to a huge index, -1 becoming 4294967295, so one upper-bound check covers
// both ends.
uint32_t IndexOf(const std::string& component)
{
    return uint32_t(ReadSettingNumber(component.c_str()));
}

std::optional<SettingPath> BoardSetting(const std::vector<std::string>& c)
{
    if (c.size() < 3)
        return std::nullopt;
    SettingPath p;
    p.index = IndexOf(c[1]);
    const std::string& name = c[2];
    if (name == "post_trigger") {
        p.setting = Setting::PostTrigger;
        return p;
    }
    if (name == "test_pulse") {
        p.setting = Setting::TestPulse;
        return p;
    }
    // The settings above need three components; those below also need a fourth, which names the
    // flag or the DAC.
    if (c.size() < 4)
        return std::nullopt;
    if (name == "control") {
        if (c[3] == "buffer") {
            p.setting = Setting::ControlBuffer;
            return p;
        }
        for (const ControlFlag& f : kControlFlags)
            if (c[3] == f.name) {
                p.setting = Setting::ControlFlag;
                p.field = f.bit;
                return p;
            }
        return std::nullopt;
    }
    if (name == "dac") {
        p.setting = Setting::Dac;
        // Unlike an unknown control flag, an unknown DAC name still yields a path, marked kNoDac;
        // callers must test for it before using field.
        p.field = SettingPath::kNoDac;
        for (uint32_t k = 0; k < 4; ++k)
            if (c[3] == kDacNames[k])
                p.field = k;
        return p;
    }
    return std::nullopt;
}

} // namespace

std::optional<SettingPath> ParseSettingPath(const char* path)
{
    const std::vector<std::string> c = Split(path, '.', true);
    if (c.empty())
        return std::nullopt;
    if (c[0] == "boards")
        return BoardSetting(c);
    // Only the first component is compared; further ones are ignored.
    for (const Named& n : kPlain)
        if (c[0] == n.name)
            return SettingPath{n.setting, 0, 0};
    for (const Named& n : kIndexed)
        if (c[0] == n.name) {
            // The number is required here: "selch.3" gives index 3, "selch" alone is refused.
            if (c.size() < 2)
                return std::nullopt;
            return SettingPath{n.setting, IndexOf(c[1]), 0};
        }
    return std::nullopt;
}

int ReadSettingNumber(const char* value)
{
    return AtoiSaturated(value ? value : "");
}

double ReadSettingReal(const char* value)
{
    return StrToDouble(value ? value : "");
}

bool ReadSettingFlag(const char* value)
{
    // Exact match: "True", "1" and null all read as false.
    return value && std::strcmp(value, "true") == 0;
}

uint32_t ReadTestPulseCode(const char* value)
{
    // Only the digits count, so text that is not UTF-8 need not be refused.
    return uint32_t(ParseNumberW(Utf8ToWideLossy(value ? value : "").c_str()));
}

std::optional<uint32_t> DacRegisterOf(double value)
{
    // The register counts sixteenths, with the rest cut off: 10.03 gives 160.48, so 160.
    const double raw = std::trunc(value * 16.0);
    // Tested before the cast, which is undefined for a double outside the target's range. 4095.99
    // still fits as 65535; 4096 is refused.
    if (!std::isfinite(raw) || raw < 0 || raw > 65535)
        return std::nullopt;
    return uint32_t(raw);
}

std::optional<SoftTrigger> SoftTriggerOf(double rate)
{
    // Needed before the clamp, since fmax drops a NaN and would turn it into a rate of 1.
    if (!std::isfinite(rate))
        return std::nullopt;
    SoftTrigger t;
    // Clamping first keeps the divisor from being 0 and the period within 20 to 1000 ms. The
    // period is cut to whole milliseconds while rate stays as clamped: 30 gives 33 ms.
    t.rate = std::fmin(std::fmax(rate, 1.0), 50.0);
    t.periodMs = uint32_t(1000.0 / t.rate);
    return t;
}
