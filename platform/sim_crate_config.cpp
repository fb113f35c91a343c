/*
 * Turns a text such as "1:0:0=0,1:0:1=2;rate=50;tempfail=2" into a crate configuration. Board
 * entries stand before the first semicolon and options after it. The boards are read first because
 * a fault option is stored in the boards already parsed for its slot. Parsing stops at the first
 * mistake with a message in error, and the caller's configuration is replaced only when the whole
 * text was accepted.
 */
#include "platform/sim_crate_config.h"

#include "platform/caen_comm.h"

#include <charconv>
#include <cmath>

namespace {

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Empty parts are kept, so the result has at least one element and parts[0] can be read unchecked.
// The parts are views into s, whose characters must outlive them.
std::vector<std::string_view> SplitOn(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = s.find(sep, start);
        parts.push_back(Trim(s.substr(start, p == std::string_view::npos ? s.npos : p - start)));
        if (p == std::string_view::npos)
            return parts;
        start = p + 1;
    }
}

// A decimal number, or a hexadecimal one after "0x".
bool ParseUnsigned(std::string_view s, uint64_t max, uint64_t& value)
{
    // A lone "0x" stays decimal and fails at the x. from_chars takes no sign or leading space for
    // an unsigned value and reports overflow; the end check refuses trailing characters, as in
    // "12a". A leading zero does not mean octal: "010" is ten. value may be changed even when the
    // result is false.
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    if (s.empty())
        return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    return ec == std::errc() && end == s.data() + s.size() && value <= max;
}

bool ParseU32(std::string_view s, uint32_t max, uint32_t& value)
{
    // The limit is checked in 64 bits before narrowing, so 4294967296 is refused instead of
    // becoming 0.
    uint64_t v = 0;
    if (!ParseUnsigned(s, max, v))
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool ParseBoard(std::string_view entry, SimBoardSpec& board, std::string& error)
{
    auto fail = [&](const char* reason) {
        error = "board entry \"" + std::string(entry) + "\"" + reason;
        return false;
    };
    const size_t eq = entry.find('=');
    // "1:0:2=5" means link type 1, argument 0, node 2, slot 5. Without an equals sign the whole
    // entry is split here and then refused by the next check.
    const std::vector<std::string_view> pos = SplitOn(entry.substr(0, eq), ':');
    if (eq == std::string_view::npos || pos.size() != 3)
        return fail(" is not type:arg:node=slot");
    SimBoardId& id = board.id;
    if (!ParseU32(pos[0], UINT32_MAX, id.linkType)
        || (id.linkType != kLinkOpticalA3818 && id.linkType != kLinkUsbA4818))
        return fail(": link type must be 1 or 5");
    if (!ParseU32(pos[1], UINT32_MAX, id.linkArg))
        return fail(": bad link argument");
    if (!ParseU32(pos[2], 7, id.node))
        return fail(": node must be 0 to 7");
    if (!ParseU32(Trim(entry.substr(eq + 1)), 15, board.slot))
        return fail(": slot must be 0 to 15");
    return true;
}

// One fault option for the boards of a slot: the slot and up to two numbers.
struct FaultArgs {
    uint32_t slot = 0;
    std::vector<uint32_t> numbers;
};

// The count of numbers is part of each condition, so a known key with the wrong count ends in the
// final false like an unknown one. writefail and readfail add to a list and can be given
// repeatedly. writefail with only an address leaves the value unset.
bool ApplyFault(std::string_view key, const FaultArgs& a, SimFaults& f)
{
    const auto& n = a.numbers;
    auto none = [&] { return n.empty(); };
    auto one = [&] { return n.size() == 1; };
    if (key == "openfail" && none())
        f.openError = kCommDeviceNotFound;
    else if (key == "statusfail" && none())
        f.statusError = kCommBusError;
    else if (key == "tempfail" && none())
        f.temperatureError = kCommBusError;
    else if (key == "blockfail" && none())
        f.blockError = kCommLinkError;
    else if (key == "badtrailer" && none())
        f.badTrailer = true;
    else if (key == "shortread" && one())
        f.blockShort = n[0];
    else if (key == "longread" && one())
        f.blockLong = n[0];
    else if (key == "writefail" && (one() || n.size() == 2))
        f.writeFaults.push_back({n[0], n.size() == 2 ? std::optional<uint32_t>(n[1]) : std::nullopt,
            kCommBusError});
    else if (key == "readfail" && one())
        f.readFaults.push_back({n[0], kCommBusError});
    else if (key == "slot" && one() && n[0] <= 0xF)
        f.slotOverride = n[0];
    else if (key == "norun" && none())
        f.runNeverSet = true;
    else if (key == "runstuck" && none())
        f.runStuck = true;
    else if (key == "readystuck" && none())
        f.readyStuck = true;
    else if (key == "readylag" && one())
        f.readyLagMs = n[0];
    else if (key == "fwrev" && one())
        f.firmwareRevision = n[0];
    else if (key == "temp" && one())
        f.temperature = n[0];
    else if (key.starts_with("flash"))
        return ApplySimFlashOption(key, n, f.flash);
    else
        return false;
    return true;
}

bool ParseRate(std::string_view value, double& out)
{
    double hz = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), hz);
    // from_chars also reads "inf" and "nan", hence the isfinite test. Exponents are accepted:
    // "1e3" is 1000 Hz. out changes only on success.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || !std::isfinite(hz) || hz < 0
        || hz > SimCrateConfig::kMaxTriggerRate)
        return false;
    out = hz;
    return true;
}

