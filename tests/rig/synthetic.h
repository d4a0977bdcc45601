// Sounds made here for the rig's own tests (analysis_test, hearing_test),
// whose pitch, note starts and gaps are known exactly.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <random>
#include <vector>

#include "rig.h"

namespace synthetic {

using rig::Sound;

// A tone of the given fundamental: a pure sine, or a piano-like one with
// six partials (the second as strong as the first, as low piano notes have)
// dying away, over seconds.
inline std::vector<float> tone(double hz, double seconds, bool harmonics, double amplitude = 0.3)
{
    constexpr double PARTIALS[] = {1.0, 1.0, 0.6, 0.4, 0.25, 0.15};
    const auto n = static_cast<std::size_t>(seconds * rig::SAMPLE_RATE);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rig::SAMPLE_RATE;
        double v = 0;
        if (harmonics) {
            for (std::size_t k = 0; k < std::size(PARTIALS); ++k)
                v += PARTIALS[k] * std::sin(2 * std::numbers::pi * hz * static_cast<double>(k + 1) * t + 0.3 * k);
            v *= std::exp(-1.5 * t) / 2.5;
        } else {
            v = std::sin(2 * std::numbers::pi * hz * t);
        }
        out[i] = static_cast<float>(amplitude * v);
    }
    return out;
}

// Uniform noise in [-amplitude, amplitude], the same every run, never an
// exact zero.
inline std::vector<float> noise(double seconds, double amplitude, std::uint32_t variant = 12345)
{
    std::mt19937 draw(variant);
    std::uniform_real_distribution<double> level(-amplitude, amplitude);
    std::vector<float> out(static_cast<std::size_t>(seconds * rig::SAMPLE_RATE));
    for (float& v : out) {
        v = static_cast<float>(level(draw));
        if (v == 0.0f)
            v = static_cast<float>(amplitude / 1000);
    }
    return out;
}

inline std::vector<float> zeros(double seconds)
{
    return std::vector<float>(static_cast<std::size_t>(std::lround(seconds * rig::SAMPLE_RATE)), 0.0f);
}

inline Sound joined(std::initializer_list<std::vector<float>> parts)
{
    Sound s;
    s.rate = rig::SAMPLE_RATE;
    for (const auto& p : parts)
        s.samples.insert(s.samples.end(), p.begin(), p.end());
    return s;
}

// What a sink that fell silent at `at` for `seconds` makes of played: the
// sound after the gap comes `late` seconds behind the sound before it. Late
// by the gap: the gap only delayed the sound; not late: the gap replaced
// sound; in between or beyond: the sink stepped on by more or less than it
// stayed silent.
inline Sound through_sink(const std::vector<float>& played, double at, double seconds, double late)
{
    const auto cut = static_cast<long>(std::lround(at * rig::SAMPLE_RATE));
    const long resume = cut + std::lround((seconds - late) * rig::SAMPLE_RATE);
    Sound s;
    s.rate = rig::SAMPLE_RATE;
    s.samples.assign(played.begin(), played.begin() + cut);
    const auto gap = zeros(seconds);
    s.samples.insert(s.samples.end(), gap.begin(), gap.end());
    s.samples.insert(s.samples.end(), played.begin() + resume, played.end());
    return s;
}

}  // namespace synthetic
