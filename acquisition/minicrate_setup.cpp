// COrvaneMinicrate: construction, Init (links, discovery, configuration
// defaults, programming, records, run number), the control and test-pulse
// codes, the next run number and Close.
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "acquisition/board_settings.h"
#include "acquisition/config_entries.h"
#include "acquisition/series_lock.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/text_utils.h"
#include "core/utf_convert.h"
#include "platform/caen_comm.h"
#include "platform/clock.h"

#include <exception>
#include <filesystem>
#include <set>
#include <utility>

namespace {

// In configuration units, which DacRegisterValue multiplies by 16: 1792 becomes register value
// 28672 (0x7000) and 2048 becomes 32768 (0x8000).
constexpr uint32_t kDacDefaults[4] = {1792, 1792, 2048, 2048};
// In samples per channel, as the configuration states it; GetControlReg turns it into the buffer
// code for the register.
constexpr uint32_t kDefaultSamples = 4096;
constexpr uint32_t kCloseWaitMs = 100;

// Fills in only what is missing, so a value already in the configuration stays. v refers to the
// entry in the document itself, so the default becomes part of the configuration.
template <class T>
void Default(CJson& parent, const char* name, const T& value, const std::string& path)
{
    CJson& v = EnsureKind(parent.GetAt(name), EntryKind::Scalar, path + "." + name);
    if (IsMissing(v))
        v = value;
}

// Runs before ProgramBoard reads the board's entry, so that a board absent from the configuration
// is programmed with these defaults and also appears in the document with them.
void WriteBoardDefaults(CJson& config, uint32_t slot)
{
    const std::string path = BoardPath(slot);
    CJson& board = BoardEntry(config, slot);
    CJson& control = ControlEntry(config, slot);
    Default(control, "buffer", kDefaultSamples, path + ".control");
    for (const ControlFlag& f : kControlFlags)
        Default(control, f.name, false, path + ".control");
    Default(board, "post_trigger", 0, path);
    Default(board, "test_pulse", "disabled", path);
    CJson& dac = EnsureKind(board.GetAt("dac"), EntryKind::Array, path + ".dac");
    for (int k = 0; k < 4; ++k) {
        CJson& v = EnsureKind(dac.GetAt(k), EntryKind::Scalar, path + ".dac." + std::to_string(k));
        if (IsMissing(v))
            v = kDacDefaults[k];
    }
}

// A DAC in configuration units as its 16-bit register value: times 16,
// truncated through CJson's integer rule (NaN gives 0, out of range
// saturates), so no double outside the integer range is ever cast.
uint32_t DacRegisterValue(const CJson& value)
{
    CJson scaled;
    scaled = double(value) * 16.0;
    // Only the low 16 bits are kept: 4095.9 gives 65534, while 4096 gives 65536, whose low 16 bits
    // are 0.
    return uint32_t(int64_t(scaled)) & 0xFFFF;
}

struct LinkType {
    const char* name;
    uint32_t type;
};
// The names are compared exactly, case included. Init uses type 0 for "no name matched", so an
// entry added here needs a type other than 0.
constexpr LinkType kLinkTypes[] = {{"PCI", kLinkOpticalA3818}, {"USB", kLinkUsbA4818}};

} // namespace

// Records, analysis blocks and FFT engines are made for each slot, whether or not a board is found
// there, so a slot number below kSlots indexes them directly. The average and RMS series depend on
// the boards found and are made in ProgramBoard instead.
COrvaneMinicrate::COrvaneMinicrate()
    : records(kSlots)
    , histog(kSlots)
    , fft(kSlots)
    , plotlock(MakeAcquisitionSeriesLock())
{
    for (CFft_int& f : fft)
        f.Init(12, kSampleRate, kFullScale);
    for (auto& worker : m_boardWorkers)
        worker = std::make_unique<WorkerThread>(kWorkerSpin);
    for (int t = 0; t < 2; ++t) {
        histogplot[t] = MakeSeries();
        fftplot[t] = MakeSeries();
        maxplot[t] = MakeSeries();
        waveplot[t] = MakeSeries();
    }
    rmsallplot = MakeSeries();
}

// The acquisition thread works on this object, so Close has to see it finished before the members
// are destroyed.
COrvaneMinicrate::~COrvaneMinicrate()
{
    Close();
}

// The series share plotlock, so a refresh that holds it once can change several of them as one
// step. plotlock must be set before the first call; the constructor does so in its initializer
// list.
std::shared_ptr<libimg::dataplot> COrvaneMinicrate::MakeSeries() const
{
    auto series = std::make_shared<libimg::dataplot>();
    series->lock = plotlock;
    return series;
}

