/*
 * Simulates a digitizer board behind register access, block reads and broadcast signals, with
 * faults that can be injected. The caller passes in the time, and CatchUp turns the triggers
 * scheduled since its last run into queued events. Take stores an event with the settings of that
 * moment, up to kEventBuffers of them, and BlockRead hands out the oldest. Samples are computed
 * when an event is read, from the seed and the stored settings, so the same calls give the same
 * data.
 */
#include "platform/sim_board.h"

#include "platform/caen_comm.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

// Control register bits the board keeps: buffer code, force run, trigger
// inhibit, test pattern, trigger-link propagation.
constexpr uint32_t kControlBits = 0x59F;
constexpr uint32_t kForceRun = 0x10;
constexpr uint32_t kInhibitTrigger = 0x80;
constexpr uint32_t kTestPattern = 0x100;

constexpr uint32_t kStatusRun = 0x10;
constexpr uint32_t kStatusReady = 0x20;
constexpr uint32_t kStatusBusy = 0x40;

// V1.4 of 15 March 2024.
constexpr uint32_t kFirmwareRevision = 0x83150104;

// Test-pulse relay codes.
constexpr uint32_t kRelayExternal = 0x30006;
constexpr uint32_t kRelayInternal = 0x30005;
constexpr uint32_t kRelayInternalOdd = 0x50030;
constexpr uint32_t kRelayInternalEven = 0x60030;
constexpr double kExternalPulse = 800.0;
constexpr double kInternalPulse = 500.0;

// Bits the unused nibbles of every sample word carry.
constexpr uint32_t kSampleMarkers = 0x5000A000;

// Each step can be undone, so distinct inputs give distinct outputs; the result depends on x
// alone, which makes the data repeatable.
uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Pulse shape: a rise over four samples and an exponential decay.
constexpr size_t kShapeLength = 512;
const std::array<float, kShapeLength>& PulseShape()
{
    // Entries 0 to 3 rise through 0.25, 0.5, 0.75 and 1; entry 4 is exp(-1/40), about 0.975. At
    // entry 511 the tail is far below one sample count.
    static const std::array<float, kShapeLength> shape = [] {
        std::array<float, kShapeLength> s{};
        for (size_t d = 0; d < kShapeLength; ++d)
            s[d] = d < 4 ? static_cast<float>(d + 1) / 4.0f
                         : static_cast<float>(std::exp(-static_cast<double>(d - 3) / 40.0));
        return s;
    }();
    return shape;
}

} // namespace

namespace {

uint64_t Count(uint64_t ns, double rate)
{
    return rate <= 0 ? 0 : static_cast<uint64_t>(static_cast<double>(ns) * rate / 1e9);
}

} // namespace

// With anchor 0, a warm-up of 1 s at 10 per second and 100 per second after it, the count at 2 s
// is 10 + 100 = 110.
uint64_t SimTriggerSchedule::CountTo(uint64_t t) const
{
    if (t <= anchorNs)
        return 0;
    const uint64_t since = t - anchorNs;
    if (since <= warmupNs)
        return Count(since, warmupRate);
    return Count(warmupNs, warmupRate) + Count(since - warmupNs, rate);
}

// The inverse of CountTo for triggers numbered from 1: in the same example k = 5 falls at 0.5 s
// and k = 110 at 2 s. Past the warm-up it divides by rate, so k must be one that CountTo has
// counted, which implies a positive rate.
uint64_t SimTriggerSchedule::TimeOf(uint64_t k) const
{
    const uint64_t warm = Count(warmupNs, warmupRate);
    if (k <= warm && warmupRate > 0)
        return anchorNs + static_cast<uint64_t>(static_cast<double>(k) * 1e9 / warmupRate);
    return anchorNs + warmupNs + static_cast<uint64_t>(static_cast<double>(k - warm) * 1e9 / rate);
}

