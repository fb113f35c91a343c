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
};

// Zeroes the waves and unpacks S samples per channel from the event's
// payload (header words first): word 2 + 32 i + j holds sample i of channel
// 2j in bits 11..0 and of channel 2j + 1 in bits 27..16; the other bits are
// not data. Every sample also goes into its channel's histogram.
void UnpackEvent(const uint32_t* payload, uint32_t samples, _HISTOGDATA& block);

// Mean and RMS spread of every channel from its histogram.
void ChannelStatistics(_HISTOGDATA& block);

// The trigger view's baseline of a channel whose trigger is at sample p of
// S: the mean of samples p + 60 to p + 149 when p is in the first half,
// else of p - 120 to p - 31, rounded half away from zero. Only samples that
// exist are added, but the sum is always divided by the window's 90.
double TriggerBaseline(const int32_t* wave, int p, uint32_t samples);