// Returns true only with at least one board found and the acquisition thread started. A board that
// fails to be programmed does not make it fail: the board is marked in error and Set then refuses
// changes. After a false return, boards already opened stay in the map until Close.
bool COrvaneMinicrate::Init(CJson& doc)
{
    try {
        // Ends the thread and closes the handles of an earlier Init, so that Init can be called
        // again with another configuration.
        Close();
        config = &doc;
        const CJson& links = std::as_const(doc).GetAt("links");
        if (links.type == CJson::JSON_ARRAY) {
            // The key is type and argument together: argument 0 on PCI and argument 0 on USB are
            // two different links.
            std::set<std::pair<uint32_t, uint32_t>> opened;
            int index = -1;
            for (const CJson& link : links.children) {
                // Counted before any continue, so that the path in a message names the entry's
                // true position even after skipped ones.
                ++index;
                const std::string path = "links." + std::to_string(index);
                const CJson* type = nullptr;
                const CJson* arg = nullptr;
                if (!IsWrongKind(link, EntryKind::Object, path)) {
                    type = FindEntry(link, "type", EntryKind::Scalar, path + ".type");
                    arg = FindEntry(link, "arg", EntryKind::Scalar, path + ".arg");
                }
                // An entry of the wrong kind arrives here with both pointers null and is treated
                // like one with a missing field. It is skipped and the next links are still read,
                // whereas an unknown type name below ends Init.
                if (!type || !arg) {
                    LogPrintf(L"Invalid Link configuration\n Use : {\"type\" : \"USB\",\"arg\" : <PID>}\n or: "
                              L"{\"type\" : \"PCI\",\"arg\" : <num link>}\n");
                    continue;
                }
                const std::string typeName = *type;
                uint32_t linktype = 0;
                for (const LinkType& t : kLinkTypes)
                    if (typeName == t.name)
                        linktype = t.type;
                if (!linktype) {
                    LogPrintf(L"Invalid Link Type\n Use : USB for A4818, or PCI for A3818\n");
                    return false;
                }
                const uint32_t linkarg = uint32_t(int(*arg));
                // One link read by two tasks at once would interleave its transfers.
                if (!opened.insert({linktype, linkarg}).second) {
                    LogPrintf(L"WARNING configuration %s: link %s %u listed twice, skipped\n",
                        LogText(path), LogText(typeName), linkarg);
                    continue;
                }
                // Noted even if FindBoards then finds no board on the link.
                linkargs.push_back(linkarg);
                FindBoards(linktype, linkarg);
            }
        } else if (!IsMissing(links)) {
            IsWrongKind(links, EntryKind::Array, "links");
        }

        // Close leaves these two lists as they are, and ProgramBoard appends one series per board.
        // Without the clearing, a second Init would put the new series behind the old ones and the
        // refreshes would fill the wrong ones.
        avgplot.clear();
        rmsplot.clear();
        for (auto& [slot, board] : boards)
            ProgramBoard(slot, board, doc);

        const auto first = boards.find(0);
        // Sent through the board in slot 0 alone, once every board has been programmed. Without a
        // board there nothing is sent and Init goes on.
        if (first != boards.end()) {
            const int rc = CAENComm_Write32(first->second.handle, A_Signals, SIGNALS_SYNC);
            if (rc != kCommSuccess) {
                LogPrintf(L"CAENComm_Write32 ERROR %d board %u\n", rc, 0u);
                first->second.error = true;
            }
        }

        // Slots without a board get a record too, marked absent and with buffer code 0. If no
        // board was found at all, the records stay as they were.
        if (!boards.empty())
            for (uint32_t slot = 0; slot < kSlots; ++slot) {
                const auto it = boards.find(slot);
                const bool present = it != boards.end();
                PrepareRecord(records[slot], slot, present, present ? it->second.control & CONTROL_BUFFER_MASK : 0);
            }

        // The removal is only queued for the writer thread, so leftovers may still be in the
        // folder when the next line lists it. The run number does not depend on which comes first,
        // as ListDataFolder drops temporary names.
        RemoveUnfinishedRunFiles();
        run_number = NextRunNumber();
        if (boards.empty())
            return false;
        // The series get their names and styles before the thread that fills them is started.
        SetupPlotSeries();
        StartDaqThread();
        return true;
    } catch (const std::exception& e) {
        LogPrintf(L"ERROR Init: %s\n", LogText(e.what()));
        return false;
    }
}