// The link type, link argument and node are shifted to different bits and mixed into the seed, so
// boards given the same seed still produce different data.
SimBoard::SimBoard(const SimBoardSpec& entry, uint64_t seed, const SimTriggerSchedule& schedule, bool repeat)
    : id(entry.id)
    , slot(entry.slot)
    , faults(entry.faults)
    , m_seed(Mix(seed ^ (static_cast<uint64_t>(entry.id.linkType) << 40)
                 ^ (static_cast<uint64_t>(entry.id.linkArg) << 8) ^ entry.id.node))
    , m_schedule(schedule)
    , m_repeat(repeat)
{
}

bool SimBoard::Running() const
{
    return !faults.runNeverSet && (m_running || (m_control & kForceRun));
}

bool SimBoard::TakesTriggers() const
{
    return Running() && !(m_control & kInhibitTrigger);
}

// With a lag of 5 ms, an event taken at 1 ms can be seen from 6 ms on.
bool SimBoard::EventVisible(const Event& e, uint64_t now) const
{
    return e.timeNs + uint64_t(faults.readyLagMs) * 1000000 <= now;
}

void SimBoard::Take(uint64_t timeNs, TriggerKind kind)
{
    if (m_events.size() >= kEventBuffers)
        return; // busy: the trigger is lost
    // Settings are copied here, so later register writes do not alter an event already queued. The
    // number wraps at 24 bits.
    Event e{m_eventCounter & 0xFFFFFF, timeNs, kind, m_control, m_postTrigger, m_relay,
        {m_dac[0], m_dac[1], m_dac[2], m_dac[3]}};
    m_events.push_back(e);
    ++m_eventCounter;
}

// Takes the scheduled triggers after m_lastCatchUp and up to now. The time advances even when the
// board takes no triggers or is full, so those missed are lost and not made up later.
void SimBoard::CatchUp(uint64_t now)
{
    if (now <= m_lastCatchUp)
        return;
    if (TakesTriggers()) {
        const uint64_t to = m_schedule.CountTo(now);
        for (uint64_t k = m_schedule.CountTo(m_lastCatchUp) + 1;
             k <= to && m_events.size() < kEventBuffers; ++k)
            Take(m_schedule.TimeOf(k), TriggerKind::External);
    }
    m_lastCatchUp = now;
}

void SimBoard::EndRun()
{
    if (!faults.runStuck)
        m_running = false;
    m_armed = false;
}

int SimBoard::WriteFault(uint32_t address, uint32_t value) const
{
    for (const SimWriteFault& f : faults.writeFaults)
        if (f.address == address && (!f.value || *f.value == value))
            return f.code;
    return kCommSuccess;
}

int SimBoard::Read(uint32_t address, uint64_t now, uint32_t& value)
{
    for (const SimReadFault& f : faults.readFaults)
        if (f.address == address)
            return f.code;
    switch (address) {
    case simreg::kStatus: {
        if (faults.statusError)
            return faults.statusError;
        CatchUp(now);
        const bool ready = faults.readyStuck || (!m_events.empty() && EventVisible(m_events.front(), now));
        value = (faults.slotOverride.value_or(slot) & 0xF) | (Running() ? kStatusRun : 0)
            | (ready ? kStatusReady : 0) | (m_events.size() >= kEventBuffers ? kStatusBusy : 0);
        return kCommSuccess;
    }
    case simreg::kFwRevision:
        value = faults.firmwareRevision.value_or(kFirmwareRevision);
        return kCommSuccess;
    case simreg::kControl:
        value = m_control;
        return kCommSuccess;
    case simreg::kPostTrigger:
        value = m_postTrigger;
        return kCommSuccess;
    case simreg::kRelay:
        value = m_relay;
        return kCommSuccess;
    case simreg::kDacA:
    case simreg::kDacA + 4:
    case simreg::kDacA + 8:
    case simreg::kDacA + 12:
        value = m_dac[(address - simreg::kDacA) / 4];
        return kCommSuccess;
    case simreg::kTemperature:
        if (faults.temperatureError)
            return faults.temperatureError;
        value = faults.temperature.value_or((38 + slot) | ((41 + slot) << 16));
        return kCommSuccess;
    default:
        if (SimFlash::Covers(address))
            return flash.Read(address, faults.flash, value);
        return kCommBusError;
    }
}

