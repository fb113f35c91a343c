/*
 * Carries out the link library's calls on simulated boards. A call looks its handle up in
 * m_handles, locks the board it finds, passes the request on with the crate's time and notes the
 * outcome in the call log. It holds m_configLock shared throughout, so the raw board pointers stay
 * valid until Reconfigure gets that lock exclusively. Locks are taken in the order configuration,
 * crate, board; no other lock is taken under the handle or log lock.
 */
#include "platform/sim_crate.h"

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/thread_id.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace {

uint64_t SteadyNs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Handles of every crate of the process; never given out twice.
std::atomic<int32_t> g_nextHandle{1};

} // namespace

SimCrate::SimCrate(const SimCrateConfig& config)
    : m_epochNs(SteadyNs())
{
    Build(config);
}

void SimCrate::Build(const SimCrateConfig& config)
{
    // Each board keeps a reference to m_schedule, so it is assigned in place, before the boards
    // are made. The warm-up is widened to 64 bits before the multiplication: 5000 ms is
    // 5,000,000,000 ns, more than 32 bits hold.
    m_schedule = SimTriggerSchedule{config.triggerRate, NowNs(), config.warmupRate,
                                    uint64_t(config.warmupMs) * 1000000};
    m_boards.clear();
    for (const SimBoardSpec& entry : config.boards)
        m_boards.push_back(std::make_unique<SimBoard>(entry, config.seed, m_schedule, config.repeatSamples));
    // Moves each new board's catch-up from 0 to the anchor; after a Reconfigure the crate's time
    // is already past 0.
    for (auto& b : m_boards)
        b->CatchUp(m_schedule.anchorNs);
}

void SimCrate::Reconfigure(const SimCrateConfig& config)
{
    // Waits for the calls in progress and keeps new ones out. The handles go before the boards
    // because the map holds plain pointers to them. The clock and the call log carry on.
    std::unique_lock hold(m_configLock);
    {
        std::lock_guard handles(m_handleLock);
        m_handles.clear();
    }
    Build(config);
}

uint64_t SimCrate::NowNs() const
{
    const uint64_t base = m_manualClock ? m_manualSince.load() : SteadyNs() - m_epochNs;
    return base + m_advanceNs;
}

void SimCrate::AdvanceClock(uint64_t ms)
{
    m_advanceNs += ms * 1000000;
}

void SimCrate::SetManualClock(bool manual)
{
    // The frozen reading is stored before the flag, so a reader that sees manual mode sees it too.
    // Back in normal mode the time jumps ahead by the interval it stood still.
    if (manual)
        m_manualSince = SteadyNs() - m_epochNs;
    m_manualClock = manual;
}

// An unknown handle gives the default Target: no board and kCommInvalidHandle. The caller must
// hold m_configLock for as long as it uses the pointer.
SimCrate::Target SimCrate::Find(int32_t handle)
{
    std::lock_guard hold(m_handleLock);
    const auto it = m_handles.find(handle);
    if (it == m_handles.end())
        return {};
    return {it->second, kCommSuccess};
}

// The caller must hold m_configLock and no board's lock, as these mutexes are not recursive.
// m_crateLock keeps two crate-wide actions from collecting board locks at the same time. The time
// is read once all locks are held, so every board gets the same value and waiting is accounted
// for.
void SimCrate::CrateWide(const std::function<void(uint64_t now)>& act)
{
    std::lock_guard crate(m_crateLock);
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(m_boards.size());
    for (auto& b : m_boards)
        locks.emplace_back(b->lock);
    act(NowNs());
}

void SimCrate::Record(SimOp op, const SimBoard* board, uint32_t address, uint32_t value, int result,
    uint64_t start)
{
    if (!m_logOn)
        return;
    // The crate's time is taken at the end of the call. Start and end come from the steady clock,
    // so they show real overlap even in manual mode. An Open that finds no board is logged with an
    // all-zero id.
    SimCall call{GetCurrentThreadId(), op, board ? board->id : SimBoardId{}, address, value, result,
        NowNs(), start, SteadyNs()};
    std::lock_guard hold(m_logLock);
    m_log.push_back(call);
}