// Tries every node of one link; a node that does not open is ordinary and is logged as empty. A
// device turned down after opening is closed on the spot, because Close only knows the handles
// kept in boards.
void COrvaneMinicrate::FindBoards(uint32_t linktype, uint32_t linkarg)
{
    for (uint32_t node = 0; node < kNodes; ++node) {
        int32_t handle = -1;
        int rc = CAENComm_OpenDevice(linktype, &linkarg, int(node), 0, &handle);
        if (rc != kCommSuccess) {
            LogPrintf(L"link %d node %d empty\n", linkarg, node);
            continue;
        }
        uint32_t status = 0;
        rc = CAENComm_Read32(handle, A_StatusReg, &status);
        if (rc != kCommSuccess) {
            LogPrintf(L"ERROR (%d): CAENComm_Read32 A_StatusReg \n", rc);
            CAENComm_CloseDevice(handle);
            continue;
        }
        const uint32_t slot = status & STATUS_SLOT_MASK;
        // The crate has nine slots: records, blocks and FFT engines exist for those only.
        if (slot >= kSlots) {
            CAENComm_CloseDevice(handle);
            LogPrintf(L"ERROR slot %u out of range link %u node %u\n", slot, linkarg, node);
            continue;
        }
        // The first board found in a slot keeps it; a later one reporting the same slot, on this
        // link or another, is closed again.
        if (boards.count(slot)) {
            CAENComm_CloseDevice(handle);
            LogPrintf(L"ERROR slot already found %d link %u\n", slot, linkarg);
            continue;
        }
        BOARDINFO board;
        board.handle = handle;
        board.linktype = linktype;
        board.linkarg = linkarg;
        board.node = node;
        board.status = status;
        board.prevstatus = status;
        boards.emplace(slot, board);
        // One bit per slot: slot 3 sets 0x8.
        found_mask |= 1u << slot;
        LogPrintf(L"Found Board %u\n", slot);
    }
}

// A failed transfer is logged and sets board.error, but the remaining steps are still carried out.
// One failure is enough for SettingsOpen to refuse later settings and run starts.
void COrvaneMinicrate::ProgramBoard(uint32_t slot, BOARDINFO& board, CJson& doc)
{
    auto write = [&](uint32_t address, uint32_t value) {
        const int rc = CAENComm_Write32(board.handle, address, value);
        if (rc != kCommSuccess) {
            LogPrintf(L"CAENComm_Write32 ERROR %d board %u\n", rc, slot);
            board.error = true;
        }
    };
    // On failure the target keeps its former value, so error is what tells a stale reading from a
    // new one.
    auto read = [&](uint32_t address, Relaxed<uint32_t>& into) {
        uint32_t value = 0;
        const int rc = CAENComm_Read32(board.handle, address, &value);
        if (rc == kCommSuccess) {
            into = value;
        } else {
            LogPrintf(L"CAENComm_Read32 ERROR %d board %u\n", rc, slot);
            board.error = true;
        }
    };

    WriteBoardDefaults(doc, slot);
    const CJson& entry = std::as_const(doc).GetAt("boards").GetAt(std::to_string(slot).c_str());

    board.control = GetControlReg(slot, doc);
    write(A_ControlReg, board.control);

    // int64_t holds the whole range of the 32-bit register, the upper half of which would not fit
    // an int.
    board.posttrigger = uint32_t(int64_t(entry.GetAt("post_trigger")));
    write(A_PostTrigger, board.posttrigger);

    const CJson& dac = entry.GetAt("dac");
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t value = DacRegisterValue(dac.GetAt(std::to_string(k).c_str()));
        const int rc = CAENComm_Write32(board.handle, write_dac, WriteDacWord(k, value));
        if (rc != kCommSuccess) {
            LogPrintf(L"write_dac ERROR %d board %u\n", rc, slot);
            board.error = true;
        }
        // Stored whether or not the write succeeded: it is the configured value, and error tells
        // that the board may hold another.
        board.dac[k] = value;
    }

    board.testpulse = GetTestPulse(slot, doc);
    write(A_RELE, board.testpulse);

    read(A_Temperature, board.temperature);
    read(A_FWRevision, board.fwrevision);

    // One series of each kind per call, so their positions follow the order in which Init walks
    // boards. UpdateAvg and UpdateRms rely on that same order.
    avgplot.push_back(MakeSeries());
    rmsplot.push_back(MakeSeries());
}

// Joins the buffer code and the flag bits into one word. Init takes the code out again with
// CONTROL_BUFFER_MASK, so no flag bit may lie inside that mask.
uint32_t COrvaneMinicrate::GetControlReg(uint32_t slot, CJson& doc)
{
    CJson& control = ControlEntry(doc, slot);
    const std::string path = BoardPath(slot) + ".control";
    const CJson* buffer = FindEntry(control, "buffer", EntryKind::Scalar, path + ".buffer");
    const uint32_t code = BufferCodeOf(buffer ? int(*buffer) : int(kDefaultSamples));
    // Written back as the sample count of the chosen code, so the configuration states the length
    // in use even where the entry was unusable or named another one.
    control.GetAt("buffer") = SamplesPerChannel(code);
    uint32_t value = code;
    for (const ControlFlag& f : kControlFlags) {
        // A flag that is not found as a scalar leaves its bit at 0, the same as false.
        const CJson* flag = FindEntry(control, f.name, EntryKind::Scalar, path + "." + f.name);
        if (flag && bool(*flag))
            value |= f.bit;
    }
    return value;
}