int SimBoard::Write(uint32_t address, uint32_t value, uint64_t now)
{
    if (const int fault = WriteFault(address, value))
        return fault;
    return Store(address, value, now);
}

int SimBoard::Store(uint32_t address, uint32_t value, uint64_t now)
{
    switch (address) {
    case simreg::kControl:
        // Triggers up to now belong to the old control value and must be taken before it changes.
        CatchUp(now);
        m_control = value & kControlBits;
        return kCommSuccess;
    case simreg::kPostTrigger:
        m_postTrigger = value;
        return kCommSuccess;
    case simreg::kRelay:
        m_relay = value;
        return kCommSuccess;
    case simreg::kWriteDac:
        // Bits 16 and 17 select the DAC: 0x21234 stores 0x1234 in m_dac[2].
        m_dac[(value >> 16) & 3] = value & 0xFFFF;
        return kCommSuccess;
    case simreg::kSignals:
        CatchUp(now);
        if (value & simreg::kSigReset) {
            EndRun();
            m_events.clear();
        }
        if (value & simreg::kSigArm) {
            m_armed = true;
            m_eventCounter = 0;
            m_events.clear();
        }
        return kCommSuccess;
    default:
        if (SimFlash::Covers(address))
            return flash.Write(address, value, now, faults.flash);
        return kCommBusError;
    }
}

// The order of the tests matters when signals are combined: an end of run sent with a start leaves
// the start without effect, since EndRun disarms the board first, while a trigger sent with an
// effective start already finds the board running.
void SimBoard::Broadcast(uint32_t signals, uint64_t now)
{
    CatchUp(now);
    if (signals & simreg::kSigClear) {
        EndRun();
        m_events.clear();
        m_eventCounter = 0;
    }
    if (signals & simreg::kSigEndOfRun)
        EndRun();
    if ((signals & simreg::kSigStart) && m_armed) {
        m_running = true;
        m_armed = false;
    }
    if ((signals & simreg::kSigTrigger) && TakesTriggers())
        Take(now, TriggerKind::Software);
}

void SimBoard::ExternalTrigger(uint64_t now)
{
    CatchUp(now);
    if (TakesTriggers())
        Take(now, TriggerKind::External);
}

int SimBoard::BlockRead(uint32_t* buffer, int words, int& wordsRead, uint64_t now)
{
    wordsRead = 0;
    if (faults.blockError)
        return faults.blockError;
    if (m_events.empty() || !EventVisible(m_events.front(), now))
        return kCommSuccess;
    // The reference is to m_scratch, not to the queue, so it survives pop_front. The event is gone
    // afterwards, even if the caller's buffer took just part of it.
    const std::vector<uint32_t>& event = Words(m_events.front());
    m_events.pop_front();
    size_t n = std::min(static_cast<size_t>(words), event.size());
    n = n > faults.blockShort ? n - faults.blockShort : 0;
    std::memcpy(buffer, event.data(), n * sizeof(uint32_t));
    if (faults.badTrailer && n == event.size())
        buffer[n - 1] = ~simreg::kEventTrailer;
    wordsRead = static_cast<int>(std::min<uint64_t>(n + faults.blockLong, INT_MAX));
    return kCommSuccess;
}

const std::vector<uint32_t>& SimBoard::Words(const Event& e)
{
    // In repeat mode an event with the same kind and settings as the last one reuses the samples
    // still in m_scratch and gets just a new header.
    const bool same = m_repeat && m_repeated && m_repeated->kind == e.kind && m_repeated->control == e.control
        && m_repeated->postTrigger == e.postTrigger && m_repeated->relay == e.relay
        && std::equal(std::begin(e.dac), std::end(e.dac), std::begin(m_repeated->dac));
    if (same)
        PutHeader(e, m_scratch);
    else
        Generate(e, m_scratch);
    m_repeated = e;
    return m_scratch;
}

