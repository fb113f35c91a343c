/*
 * Runs a slope trigger over one trace: the difference between samples a set delay apart arms or
 * inhibits it, and it fires where an armed slope turns back. Process stops at the first firing, so
 * both masks stay false beyond that sample.
 */
#include "acquisition/trigger_emulator.h"

#include "acquisition/series_lock.h"

CTriggerEmulator::CTriggerEmulator()
    : trace{std::make_shared<libimg::dataplot>(), std::make_shared<libimg::dataplot>()}
    , slope(std::make_shared<libimg::dataplot>())
    , armedplot(std::make_shared<libimg::dataplot>())
    , inhibitplot(std::make_shared<libimg::dataplot>())
    , viewlock(MakeAcquisitionSeriesLock())
{
    for (libimg::dataplot* series : {trace[0].get(), trace[1].get(), slope.get(), armedplot.get(), inhibitplot.get()})
        series->lock = viewlock;
}

int CTriggerEmulator::Process(const int32_t* samples, size_t n)
{
    armed.assign(n, false);
    inhibit.assign(n, false);
    const int64_t count = static_cast<int64_t>(n);
    const int64_t delay = delaytrg;
    const int32_t level = leveltrg;
    const bool falling = falledge;
    // A negative delay would read ahead of the current sample, and one of n or more leaves no pair
    // to compare; an empty trace ends here too.
    if (delay < 0 || delay >= count)
        return -1;

    bool isArmed = false;
    bool inhibited = false;
    int32_t previous = 0;
    // Signed bounds: a trace shorter than the window has no inside sample.
    const int64_t insideFirst = 31;
    const int64_t insideEnd = count - 60;
    for (int64_t i = delay; i < count; ++i) {
        const int32_t d = samples[i] - samples[i - delay];
        const bool inside = i >= insideFirst && i < insideEnd;
        // The slope of the wrong sign inhibits, the right one arms.
        const bool wrong = falling ? d > level : d < -level;
        const bool right = falling ? d < -level : d > level;
        if (!isArmed && wrong) {
            inhibited = true;
            armed[i] = false;
        } else if (!inhibited && !isArmed && right && inside) {
            isArmed = true;
            armed[i] = true;
        } else {
            armed[i] = isArmed;
        }
        inhibit[i] = inhibited;
        // The slope turns back: past the peak (rising) or the bottom (falling).
        const bool turned = falling ? (d >= 0 && previous < 0) : (d < 1 && previous > 0);
        // In rising mode inhibition lasts until the slope goes from positive to 0 or below; the
        // turning sample itself is still marked inhibited.
        if (inhibited) {
            if (turned)
                inhibited = false;
        } else if (isArmed && turned) {
            found = true;
            // Half the delay back lies the middle of the two compared samples, then one sample
            // earlier: a turn at 50 with delay 4 gives 47.
            return static_cast<int>(i - delay / 2 - 1);
        }
        previous = d;
    }
    return -1;
}
