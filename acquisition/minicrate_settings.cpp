// COrvaneMinicrate::Set: every setting changed while the engine runs, by
// its dotted path, and the parameter list of the Set command.
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "acquisition/board_settings.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/string_format.h"
#include "platform/caen_comm.h"
#include "platform/clock.h"

#include <cstring>

namespace {

// The relay needs the internal pulse switched on this long before one of
// the odd or even channels is selected.
constexpr uint32_t kRelaySettleMs = 100;

constexpr const char* kInvalidValue = "Invalid value";

std::string NoBoardIn(uint32_t slot)
{
    return StringFormat("No board in slot %u", slot);
}

// Bounds are inclusive and tested on the unsigned value, so a negative
// number is out of range.
bool Within(int value, uint32_t low, uint32_t high)
{
    return uint32_t(value) >= low && uint32_t(value) <= high;
}

struct ParamHint {
    const char* path;
    const char* hint;
};
constexpr ParamHint kParamHints[] = {
    {"write_file", "<bool> , true/false"},
    {"run_number", "<number>"},
    {"trigger_mode", "<number>, 0=external, 1=software "},
    {"selbrd.0", "<number>"},
    {"selbrd.1", "<number>"},
    {"selch.0", "<number>"},
    {"selch.1", "<number>"},
    {"boards.<0/8>.control.buffer", "<number> , 0=4096 1=2048 ....."},
    {"boards.<0/8>.control.force_run", "<bool>"},
    {"boards.<0/8>.control.inibit_trigger", "<bool>"},
    {"boards.<0/8>.control.test_pattern", "<bool>"},
    {"boards.<0/8>.control.tt_link_prop_en", "<bool>"},
    {"boards.<0/8>.post_trigger", "<number>"},
    {"boards.<0/8>.dac.A", "<number>"},
    {"boards.<0/8>.dac.B", "<number>"},
    {"boards.<0/8>.dac.C", "<number>"},
    {"boards.<0/8>.dac.D", "<number>"},
    {"boards.<0/8>.test_pulse", "<number>"},
    {"singleshot.<0/8>", "<number>"},
};

} // namespace

const std::string& COrvaneMinicrate::SetParamList()
{
    static const std::string text = [] {
        std::string t = "\nParameter of Set command:\n";
        for (const ParamHint& p : kParamHints)
            t += StringFormat("%-40s%s\n", p.path, p.hint);
        return t;
    }();
    return text;
}

bool COrvaneMinicrate::Set(const char* path, const char* value)
{
    std::string reason;
    return Set(path, value, reason);
}

bool COrvaneMinicrate::Set(const char* path, const char* value, std::string& reason)
{
    std::lock_guard hold(hwlock);
    const bool done = ApplySetting(path ? path : "", value ? value : "");
    reason = status;
    return done;
}

std::string COrvaneMinicrate::StatusMessage()
{
    std::lock_guard hold(hwlock);
    return status;
}

void COrvaneMinicrate::SettingWait(uint32_t ms)
{
    if (setwait)
        setwait(ms);
    else
        Sleep(ms);
}

bool COrvaneMinicrate::WriteSetting(const BOARDINFO& board, uint32_t address, uint32_t value)
{
    const int rc = CAENComm_Write32(board.handle, address, value);
    if (rc == kCommSuccess)
        return true;
    status = StringFormat("Hardware ERROR %d", rc);
    return false;
}

bool COrvaneMinicrate::SettingsOpen()
{
    if (!DaqThreadRunning()) {
        status = "Hadware Daq not working";
        return false;
    }
    if (const std::optional<uint32_t> slot = BoardInError()) {
        status = StringFormat("Hadware ERROR board %u", *slot);
        return false;
    }
    return true;
}

bool COrvaneMinicrate::CanStartRun(std::string& reason)
{
    {
        std::lock_guard hold(hwlock);
        bool open = SettingsOpen();
        if (open && !boards.count(0)) {
            status = NoBoardIn(0);
            open = false;
        }
        reason = status;
        if (!open)
            return false;
    }
    // A new run's files would wait behind it: the run would have none.
    if (const std::optional<std::string> file = RunFileStillWritten()) {
        std::lock_guard hold(hwlock);
        status = "Run file " + *file + " is still being written";
        reason = status;
        return false;
    }
    return true;
}

