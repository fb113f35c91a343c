// COrvaneMinicrate::DaqElaborate: the analysis task of one slot's event;
// the statistics of the blocks, computed when they are read.
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "core/string_format.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <future>
#include <list>
#include <mutex>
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
    {
        std::lock_guard pending(triggerupdatelock);
        TriggerViewUpdate& u = triggerupdate;
        u.pending = true;
        for (int k = 0; k < 2; ++k)
            u.names[k] = StringFormat("brd%d ch%d", trgbrd, ch[k]);
        if (p > 0) {
            u.points = true;
            for (int k = 0; k < 2; ++k)
                u.wave[k].assign(block.wave[ch[k]], block.wave[ch[k]] + samples);
            u.watched = watchedIndex;
            u.at = p;
            u.delay = size_t(std::max<int32_t>(trigger.delaytrg, 0));
            const double level = trigger.leveltrg;
            u.armedLevel = trigger.falledge ? -level : level;
            u.armed = trigger.armed;
            u.inhibit = trigger.inhibit;
        }
    }
    if (p > 0)
        for (int k = 0; k < 2; ++k) {
            const int32_t* wave = block.wave[ch[k]];
            const double baseline = TriggerBaseline(wave, p, samples);
            trigger.baseline[k] = baseline;
            trigger.amplitude[k] = wave[p] - baseline;
        }
    PublishTriggerView();
}

bool COrvaneMinicrate::PublishTriggerView()
{
    std::lock_guard pending(triggerupdatelock);
    TriggerViewUpdate& u = triggerupdate;
    if (!u.pending)
        return true;
    CTriggerEmulator& t = trigger;
    libimg::dataplot* series[] = {t.trace[0].get(), t.trace[1].get(), t.slope.get(), t.armedplot.get(),
                                  t.inhibitplot.get()};
    std::list<lib::unique_lock> held;
    for (libimg::dataplot* s : series) {
        held.emplace_back(*s->lock, std::try_to_lock);
        if (!held.back().owns_lock())
            return false; // a page draws them: on a later turn
    }
    for (int k = 0; k < 2; ++k)
        t.trace[k]->setname(u.names[k]);
    if (u.points) {
        const double at = u.at;
        for (int k = 0; k < 2; ++k)
            t.trace[k]->setdata(u.wave[k].data(), u.wave[k].size(),
                [at](size_t i, const int32_t* v) { return std::tuple<double, double>(double(i) - at, *v); });
        const std::vector<int32_t>& watched = u.wave[u.watched];
        const size_t delay = u.delay;
        t.slope->setdata(watched.data(), watched.size(), [at, delay](size_t i, const int32_t* v) {
            return std::tuple<double, double>(double(i) - at, i >= delay ? *v - v[-ptrdiff_t(delay)] : 0);
        });
        const double armedLevel = u.armedLevel;
        t.armedplot->setdata(u.armed, [at, armedLevel](size_t i, bool bit) {
            return std::tuple<double, double>(double(i) - at, bit ? armedLevel : 0);
        });
        t.inhibitplot->setdata(u.inhibit, [at, armedLevel](size_t i, bool bit) {
            return std::tuple<double, double>(double(i) - at, bit ? -armedLevel : 0);
        });
    }
    u.pending = false;
    u.points = false;
    return true;
}
