// The analysis of one slot's event: unpacking the 64 channels into the
// slot's analysis block, the per-channel histograms, means and RMS, and the
// trigger view's baseline window.
#pragma once

#include <cstddef>
#include <cstdint>

// One slot's analysis block, read by the shared series, the page state
// document and the reports.
struct _HISTOGDATA {
    static constexpr size_t kChannels = 64;
    static constexpr size_t kBins = 4096;
    static constexpr size_t kSamples = 4096;

    double avg[kChannels];
    double rms[kChannels];
    // Samples of each ADC value since the run started; a bin stops at
    // 2^32 - 1 instead of wrapping.
    uint32_t histogram[kChannels][kBins];
    // The last event: the first S samples of each channel, the rest zero.
    int32_t wave[kChannels][kSamples];
    uint64_t frozencount;
    int32_t frozenwave[kChannels][kSamples];
    // Samples at the end of each channel's wave known to be zero, so that
    // an event zeroes only what a longer one before it left; 0, nothing
    // known, in a block built or zeroed.
    uint32_t wavezerotail;
    // The histograms took samples since avg and rms were computed from them.
    bool statsstale;
};

// Unpacks S samples per channel from the event's payload (header words
// first) and zeroes the rest of the waves: word 2 + 32 i + j holds sample i
// of channel 2j in bits 11..0 and of channel 2j + 1 in bits 27..16; the
// other bits are not data. Every sample also goes into its channel's
// histogram, which leaves avg and rms stale.
void UnpackEvent(const uint32_t* payload, uint32_t samples, _HISTOGDATA& block);

// Mean and RMS spread of every channel from its histogram as it stands, into
// the block's avg and rms (no longer stale) or into the arrays given.
void ChannelStatistics(_HISTOGDATA& block);
void ChannelStatistics(const _HISTOGDATA& block, double* avg, double* rms);

// avg and rms as the histograms stand: computed when stale, else copied.
void CurrentStatistics(const _HISTOGDATA& block, double* avg, double* rms);

// The trigger view's baseline of a channel whose trigger is at sample p of
// S: the mean of samples p + 60 to p + 149 when p is in the first half,
// else of p - 120 to p - 31, rounded half away from zero. Only samples that
// exist are added, but the sum is always divided by the window's 90.
double TriggerBaseline(const int32_t* wave, int p, uint32_t samples);