std::optional<uint32_t> COrvaneMinicrate::BoardInError()
{
    std::lock_guard hold(hwlock);
    for (const auto& [slot, board] : boards)
        if (board.error)
            return slot;
    return std::nullopt;
}

bool COrvaneMinicrate::ApplySetting(const char* path, const char* value)
{
    if (!SettingsOpen())
        return false;
    const std::optional<SettingPath> p = ParseSettingPath(path);
    if (!p)
        return false;
    const uint32_t i = p->index;

    auto refuseRunning = [this] {
        if (!running)
            return false;
        status = "Daq is Running";
        return true;
    };
    // A number within bounds, or "Invalid value".
    auto bounded = [&](uint32_t low, uint32_t high, int& out) {
        out = ReadSettingNumber(value);
        if (Within(out, low, high))
            return true;
        status = kInvalidValue;
        return false;
    };
    int n = 0;

    switch (p->setting) {
    case Setting::ControlBuffer:
    case Setting::ControlFlag:
    case Setting::PostTrigger:
    case Setting::Dac:
    case Setting::TestPulse:
    case Setting::SingleShot:
        return SetBoard(*p, value);
    case Setting::RunNumber:
        return SetRunNumber(value);
    case Setting::SoftRate: {
        const std::optional<SoftTrigger> t = SoftTriggerOf(ReadSettingReal(value));
        if (!t) {
            status = kInvalidValue;
            return false;
        }
        soft_rate = t->rate;
        trigger_period = t->periodMs;
        return true;
    }
    case Setting::StopLive: {
        const bool on = ReadSettingFlag(value);
        if (on && !stop_live)
            FreezeWaves();
        stop_live = on;
        return true;
    }
    case Setting::SelData:
        n = ReadSettingNumber(value);
        if (!Within(n, 0, 1)) {
            status = "Invalid Value";
            return false;
        }
        seldata = n;
        return true;
    case Setting::WriteFile:
        if (refuseRunning())
            return false;
        write_file = ReadSettingFlag(value);
        return true;
    case Setting::TriggerMode:
        if (refuseRunning())
            return false;
        trigger_mode = ReadSettingNumber(value);
        return true;
    case Setting::SelBrd:
    case Setting::SelCh: {
        const bool board = p->setting == Setting::SelBrd;
        if (!bounded(0, board ? kSlots - 1 : kChannels - 1, n) || i > 1) {
            status = kInvalidValue;
            return false;
        }
        // The analysis tasks of a turn take the selection at their start:
        // with every task of this turn ended (none starts while the lock
        // is held) the next turn is the first to see the change, and no
        // trace of the old selection enters the emptied accumulator.
        WaitBoardTasks();
        (board ? selbrd : selch)[i] = n;
        accum[i].Clear();
        return true;
    }
    case Setting::FftAverage:
        fft_average = ReadSettingFlag(value);
        accum[0].SetDepth(uint64_t(num_fft.load()));
        accum[1].SetDepth(uint64_t(num_fft.load()));
        return true;
    case Setting::NumFft:
        if (!bounded(1, 32, n))
            return false;
        num_fft = n;
        accum[0].SetDepth(uint64_t(n));
        accum[1].SetDepth(uint64_t(n));
        return true;
    // The trigger model's settings change between turns, as the trace
    // selection does: the task that runs the model reads some of them
    // again to draw its view, which must show one event with one setting.
    case Setting::SelTrgBrd:
        if (!bounded(0, kSlots - 1, n))
            return false;
        WaitBoardTasks();
        trigger.seltrgbrd = uint32_t(n);
        return true;
    case Setting::SelTrgCh:
        if (!bounded(0, kChannels - 1, n) || i > 1) {
            status = kInvalidValue;
            return false;
        }
        WaitBoardTasks();
        trigger.seltrgch[i] = uint32_t(n);
        return true;
    case Setting::DelayTrg:
        if (!bounded(0, 5, n))
            return false;
        WaitBoardTasks();
        trigger.delaytrg = n;
        return true;
    case Setting::LevelTrg:
        if (!bounded(0, 2047, n))
            return false;
        WaitBoardTasks();
        trigger.leveltrg = n;
        return true;
    case Setting::SelChTrg:
        if (!bounded(0, 1, n))
            return false;
        WaitBoardTasks();
        trigger.selchtrg = uint32_t(n);
        return true;
    case Setting::SelTrgMode:
        if (!bounded(0, 1, n))
            return false;
        WaitBoardTasks();
        trigger.seltrgmode = n;
        return true;
    case Setting::FallEdge:
        WaitBoardTasks();
        trigger.falledge = ReadSettingFlag(value);
        return true;
    case Setting::OnePlot:
        one_plot = ReadSettingFlag(value);
        return true;
    }
    return false;
}

