/*
 * Designs two second-order filters for the given sample rate, runs each channel through the shelf
 * and then the high-pass, and turns the summed mean squares into one logarithmic figure. Filter
 * memory lives in arrays local to the channel loop, so nothing carries over between channels or
 * calls.
 */
#include "loudness.h"

#include <cmath>
#include <numbers>

namespace {

// Analog prototypes of the two stages, so that the filters fit any sample
// rate (BS.1770 tabulates them for 48 kHz only).
constexpr double SHELF_HZ = 1681.974450955533;
constexpr double SHELF_GAIN_DB = 3.999843853973347;
constexpr double SHELF_Q = 0.7071752369554196;
constexpr double HIGH_PASS_HZ = 38.13547087602444;
constexpr double HIGH_PASS_Q = 0.5003270373238773;

double filter(const Biquad& f, double x, double state[2])
{
    // Transposed direct form II.
    const double y = f.b0 * x + state[0];
    // Needs state[1] as the previous sample left it, so this must run before the next line
    // overwrites it.
    state[0] = f.b1 * x - f.a1 * y + state[1];
    state[1] = f.b2 * x - f.a2 * y;
    return y;
}

}  // namespace

Biquad k_shelf(double rate)
{
    // The tangent makes up for the bilinear transform's frequency warping, so the corner lands on
    // SHELF_HZ; that must stay below rate / 2.
    const double k = std::tan(std::numbers::pi * SHELF_HZ / rate);
    const double vh = std::pow(10.0, SHELF_GAIN_DB / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / SHELF_Q + k * k;
    return {(vh + vb * k / SHELF_Q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / SHELF_Q + k * k) / a0,
            2.0 * (k * k - 1.0) / a0, (1.0 - k / SHELF_Q + k * k) / a0};
}

Biquad k_high_pass(double rate)
{
    const double k = std::tan(std::numbers::pi * HIGH_PASS_HZ / rate);
    const double a0 = 1.0 + k / HIGH_PASS_Q + k * k;
    // The b's sum to 0, which removes any constant offset.
    return {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / HIGH_PASS_Q + k * k) / a0};
}

double k_loudness(std::span<const float> interleaved, int channels, double rate)
{
    const Biquad shelf = k_shelf(rate);
    const Biquad high_pass = k_high_pass(rate);
    // channels must not be 0; an incomplete last frame is dropped, so 5 stereo samples make 2
    // frames.
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
    if (frames == 0)
        return -INFINITY;
    double sum = 0;
    for (int c = 0; c < channels; ++c) {
        double shelf_state[2] = {0, 0};
        double high_pass_state[2] = {0, 0};
        double squares = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const double x = interleaved[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
            const double y = filter(high_pass, filter(shelf, x, shelf_state), high_pass_state);
            squares += y * y;
        }
        sum += squares / static_cast<double>(frames);
    }
    // Digital silence gives log10(0), hence minus infinity, as for empty input.
    return -0.691 + 10.0 * std::log10(sum);
}