int SimCrate::Open(uint32_t linkType, const uint32_t* linkArg, int node, uint32_t baseAddress,
    int32_t* handle)
{
    const uint64_t start = SteadyNs();
    std::shared_lock config(m_configLock);
    SimBoard* board = nullptr;
    int result = kCommSuccess;
    if (!linkArg || !handle || baseAddress != 0 || node < 0 || node > 7)
        result = kCommInvalidParam;
    else if (linkType != kLinkOpticalA3818 && linkType != kLinkUsbA4818)
        result = kCommInvalidLinkType;
    else {
        const SimBoardId id{linkType, *linkArg, static_cast<uint32_t>(node)};
        for (auto& b : m_boards)
            if (b->id == id)
                board = b.get();
        if (!board)
            result = kCommDeviceNotFound;
    }
    if (board) {
        {
            std::lock_guard hold(board->lock);
            result = board->faults.openError;
        }
        if (result == kCommSuccess) {
            std::lock_guard hold(m_handleLock);
            int32_t h = g_nextHandle.load();
            // The counter is shared by all crates, so a failed exchange reloads h and tries again.
            // INT32_MAX is tested before h + 1 could overflow; it is not given out, and later
            // opens fail as well.
            do {
                if (h == INT32_MAX) {
                    result = kCommGenericError;
                    break;
                }
            } while (!g_nextHandle.compare_exchange_weak(h, h + 1));
            if (result == kCommSuccess) {
                m_handles[h] = board;
                *handle = h;
            }
        }
    }
    Record(SimOp::Open, board, 0, static_cast<uint32_t>(node), result, start);
    return result;
}

int SimCrate::Close(int32_t handle)
{
    const uint64_t start = SteadyNs();
    std::shared_lock config(m_configLock);
    SimBoard* board = nullptr;
    int result = kCommInvalidHandle;
    {
        std::lock_guard hold(m_handleLock);
        const auto it = m_handles.find(handle);
        if (it != m_handles.end()) {
            board = it->second;
            // Other handles for the same board still work, and a call that has already looked this
            // one up finishes normally.
            m_handles.erase(it);
            result = kCommSuccess;
        }
    }
    Record(SimOp::Close, board, 0, 0, result, start);
    return result;
}

int SimCrate::Read32(int32_t handle, uint32_t address, uint32_t* value)
{
    const uint64_t start = SteadyNs();
    std::shared_lock config(m_configLock);
    Target t = Find(handle);
    uint32_t v = 0;
    if (t.board) {
        std::lock_guard hold(t.board->lock);
        // The time is read under the board's lock, so a call that had to wait does not bring a
        // time from before the wait.
        t.result = value ? t.board->Read(address, NowNs(), v) : kCommInvalidParam;
        if (t.result == kCommSuccess)
            *value = v;
    }
    Record(SimOp::Read32, t.board, address, v, t.result, start);
    return t.result;
}

int SimCrate::Write32(int32_t handle, uint32_t address, uint32_t value)
{
    const uint64_t start = SteadyNs();
    std::shared_lock config(m_configLock);
    Target t = Find(handle);
    if (t.board) {
        const uint32_t broadcast = value & simreg::kBroadcastSignals;
        if (address == simreg::kSignals && t.board->slot == 0 && broadcast) {
            // CrateWide locks this board too, so its lock must not be held here. The fault is
            // checked against the full value, and a failure keeps the signals from every board.
            // The board's own bits go first: 0x10002 in slot 0 stores 0x2 (arm), then sends
            // 0x10000 (start) to all boards.
            CrateWide([&](uint64_t now) {
                t.result = t.board->WriteFault(address, value);
                if (t.result == kCommSuccess)
                    t.result = t.board->Store(address, value & ~simreg::kBroadcastSignals, now);
                if (t.result == kCommSuccess)
                    for (auto& b : m_boards)
                        b->Broadcast(broadcast, now);
            });
        } else {
            std::lock_guard hold(t.board->lock);
            t.result = t.board->Write(address, value, NowNs());
        }
    }
    Record(SimOp::Write32, t.board, address, value, t.result, start);
    return t.result;
}

int SimCrate::BLTRead(int32_t handle, uint32_t address, uint32_t* buffer, int words, int* wordsRead)
{
    const uint64_t start = SteadyNs();
    std::shared_lock config(m_configLock);
    Target t = Find(handle);
    int read = 0;
    if (t.board) {
        if (address != 0 || !buffer || !wordsRead || words < 0) {
            t.result = kCommInvalidParam;
        } else {
            std::lock_guard hold(t.board->lock);
            t.result = t.board->BlockRead(buffer, words, read, NowNs());
        }
    }
    if (wordsRead)
        *wordsRead = read;
    Record(SimOp::BLTRead, t.board, address, static_cast<uint32_t>(read), t.result, start);
    return t.result;
}

int SimCrate::MultiWrite32(int32_t handle, const uint32_t* addresses, int count, const uint32_t* values,
    int* errors)
{
    const uint64_t start = SteadyNs();
    std::shared_lock config(m_configLock);
    Target t = Find(handle);
    if (t.board) {
        if (!addresses || !values || !errors || count < 0) {
            t.result = kCommInvalidParam;
        } else {
            std::lock_guard hold(t.board->lock);
            const uint64_t now = NowNs();
            // The batch runs under one lock and at one time. A failed write does not stop the
            // rest: errors[i] holds each outcome, and the result is the first failure.
            for (int i = 0; i < count; ++i) {
                // Signals that would reach the whole crate are not written here.
                const bool crateWide = addresses[i] == simreg::kSignals
                    && (values[i] & simreg::kBroadcastSignals) && t.board->slot == 0;
                // A broadcast would need every board's lock, and this board's is already held
                // here.
                errors[i] = crateWide ? kCommInvalidParam : t.board->Write(addresses[i], values[i], now);
                if (errors[i] != kCommSuccess && t.result == kCommSuccess)
                    t.result = errors[i];
            }
            if (t.board->faults.multiWriteHidesErrors)
                t.result = kCommSuccess;
        }
    }
    Record(SimOp::MultiWrite32, t.board, count > 0 && addresses ? addresses[0] : 0,
        static_cast<uint32_t>(count), t.result, start);
    return t.result;
}