// Any entry that cannot be used ends as disabled, so a mistyped name switches no pulse on; an
// unknown name is also logged with the accepted ones.
uint32_t COrvaneMinicrate::GetTestPulse(uint32_t slot, CJson& doc)
{
    const CJson* entry = &std::as_const(doc).GetAt("boards").GetAt(std::to_string(slot).c_str());
    const CJson* pulse = FindEntry(*entry, "test_pulse", EntryKind::Scalar, BoardPath(slot) + ".test_pulse");
    if (!pulse)
        return TESTPULSE_DISABLED;
    const std::string name = *pulse;
    if (const std::optional<uint32_t> code = TestPulseCodeOf(name))
        return *code;
    LogPrintf(L"Invalid testpulse value %s\nuse: disabled, external, internal, internal ODD,i nternal EVEN\n",
        LogText(name));
    return TESTPULSE_DISABLED;
}

// Fills names with the files of the data folder, less the temporary ones. On false, status holds
// the reason, which SetRunNumber leaves in place for its caller.
bool COrvaneMinicrate::ListDataFolder(std::vector<std::wstring>& names)
{
    // Starts negative so that a listing that throws takes the same failure path as one that
    // returns a negative count.
    int listed = -1;
    try {
        listed = ListFolderFiles(datafolder.c_str(), names);
    } catch (const std::filesystem::filesystem_error& e) {
        // Something that is not a folder, or cannot be listed, stands there.
        LogPrintf(L"ERROR Data folder %s: %s\n", LogText(datafolder), LogText(e.what()));
    }
    if (listed < 0) {
        status = "Data folder  " + WideToUtf8Lossy(datafolder) + " not exist";
        return false;
    }
    // A file still being written, or left so by a crash, names no run yet.
    std::erase_if(names, [](const std::wstring& name) { return IsRunFileTemporaryName(WideToUtf8Lossy(name)); });
    return true;
}

// A folder that cannot be listed gives 0 and does not stop Init, the same number a caller could
// get from a real listing; only status and the log tell them apart.
uint32_t COrvaneMinicrate::NextRunNumber()
{
    std::vector<std::wstring> names;
    if (!ListDataFolder(names))
        return 0;
    return NextRunNumberOf(names);
}

// The order matters: end the run on the boards, wait for the acquisition thread, and only then
// close the handles that thread uses. The caller must not hold hwlock, or the thread could not
// take it on its way out and the wait would not end.
void COrvaneMinicrate::Close()
{
    bool stopRun = false;
    {
        std::lock_guard hold(hwlock);
        if (BOARDINFO* board = SignalsBoard()) {
            LogPrintf(L"Close: send Stop Run\n");
            const int rc = CAENComm_Write32(board->handle, A_Signals, SIGNALS_TTLINK_EOR);
            if (rc != kCommSuccess)
                LogPrintf(L"Close: SIGNALS_TTLINK_EOR FAIL %d\n", rc);
            // Set even if the write failed, so the wait below is kept in either case.
            stopRun = true;
        }
    }
    // The lock is free while the boards end the run and the thread stops:
    // the acquisition thread takes it on its way out.
    if (stopRun)
        Sleep(kCloseWaitMs);
    if (daqresult.valid()) {
        LogPrintf(L"signal to closing DaqApp\n");
        // A promise takes one value and a second set_value throws, so the stop is remembered as
        // given, and one given elsewhere is caught below.
        if (!m_stopGiven) {
            m_stopGiven = true;
            try {
                daqstop.set_value(true);
            } catch (const std::future_error&) {
                // given already (a test gives it without Close)
            }
        }
        bool result = false;
        try {
            // Blocks until the thread has ended. An exception that ended it is thrown again here
            // and logged, so that the handles below are still closed.
            result = daqresult.get();
        } catch (const std::exception& e) {
            LogPrintf(L"ERROR DaqApp: %s\n", LogText(e.what()));
        }
        LogPrintf(L"Daq App result %s\n", result ? L"true" : L"false");
    }
    std::lock_guard hold(hwlock);
    for (auto& [slot, board] : boards)
        if (board.handle >= 0) {
            // The result is not looked at: the device is closed whether or not it took the
            // release.
            CAENComm_Write32(board.handle, A_Signals, SIGNALS_RELEASE);
            CAENComm_CloseDevice(board.handle);
            board.handle = -1;
        }
    // With the map empty, a further Close, such as the destructor's, finds no handle to close
    // twice. References to a BOARDINFO end here.
    boards.clear();
    linkargs.clear();
    linkresults.clear();
}