bool COrvaneMinicrate::SetBoard(const SettingPath& p, const char* value)
{
    const bool control = p.setting == Setting::ControlBuffer || p.setting == Setting::ControlFlag;
    if (control && running) {
        status = "Daq is Running";
        return false;
    }
    // Found without creating: a slot without a board gets no entry.
    const auto it = boards.find(p.index);
    if (it == boards.end()) {
        status = NoBoardIn(p.index);
        return false;
    }
    const uint32_t slot = it->first;
    BOARDINFO& board = it->second;

    switch (p.setting) {
    case Setting::ControlBuffer: {
        const uint32_t code = uint32_t(ReadSettingNumber(value)) & CONTROL_BUFFER_MASK;
        // The readout sizes its transfer and the FFT its points from the
        // code: 16 samples per channel is the shortest either takes.
        if (code > kMaxConfigBufferCode) {
            status = kInvalidValue;
            return false;
        }
        board.control = (board.control & ~CONTROL_BUFFER_MASK) | code;
        return WriteSetting(board, A_ControlReg, board.control);
    }
    case Setting::ControlFlag:
        board.control = ReadSettingFlag(value) ? board.control | p.field : board.control & ~p.field;
        return WriteSetting(board, A_ControlReg, board.control);
    case Setting::PostTrigger:
        board.posttrigger = uint32_t(ReadSettingNumber(value));
        return WriteSetting(board, A_PostTrigger, board.posttrigger);
    case Setting::Dac: {
        status = "Hardware ERROR";
        if (p.field == SettingPath::kNoDac)
            return false;
        const std::optional<uint32_t> raw = DacRegisterOf(ReadSettingReal(value));
        if (!raw) {
            status = kInvalidValue;
            return false;
        }
        board.dac[p.field] = *raw;
        if (CAENComm_Write32(board.handle, write_dac, WriteDacWord(p.field, *raw)) != kCommSuccess)
            return false;
        board.dac[p.field] = *raw & 0xFFFF;
        return true;
    }
    case Setting::TestPulse: {
        const uint32_t code = ReadTestPulseCode(value);
        board.testpulse = code;
        LogPrintf(L"test_pulse[%d]=%08X\t%08X\n", slot, code, board.handle);
        if (code == TESTPULSE_INTERNAL_ODD || code == TESTPULSE_INTERNAL_EVEN) {
            if (!WriteSetting(board, A_RELE, TESTPULSE_INTERNAL))
                return false;
            SettingWait(kRelaySettleMs);
        }
        return WriteSetting(board, A_RELE, code);
    }
    case Setting::SingleShot: {
        const uint32_t word = uint32_t(ReadSettingNumber(value));
        if (!WriteSetting(board, A_Signals, word))
            return false;
        // Arming or releasing the board: what it holds now is read back.
        if (word & 3)
            ReadBoardRegs(slot);
        return true;
    }
    default:
        return false;
    }
}

bool COrvaneMinicrate::SetRunNumber(const char* value)
{
    if (running) {
        status = "Daq is Running";
        return false;
    }
    const int number = ReadSettingNumber(value);
    std::vector<std::wstring> names;
    if (!ListDataFolder(names))
        return false;
    CRegexW used(WStringFormat(L"Run%06u_[0-9]+", number).c_str());
    for (const std::wstring& name : names)
        if (used.Search(name.c_str())) {
            status = StringFormat("Run number %u already exist", number);
            return false;
        }
    if (number < 0 || number > int(kMaxRunNumber)) {
        status = StringFormat("Run number %d invalid value", number);
        return false;
    }
    run_number = uint32_t(number);
    return true;
}

void COrvaneMinicrate::FreezeWaves()
{
    // The waves of whole events: no task writes a wave while the copy is
    // taken, and none starts while the hardware lock is held.
    WaitBoardTasks();
    for (uint32_t s = 0; s < kSlots; ++s) {
        _HISTOGDATA& block = histog[s];
        std::memcpy(block.frozenwave, block.wave, sizeof(block.wave));
        block.frozencount = SamplesPerChannel(records[s].flags & RECORD_CODE_MASK);
    }
}
