// An engine whose acquisition thread runs on the simulated crate's manual
// clock: its software trigger, refresh tick and rate move only when a test
// advances the clock, and a test waits for the thread's turns, never for
// time.
#pragma once

#include "acquisition/board_registers.h"
#include "acquisition/orvane_minicrate.h"
#include "platform/caen_comm.h"
#include "tests/acquisition/engine_test_util.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// Stands in the acquisition thread's clock: a test can hold the thread
// inside its next clock reading (outside every engine lock) and let it go,
// or make that reading throw; with a step, each reading moves the crate's
// clock on by that many milliseconds, so time passes turn by turn.
class ClockGate {
public:
    std::atomic<uint64_t> stepMs{0};

    uint64_t Read()
    {
        if (const uint64_t step = stepMs.load())
            ProcessSimCrate().AdvanceClock(step);
        std::unique_lock hold(m_lock);
        if (m_holding) {
            m_inside = true;
            m_changed.notify_all();
            m_changed.wait(hold, [this] { return !m_holding; });
            m_inside = false;
            if (m_throw) {
                m_throw = false;
                throw std::runtime_error("clock failed");
            }
        }
        return ProcessSimCrate().NowNs();
    }

    // Holds the thread at its next reading; true once it is held there.
    bool Hold()
    {
        std::unique_lock hold(m_lock);
        m_holding = true;
        return m_changed.wait_for(hold, std::chrono::seconds(30), [this] { return m_inside; });
    }

    void Release(bool throwing = false)
    {
        std::lock_guard hold(m_lock);
        m_throw = throwing;
        m_holding = false;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_inside = false;
    bool m_throw = false;
};

class DaqEngine {
public:
    // Boards of the crate (TOVRIN_SIM_CRATE form) and the configuration;
    // with a folder name, a fresh data folder of that name.
    DaqEngine(const std::string& boards, const char* config, const char* folderName = nullptr)
        : crate(boards)
        , doc(ParseJson(config))
    {
        ProcessSimCrate().SetManualClock(true);
        if (folderName) {
            folder = FreshFolder(folderName);
            e->datafolder = folder.wstring();
        }
        e->daqclock = [this] { return clock.Read(); };
        e->phasetimes = &times;
        found = e->Init(doc);
    }
    ~DaqEngine()
    {
        clock.Release();
        if (e)
            e->ResumeDaqThread();
        e.reset();
        ProcessSimCrate().SetManualClock(false);
    }
    DaqEngine(const DaqEngine&) = delete;
    DaqEngine& operator=(const DaqEngine&) = delete;

    COrvaneMinicrate* operator->() { return e.get(); }

    void Advance(uint64_t ms) { ProcessSimCrate().AdvanceClock(ms); }

    // Waits until the thread has made a whole turn that began after the call.
    bool Turn(size_t turns = 1)
    {
        // The poll in progress may have begun before; the one after it
        // begins a turn that the next one ends.
        const size_t target = times.Count(DaqPhaseTimes::Poll) + 2 + turns;
        return WaitUntil([&] { return times.Count(DaqPhaseTimes::Poll) >= target; });
    }

    bool Events(uint32_t n)
    {
        return WaitUntil([&] { return e->eventindex >= n; });
    }

    // What the Start command does: arm every board, start the crate through
    // slot 0, a run on from event 0.
    void StartRun()
    {
        std::lock_guard hold(e->hwlock);
        for (auto& [slot, board] : e->boards)
            EXPECT_EQ(CAENComm_Write32(board.handle, A_Signals, SIGNALS_ARM), 0);
        EXPECT_EQ(CAENComm_Write32(e->boards.at(0).handle, A_Signals, SIGNALS_START), 0);
        e->eventindex = 0;
        e->running = true;
    }

    // A copy of one board's entry, taken under the hardware lock.
    BOARDINFO Board(uint32_t slot)
    {
        std::lock_guard hold(e->hwlock);
        return e->boards.at(slot);
    }

    // The Write32 calls of the crate with this address and value.
    size_t CountWrites(uint32_t address, uint32_t value)
    {
        size_t n = 0;
        for (const SimCall& c : ProcessSimCrate().CallLog())
            n += c.op == SimOp::Write32 && c.address == address && c.value == value;
        return n;
    }

    // A pause request stands (its requester waits for the thread).
    bool PauseRequested()
    {
        std::lock_guard gate(e->pausemutex);
        return e->pause_request;
    }

    // Once the file of the last event read is whole.
    std::vector<std::filesystem::path> RunFiles()
    {
        e->WaitRunFiles();
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    }

    CrateScope crate;
    ClockGate clock;
    DaqPhaseTimes times;
    std::unique_ptr<COrvaneMinicrate> e = std::make_unique<COrvaneMinicrate>();
    CJson doc;
    std::filesystem::path folder;
    bool found = false;
};