bool ParseOption(std::string_view option, SimCrateConfig& config, std::string& error)
{
    const size_t eq = option.find('=');
    const std::string_view key = Trim(option.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? "" : Trim(option.substr(eq + 1));
    const std::string what = "option \"" + std::string(option) + "\"";
    if (eq == std::string_view::npos) {
        error = what + " is not key=value";
        return false;
    }
    if (key == "rate") {
        if (!ParseRate(value, config.triggerRate)) {
            error = what + ": rate must be 0 to 100000 Hz";
            return false;
        }
        return true;
    }
    if (key == "warmup") {
        const std::vector<std::string_view> parts = SplitOn(value, ':');
        if (parts.size() != 2 || !ParseRate(parts[0], config.warmupRate)
            || !ParseU32(parts[1], UINT32_MAX, config.warmupMs)) {
            error = what + ": warmup must be HZ:MS, 0 to 100000 Hz";
            return false;
        }
        return true;
    }
    if (key == "repeat") {
        if (value != "0" && value != "1") {
            error = what + ": repeat must be 0 or 1";
            return false;
        }
        config.repeatSamples = value == "1";
        return true;
    }
    if (key == "seed") {
        if (!ParseUnsigned(value, UINT64_MAX, config.seed)) {
            error = what + ": bad seed";
            return false;
        }
        return true;
    }
    // Any other key is taken as a fault option: a slot, then up to two numbers.
    // "writefail=2:0x1020:5" gives slot 2 and the numbers 0x1020 and 5.
    FaultArgs args;
    const std::vector<std::string_view> parts = SplitOn(value, ':');
    if (parts.size() > 3 || !ParseU32(parts[0], 15, args.slot)) {
        error = what + ": bad slot or arguments";
        return false;
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        uint32_t v = 0;
        if (!ParseU32(parts[i], UINT32_MAX, v)) {
            error = what + ": bad number \"" + std::string(parts[i]) + "\"";
            return false;
        }
        args.numbers.push_back(v);
    }
    bool matched = false;
    // Slots need not be unique, so the fault goes to every board in the slot. The key is checked
    // only against a matching board; an unknown key for an empty slot is reported as a missing
    // board.
    for (SimBoardSpec& b : config.boards) {
        if (b.slot != args.slot)
            continue;
        if (!ApplyFault(key, args, b.faults)) {
            error = what + ": unknown option or wrong arguments";
            return false;
        }
        matched = true;
    }
    if (!matched) {
        error = what + ": no board in slot " + std::to_string(args.slot);
        return false;
    }
    return true;
}

} // namespace

SimCrateConfig DefaultSimCrateConfig()
{
    // Three boards on one optical link, with nodes and slots both 0 to 2, so the board at node 0
    // is the one whose signals can reach the crate.
    SimCrateConfig config;
    for (uint32_t n = 0; n < 3; ++n)
        config.boards.push_back({SimBoardId{kLinkOpticalA3818, 0, n}, n, {}});
    return config;
}

bool ParseSimCrateConfig(std::string_view text, SimCrateConfig& config, std::string& error)
{
    const size_t semi = text.find(';');
    const std::string_view entries = Trim(text.substr(0, semi));
    SimCrateConfig parsed;
    // With no board entries the default boards are used, so ";rate=10" sets only their trigger
    // rate.
    if (entries.empty()) {
        parsed = DefaultSimCrateConfig();
    } else {
        for (std::string_view entry : SplitOn(entries, ',')) {
            SimBoardSpec board;
            if (!ParseBoard(entry, board, error))
                return false;
            // Compares the parsed numbers, so node "1" and node "0x1" count as the same position.
            for (const SimBoardSpec& other : parsed.boards)
                if (other.id == board.id) {
                    error = "board entry \"" + std::string(entry) + "\": position given twice";
                    return false;
                }
            parsed.boards.push_back(board);
        }
    }
    if (semi != std::string_view::npos)
        for (std::string_view option : SplitOn(text.substr(semi + 1), ';')) {
            // Allows a trailing or doubled semicolon. An empty board entry, as after a trailing
            // comma, is an error instead.
            if (option.empty())
                continue;
            if (!ParseOption(option, parsed, error))
                return false;
        }
    config = std::move(parsed);
    return true;
}