size_t SimCrate::BoardCount()
{
    std::shared_lock config(m_configLock);
    return m_boards.size();
}

bool SimCrate::SetFaults(const SimBoardId& id, const SimFaults& faults)
{
    std::shared_lock config(m_configLock);
    bool found = false;
    for (auto& b : m_boards)
        if (b->id == id) {
            std::lock_guard hold(b->lock);
            b->faults = faults;
            found = true;
        }
    return found;
}

// act must not call crate methods that take m_configLock or this board's lock: the thread already
// holds both.
bool SimCrate::WithBoard(const SimBoardId& id, const std::function<void(SimBoard&)>& act)
{
    std::shared_lock config(m_configLock);
    for (auto& b : m_boards)
        if (b->id == id) {
            std::lock_guard hold(b->lock);
            act(*b);
            return true;
        }
    return false;
}

void SimCrate::FireTrigger()
{
    std::shared_lock config(m_configLock);
    CrateWide([&](uint64_t now) {
        for (auto& b : m_boards)
            b->ExternalTrigger(now);
    });
}

void SimCrate::SetTriggerRate(double hz)
{
    std::shared_lock config(m_configLock);
    CrateWide([&](uint64_t now) {
        // Every board takes the triggers of the old rate before the new one starts.
        for (auto& b : m_boards)
            b->CatchUp(now);
        // Boards read m_schedule under their own locks, all held here, so it can be replaced in
        // place. The new schedule counts from now and has no warm-up, even if one was still
        // running.
        m_schedule = SimTriggerSchedule{std::clamp(hz, 0.0, SimCrateConfig::kMaxTriggerRate), now};
    });
}

void SimCrate::EnableCallLog(bool on)
{
    m_logOn = on;
}

std::vector<SimCall> SimCrate::CallLog()
{
    std::lock_guard hold(m_logLock);
    return m_log;
}

void SimCrate::ClearCallLog()
{
    std::lock_guard hold(m_logLock);
    m_log.clear();
}

// Sorts the calls by link and start, then compares each with the earlier call on its link that
// ends last. With calls at 0-10, 2-8 and 5-6, the second and third are each reported against the
// first. A call that starts exactly when another ends does not overlap it.
std::vector<std::string> SimCrate::LinkOverlaps()
{
    std::vector<SimCall> calls = CallLog();
    std::stable_sort(calls.begin(), calls.end(), [](const SimCall& a, const SimCall& b) {
        if (a.board.linkType != b.board.linkType)
            return a.board.linkType < b.board.linkType;
        if (a.board.linkArg != b.board.linkArg)
            return a.board.linkArg < b.board.linkArg;
        return a.startNs < b.startNs;
    });
    std::vector<std::string> overlaps;
    const SimCall* longest = nullptr; // the call of this link that ends last so far
    for (const SimCall& c : calls) {
        if (c.board.linkType == 0)
            continue; // a handle the crate did not know: no link
        if (longest && (longest->board.linkType != c.board.linkType || longest->board.linkArg != c.board.linkArg))
            longest = nullptr;
        if (longest && c.startNs < longest->endNs)
            overlaps.push_back("link " + std::to_string(c.board.linkType) + ":" + std::to_string(c.board.linkArg)
                + ": node " + std::to_string(longest->board.node) + " (thread "
                + std::to_string(longest->thread) + ") and node " + std::to_string(c.board.node) + " (thread "
                + std::to_string(c.thread) + ")");
        if (!longest || c.endNs > longest->endNs)
            longest = &c;
    }
    return overlaps;
}

SimCrate& ProcessSimCrate()
{
    static SimCrate* const crate = [] {
        SimCrateConfig config = DefaultSimCrateConfig();
        if (const std::optional<std::string> text = GetEnvVar("TOVRIN_SIM_CRATE")) {
            std::string error;
            if (!ParseSimCrateConfig(*text, config, error)) {
                ConsoleWrite("ERROR TOVRIN_SIM_CRATE: " + error + "; the crate has no board\n");
                // A failed parse leaves config as the default crate, so it has to be emptied to
                // give no board.
                config = SimCrateConfig{};
            }
        }
        return new SimCrate(config);
    }();
    return *crate;
}
