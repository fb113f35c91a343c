// Durations of the acquisition thread's phases, collected only while a
// benchmark or a test hands the engine one of these.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

class DaqPhaseTimes {
public:
    enum Phase {
        Poll,      // one PollReady
        LinkRead,  // every link task of an event, started and awaited
        Analysis,  // one board's DaqElaborate
        FileWrite, // one run data file
        PlotWait,  // the refresh's wait for the plot lock
        kPhases
    };

    void Add(Phase phase, uint64_t ns)
    {
        std::lock_guard hold(m_lock);
        m_ns[phase].push_back(ns);
    }

    std::vector<uint64_t> Copy(Phase phase)
    {
        std::lock_guard hold(m_lock);
        return m_ns[phase];
    }

    size_t Count(Phase phase)
    {
        std::lock_guard hold(m_lock);
        return m_ns[phase].size();
    }

    void Clear()
    {
        std::lock_guard hold(m_lock);
        for (auto& v : m_ns)
            v.clear();
    }

private:
    std::mutex m_lock;
    std::vector<uint64_t> m_ns[kPhases];
};
