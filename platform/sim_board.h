// One simulated digitizer board: its registers, run state and event buffer.
// Triggers are taken lazily: CatchUp adds the external triggers that fell
// between the last catch-up and now. The caller holds the board's lock for
// every call below.
#pragma once

#include "platform/sim_crate_config.h"
#include "platform/sim_flash.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

// The board's register offsets.
namespace simreg {
inline constexpr uint32_t kFwRevision = 0x1000;
inline constexpr uint32_t kControl = 0x1004;
inline constexpr uint32_t kStatus = 0x1018;
inline constexpr uint32_t kPostTrigger = 0x1020;
inline constexpr uint32_t kSignals = 0x1028;
inline constexpr uint32_t kWriteDac = 0x1034;
inline constexpr uint32_t kDacA = 0x1040; // to 0x104C
inline constexpr uint32_t kTemperature = 0x1108;
inline constexpr uint32_t kRelay = 0x1200;

// Signal words.
inline constexpr uint32_t kSigReset = 0x1;
inline constexpr uint32_t kSigArm = 0x2;
inline constexpr uint32_t kSigStart = 0x10000;
inline constexpr uint32_t kSigEndOfRun = 0x20000;
inline constexpr uint32_t kSigTrigger = 0x40000;
inline constexpr uint32_t kSigClear = 0x100000;
// Signals a board in slot 0 broadcasts to the whole crate.
inline constexpr uint32_t kBroadcastSignals = kSigStart | kSigEndOfRun | kSigTrigger | kSigClear;

inline constexpr uint32_t kEventTrailer = 0x12345678;
} // namespace simreg

// The external trigger of the crate: one every 1/rate seconds from anchor,
// or one every 1/warmupRate seconds for the first warmupNs after it.
struct SimTriggerSchedule {
    double rate = 0;
    uint64_t anchorNs = 0;
    double warmupRate = 0;
    uint64_t warmupNs = 0;

    // Number of triggers in (anchor, t].
    uint64_t CountTo(uint64_t t) const;
    uint64_t TimeOf(uint64_t k) const;
};

class SimBoard {
public:
    static constexpr size_t kEventBuffers = 4;

    // repeat: an event carries the samples of the one before when it was
    // taken with the same settings (only its header words are its own).
    SimBoard(const SimBoardSpec& entry, uint64_t seed, const SimTriggerSchedule& schedule, bool repeat = false);

    const SimBoardId id;
    const uint32_t slot;
    std::mutex lock;
    SimFaults faults;
    SimFlash flash;

    int Read(uint32_t address, uint64_t now, uint32_t& value);
    // Writes a register; the signals register acts on this board only (the
    // crate hands broadcast signals to Broadcast).
    int Write(uint32_t address, uint32_t value, uint64_t now);
    // Write without the injected write faults (checked by the caller).
    int Store(uint32_t address, uint32_t value, uint64_t now);
    int BlockRead(uint32_t* buffer, int words, int& wordsRead, uint64_t now);

    // A signal of slot 0, received by every board of the crate.
    void Broadcast(uint32_t signals, uint64_t now);
    // A trigger of the crate's external input at now.
    void ExternalTrigger(uint64_t now);
    // Takes the external triggers up to now.
    void CatchUp(uint64_t now);
    // The write fault for (address, value), or 0.
    int WriteFault(uint32_t address, uint32_t value) const;

    // Armed and waiting for the crate's start.
    bool Armed() const { return m_armed; }
    // Triggers taken since the run was armed, and events not read yet.
    uint32_t EventsTaken() const { return m_eventCounter; }
    size_t EventsWaiting() const { return m_events.size(); }

private:
    enum class TriggerKind : uint8_t { External, Software };
    struct Event {
        uint32_t number;
        uint64_t timeNs;
        TriggerKind kind;
        uint32_t control;
        uint32_t postTrigger;
        uint32_t relay;
        uint32_t dac[4];
    };

    bool Running() const;
    bool TakesTriggers() const;
    bool EventVisible(const Event& e, uint64_t now) const;
    void Take(uint64_t timeNs, TriggerKind kind);
    void EndRun();
    void Generate(const Event& e, std::vector<uint32_t>& words) const;
    void PutHeader(const Event& e, std::vector<uint32_t>& words) const;
    // The words of event e: generated, or the repeated ones.
    const std::vector<uint32_t>& Words(const Event& e);

    const uint64_t m_seed;
    const SimTriggerSchedule& m_schedule;
    uint32_t m_control = 0;
    uint32_t m_postTrigger = 0;
    uint32_t m_dac[4] = {0, 0, 0, 0};
    uint32_t m_relay = 0;
    bool m_armed = false;
    bool m_running = false;
    uint32_t m_eventCounter = 0;
    uint64_t m_lastCatchUp = 0;
    std::deque<Event> m_events;
    std::vector<uint32_t> m_scratch;
    const bool m_repeat;
    std::optional<Event> m_repeated; // the event m_scratch was generated for
};
