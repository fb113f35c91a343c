// Stands in for a run data file's write that does not return, as on a file
// system that stopped answering: while the gate is closed every write waits
// until it opens. Shared: a writer thread left behind keeps it through the
// write it holds.
#pragma once

#include "acquisition/run_file.h"
#include "acquisition/run_file_writer.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

class WriteGate : public std::enable_shared_from_this<WriteGate> {
public:
    static std::shared_ptr<WriteGate> Make() { return std::shared_ptr<WriteGate>(new WriteGate); }

    // Writes that hold while the gate is closed, the others (and all once
    // it is open) written as WriteRunRecords writes them.
    RunFileWriter::Write Write()
    {
        return [self = shared_from_this()](const std::string& path, uint32_t run, uint32_t event,
                   std::span<const BOARDRECORD> records) {
            self->Pass(path);
            return WriteRunRecords(path, run, event, records);
        };
    }

    void Close()
    {
        std::lock_guard hold(m_lock);
        m_closed = true;
    }
    void Open()
    {
        std::lock_guard hold(m_lock);
        m_closed = false;
        m_changed.notify_all();
    }
    // Waits until a write is held; its path.
    bool WaitHeld(std::string* path = nullptr, std::chrono::milliseconds wait = std::chrono::seconds(30))
    {
        std::unique_lock hold(m_lock);
        if (!m_changed.wait_for(hold, wait, [this] { return !m_held.empty(); }))
            return false;
        if (path)
            *path = m_held.front();
        return true;
    }
    // Waits until no write is held: every one released has gone on.
    bool WaitNoneHeld(std::chrono::milliseconds wait = std::chrono::seconds(30))
    {
        std::unique_lock hold(m_lock);
        return m_changed.wait_for(hold, wait, [this] { return m_held.empty(); });
    }
    // Every write that came, held or not.
    std::vector<std::string> Paths()
    {
        std::lock_guard hold(m_lock);
        return m_paths;
    }

private:
    WriteGate() = default;

    void Pass(const std::string& path)
    {
        std::unique_lock hold(m_lock);
        m_paths.push_back(path);
        if (!m_closed)
            return;
        m_held.push_back(path);
        m_changed.notify_all();
        m_changed.wait(hold, [this] { return !m_closed; });
        m_held.erase(m_held.begin());
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_closed = false;
    std::vector<std::string> m_held;
    std::vector<std::string> m_paths;
};

// Opens the gate as it goes: declared after the engine, it lets a test that
// fails with the gate closed end without waiting out a long bound.
class GateOpener {
public:
    explicit GateOpener(std::shared_ptr<WriteGate> gate) : m_gate(std::move(gate)) {}
    ~GateOpener() { m_gate->Open(); }
    GateOpener(const GateOpener&) = delete;
    GateOpener& operator=(const GateOpener&) = delete;

private:
    std::shared_ptr<WriteGate> m_gate;
};
