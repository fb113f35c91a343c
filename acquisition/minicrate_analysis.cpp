// COrvaneMinicrate::DaqElaborate: the analysis task of one slot's event;
// the statistics of the blocks, computed when they are read.
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "core/string_format.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <tuple>

bool COrvaneMinicrate::DaqElaborate(uint32_t slot)
{
    // Taken once: a change of the selection while tasks run must not give
    // this task two answers.
    const uint32_t trgbrd = trigger.seltrgbrd;
    const int32_t brd[2] = {selbrd[0], selbrd[1]};
    const int32_t ch[2] = {selch[0], selch[1]};

    const BOARDRECORD& record = records[slot];
    _HISTOGDATA& block = histog[slot];
    const uint32_t samples = SamplesPerChannel(record.flags & RECORD_CODE_MASK);
    UnpackEvent(record.payload, samples, block);

    if (slot == trgbrd)
        TriggerView(trgbrd, block, samples);

    for (int t = 0; t < 2; ++t)
        if (uint32_t(brd[t]) == slot)
            accum[t].Add(block.wave[ch[t]], samples, fft[slot]);
    return true;
}

void COrvaneMinicrate::UpdateStatistics()
{
    std::lock_guard hold(statslock);
    // Each stale block on its slot's analysis worker, idle now: with every
    // bin counted the walks of nine blocks take milliseconds.
    std::future<bool> walks[kSlots];
    std::exception_ptr failure;
    for (uint32_t s = 0; s < kSlots && s < histog.size() && !failure; ++s) {
        if (!histog[s].statsstale)
            continue;
        try {
            walks[s] = m_boardWorkers[s]->Run(WorkerThread::Job([this, s] {
                ChannelStatistics(histog[s]);
                return true;
            }));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Every walk started ends before the lock is released.
    for (auto& walk : walks)
        if (walk.valid())
            walk.wait();
    if (failure)
        std::rethrow_exception(failure);
}

namespace {

// The five series of the trigger view, each held unless a page draws it.
struct TriggerSeriesLocks {
    explicit TriggerSeriesLocks(CTriggerEmulator& t)
    {
        libimg::dataplot* series[] = {t.trace[0].get(), t.trace[1].get(), t.slope.get(), t.armedplot.get(),
                                      t.inhibitplot.get()};
        for (size_t i = 0; i < std::size(series) && all; ++i) {
            held[i].emplace(*series[i]->lock, std::try_to_lock);
            all = held[i]->owns_lock();
        }
    }
    std::optional<lib::unique_lock> held[5];
    bool all = true;
};

} // namespace

void COrvaneMinicrate::TriggerView(uint32_t trgbrd, const _HISTOGDATA& block, uint32_t samples)
{
    std::unique_lock busy(triggerbusy, std::try_to_lock);
    if (!busy.owns_lock())
        return; // another slot's task still runs the model
    const int32_t mode = trigger.seltrgmode;
    if (!(mode == 0 || (mode == 1 && !trigger.found)))
        return; // single shot: frozen until re-armed

    const uint32_t ch[2] = {trigger.seltrgch[0], trigger.seltrgch[1]};
    const uint32_t watchedIndex = trigger.selchtrg ? 1 : 0;
    const int32_t* watched = block.wave[ch[watchedIndex]];
    const int p = trigger.Process(watched, samples);
    std::string names[2];
    for (int k = 0; k < 2; ++k)
        names[k] = StringFormat("brd%d ch%d", trgbrd, ch[k]);
    TriggerViewPoints points;
    if (p > 0) {
        for (int k = 0; k < 2; ++k) {
            const int32_t* wave = block.wave[ch[k]];
            points.wave[k] = wave;
            const double baseline = TriggerBaseline(wave, p, samples);
            trigger.baseline[k] = baseline;
            trigger.amplitude[k] = wave[p] - baseline;
        }
        points.samples = samples;
        points.watched = watchedIndex;
        points.at = p;
        points.delay = size_t(std::max<int32_t>(trigger.delaytrg, 0));
        const double level = trigger.leveltrg;
        points.armedLevel = trigger.falledge ? -level : level;
        points.armed = &trigger.armed;
        points.inhibit = &trigger.inhibit;
    }

    std::lock_guard pending(triggerupdatelock);
    TriggerViewUpdate& u = triggerupdate;
    const TriggerSeriesLocks series(trigger);
    if (series.all) {
        // Written from the block: what an update still held is older.
        WriteTriggerView(names, p > 0 ? &points : u.points ? &u.view : nullptr);
        u.pending = false;
        u.points = false;
        m_triggerViewPending = false;
        return;
    }
    // A page draws them: a copy for a later turn.
    u.pending = true;
    m_triggerViewPending = true;
    for (int k = 0; k < 2; ++k)
        u.names[k] = std::move(names[k]);
    if (p > 0) {
        u.points = true;
        for (int k = 0; k < 2; ++k) {
            u.wave[k].assign(points.wave[k], points.wave[k] + samples);
            points.wave[k] = u.wave[k].data();
        }
        u.armed = trigger.armed;
        u.inhibit = trigger.inhibit;
        points.armed = &u.armed;
        points.inhibit = &u.inhibit;
        u.view = points;
    }
}

void COrvaneMinicrate::WriteTriggerView(const std::string (&names)[2], const TriggerViewPoints* points)
{
    CTriggerEmulator& t = trigger;
    for (int k = 0; k < 2; ++k)
        t.trace[k]->setname(names[k]);
    if (!points)
        return;
    const double at = points->at;
    for (int k = 0; k < 2; ++k)
        t.trace[k]->setdata(points->wave[k], points->samples,
            [at](size_t i, const int32_t* v) { return std::tuple<double, double>(double(i) - at, *v); });
    const size_t delay = points->delay;
    t.slope->setdata(points->wave[points->watched], points->samples, [at, delay](size_t i, const int32_t* v) {
        return std::tuple<double, double>(double(i) - at, i >= delay ? *v - v[-ptrdiff_t(delay)] : 0);
    });
    const double armedLevel = points->armedLevel;
    t.armedplot->setdata(*points->armed, [at, armedLevel](size_t i, bool bit) {
        return std::tuple<double, double>(double(i) - at, bit ? armedLevel : 0);
    });
    t.inhibitplot->setdata(*points->inhibit, [at, armedLevel](size_t i, bool bit) {
        return std::tuple<double, double>(double(i) - at, bit ? -armedLevel : 0);
    });
}

bool COrvaneMinicrate::PublishTriggerView()
{
    if (!m_triggerViewPending.load(std::memory_order_acquire))
        return true;
    // The analysis task writes the view itself when it can: the turn never
    // waits for it.
    std::unique_lock pending(triggerupdatelock, std::try_to_lock);
    if (!pending.owns_lock())
        return false;
    TriggerViewUpdate& u = triggerupdate;
    if (!u.pending)
        return true;
    const TriggerSeriesLocks series(trigger);
    if (!series.all)
        return false; // a page draws them: on a later turn
    WriteTriggerView(u.names, u.points ? &u.view : nullptr);
    u.pending = false;
    u.points = false;
    m_triggerViewPending = false;
    return true;
}
