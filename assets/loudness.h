// K-weighted loudness (ITU-R BS.1770) of a stretch of sound, for levelling
// the rendered notes and for checking them.
#pragma once

#include <span>
#include <vector>

struct Biquad {
    double b0, b1, b2, a1, a2;  // a0 = 1
};

// The two stages of the K-weighting (a high shelf modelling the head, then
// a high-pass) at the given sample rate.
Biquad k_shelf(double rate);
Biquad k_high_pass(double rate);

// Loudness in LUFS of interleaved frames with `channels` channels, every
// channel weighted 1 (left, right, or a single one): -0.691 + 10 log10 of
// the summed mean squares of the K-weighted channels. No gating: the notes
// are measured over their loud first second.
double k_loudness(std::span<const float> interleaved, int channels, double rate);
