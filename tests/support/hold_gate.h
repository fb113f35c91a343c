// Stands in for file work that does not return, as on a file system that
// stopped answering: while the gate is closed every pass waits until it
// opens. Shared: a thread left behind keeps it through the pass it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class HoldGate : public std::enable_shared_from_this<HoldGate> {
public:
    static std::shared_ptr<HoldGate> Make() { return std::shared_ptr<HoldGate>(new HoldGate); }

    // Passes the gate, waiting while it is closed; label names the pass.
    void Through(const std::string& label = {})
    {
        std::unique_lock hold(m_lock);
        m_labels.push_back(label);
        if (!m_closed)
            return;
        m_held.push_back(label);
        m_changed.notify_all();
        m_changed.wait(hold, [this] { return !m_closed; });
        m_held.erase(m_held.begin());
        m_changed.notify_all();
    }
    // A pass for a thread to take, keeping the gate.
    std::function<void()> Pass()
    {
        return [self = shared_from_this()] { self->Through(); };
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
    // Waits until count passes are held; the first one's label.
    bool WaitHeld(std::string* label = nullptr, size_t count = 1,
                  std::chrono::milliseconds wait = std::chrono::seconds(30))
    {
        std::unique_lock hold(m_lock);
        if (!m_changed.wait_for(hold, wait, [&] { return m_held.size() >= count; }))
            return false;
        if (label)
            *label = m_held.front();
        return true;
    }
    // Waits until no pass is held: every one released has gone on.
    bool WaitNoneHeld(std::chrono::milliseconds wait = std::chrono::seconds(30))
    {
        std::unique_lock hold(m_lock);
        return m_changed.wait_for(hold, wait, [this] { return m_held.empty(); });
    }
    // The labels of every pass that came, held or not.
    std::vector<std::string> Labels()
    {
        std::lock_guard hold(m_lock);
        return m_labels;
    }

private:
    HoldGate() = default;

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_closed = false;
    std::vector<std::string> m_held;
    std::vector<std::string> m_labels;
};

// Opens the gate as it goes: declared after what holds it, it lets a test
// that fails with the gate closed end without waiting out a long bound.
template <class Gate>
class GateOpener {
public:
    explicit GateOpener(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
    ~GateOpener() { m_gate->Open(); }
    GateOpener(const GateOpener&) = delete;
    GateOpener& operator=(const GateOpener&) = delete;

private:
    std::shared_ptr<Gate> m_gate;
};
