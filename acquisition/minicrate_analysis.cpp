// COrvaneMinicrate::DaqElaborate: the analysis task of one slot's event;
// the statistics of the blocks, computed when they are read.
#include "acquisition/orvane_minicrate.h"

#include "acquisition/board_registers.h"
#include "core/string_format.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <future>
#include <mutex>
#include <string>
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
    const int32_t* watched = block.wave[ch[trigger.selchtrg ? 1 : 0]];
    const int p = trigger.Process(watched, samples);
    const std::string names[2] = {StringFormat("brd%d ch%d", trgbrd, ch[0]), StringFormat("brd%d ch%d", trgbrd, ch[1])};

    // The whole view in one hold: no draw comes between its series.
    lib::unique_lock view(*trigger.viewlock);
    for (int k = 0; k < 2; ++k)
        trigger.trace[k]->setname(names[k]);
    if (p <= 0)
        return;
    const double at = p;

    for (int k = 0; k < 2; ++k) {
        const int32_t* wave = block.wave[ch[k]];
        trigger.trace[k]->setdata(wave, samples,
            [at](size_t i, const int32_t* v) { return std::tuple<double, double>(double(i) - at, *v); });
        const double baseline = TriggerBaseline(wave, p, samples);
        trigger.baseline[k] = baseline;
        trigger.amplitude[k] = wave[p] - baseline;
        if (triggertracewritten)
            triggertracewritten(k);
    }

    const size_t delay = size_t(std::max<int32_t>(trigger.delaytrg, 0));
    trigger.slope->setdata(watched, samples, [at, delay](size_t i, const int32_t* v) {
        return std::tuple<double, double>(double(i) - at, i >= delay ? *v - v[-ptrdiff_t(delay)] : 0);
    });

    const double level = trigger.leveltrg;
    const bool falling = trigger.falledge;
    const double armedLevel = falling ? -level : level;
    trigger.armedplot->setdata(trigger.armed, [at, armedLevel](size_t i, bool bit) {
        return std::tuple<double, double>(double(i) - at, bit ? armedLevel : 0);
    });
    trigger.inhibitplot->setdata(trigger.inhibit, [at, armedLevel](size_t i, bool bit) {
        return std::tuple<double, double>(double(i) - at, bit ? -armedLevel : 0);
    });
}