void SimBoard::PutHeader(const Event& e, std::vector<uint32_t>& words) const
{
    words[0] = e.number | ((0xA0u | (slot & 0xF)) << 24);
    words[1] = static_cast<uint32_t>(e.timeNs / 1000);
}

void SimBoard::Generate(const Event& e, std::vector<uint32_t>& words) const
{
    const uint32_t code = e.control & 0xF;
    // Code 0 gives 4096 samples and 131075 words, code 12 gives 1 sample and 35 words; higher
    // codes leave just the two header words and the trailer.
    const size_t samples = code > 12 ? 0 : size_t(4096) >> code;
    words.assign(3 + 32 * samples, kSampleMarkers);
    PutHeader(e, words);
    words[2 + 32 * samples] = simreg::kEventTrailer;

    const std::array<float, kShapeLength>& shape = PulseShape();
    // A post trigger of 1000 in 4096 samples puts the pulse at 3096; zero, or a value not below
    // the sample count, falls back to a quarter of the samples, here 1024.
    const size_t at = e.postTrigger > 0 && e.postTrigger < samples ? samples - e.postTrigger : samples / 4;
    const uint64_t eventKey = Mix(m_seed ^ (uint64_t(e.number) << 20));
    for (uint32_t ch = 0; ch < 64; ++ch) {
        // Two channels share a word, the odd one in the upper half: channel 5 starts at word 4,
        // shifted by 16, and moves on 32 words per sample.
        const size_t word = 2 + ch / 2;
        const uint32_t shift = ch % 2 ? 16 : 0;
        if (e.control & kTestPattern) {
            for (size_t i = 0; i < samples; ++i)
                words[word + 32 * i] |= ((i + 16 * ch) & 0xFFF) << shift;
            continue;
        }
        // Per channel: a pedestal from its DAC, an offset and a noise width
        // of its own, and a pulse when the relay routes one to it.
        const uint64_t chKey = Mix(m_seed + ch);
        // Each DAC serves 16 channels, so channel 20 uses DAC 1; a setting of 0x8000 becomes 2048,
        // and the channel's offset lies between -20 and 20.
        const double pedestal = (e.dac[ch / 16] >> 4) + double(chKey % 41) - 20.0;
        const double sigma = 1.0 + double((chKey >> 8) % 200) / 100.0;
        double amplitude = 0;
        if (e.relay == kRelayInternal || (e.relay == kRelayInternalOdd && ch % 2)
            || (e.relay == kRelayInternalEven && ch % 2 == 0))
            amplitude = kInternalPulse;
        else if (e.relay == kRelayExternal && e.kind == TriggerKind::External)
            amplitude = kExternalPulse;
        amplitude *= 0.9 + double((chKey >> 20) % 1000) / 5000.0;
        const uint64_t noiseKey = Mix(eventKey ^ (uint64_t(ch) << 56));
        for (size_t i = 0; i < samples; ++i) {
            const uint64_t h = Mix(noiseKey + i);
            // The sum of four bytes averages 510 with a deviation near 147.8, so g approximates a
            // normal value with mean 0 and deviation 1.
            const double g = (double((h & 0xFF) + ((h >> 8) & 0xFF) + ((h >> 16) & 0xFF) + ((h >> 24) & 0xFF))
                                 - 510.0)
                / 147.8;
            double v = pedestal + sigma * g;
            if (amplitude != 0 && i >= at && i - at < kShapeLength)
                v += amplitude * shape[i - at];
            // Clamped to 12 bits so that the OR below cannot spill into the marker nibble or the
            // other channel.
            const long s = std::clamp(std::lround(v), 0L, 4095L);
            words[word + 32 * i] |= static_cast<uint32_t>(s) << shift;
        }
    }
}
