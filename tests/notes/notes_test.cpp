// The seven rendered notes in build/media, judged as files: stereo, their
// length, their pitch, the same loudness, no click at either end, the
// brightness of a fortissimo strike, and room for a chord.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "loudness.h"
#include "piano.h"
#include "rig.h"

namespace {

// Each note sounds this long, its release and fade included.
constexpr double NOTE_SECONDS = 6.0;
// Loudness is measured over each note's first second.
constexpr double LOUDNESS_SECONDS = 1.0;

using rig::piano::NoteKey;

// Least share (dB) of the first half second's energy above 5 kHz, by note.
// Each is 2.5 dB under a velocity-127 render of the note (C3 -31.2, D3 -29.0,
// E3 -31.0, F3 -29.9, G3 -27.6, A3 -19.0, B3 -32.1); a velocity-112 render,
// whose filter is still partly closed, lies 5 to 10 dB under it. A note
// added to the build's list needs its own measured floor here.
const std::pair<const char*, double> BRIGHTNESS_DB[] = {
    {"C3", -33.7}, {"D3", -31.5}, {"E3", -33.5}, {"F3", -32.4}, {"G3", -30.1}, {"A3", -21.5}, {"B3", -34.6},
};

std::optional<double> brightness_floor(const NoteKey& note)
{
    for (const auto& [name, db] : BRIGHTNESS_DB) {
        if (note.note == std::string(name))
            return db;
    }
    return std::nullopt;
}

// A decoded note file, both channels kept.
struct Stereo : rig::SampleFile {
    double seconds() const { return static_cast<double>(frames()) / rate; }
    // Interleaved frames [from, to) in seconds.
    std::span<const float> between(double from, double to) const
    {
        const auto at = [&](double s) {
            return std::min(frames(), static_cast<std::size_t>(std::max(0.0, s) * rate)) *
                   static_cast<std::size_t>(channels);
        };
        return std::span<const float>(interleaved).subspan(at(from), at(to) - at(from));
    }
};

Stereo decode(const NoteKey& note)
{
    return {rig::decode_sample_file(rig::build_dir() / note.file)};
}

double loudness(const Stereo& note)
{
    return k_loudness(note.between(0, LOUDNESS_SECONDS), note.channels, note.rate);
}

double peak(std::span<const float> samples)
{
    double most = 0;
    for (float s : samples)
        most = std::max(most, static_cast<double>(std::abs(s)));
    return most;
}

// The power of a stretch at one angular frequency (radians per sample), by
// Goertzel's recurrence.
template <typename T>
double power_at(std::span<const T> samples, double w)
{
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (T x : samples) {
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Where the strongest partial within a semitone of `hz` lies, in cents from
// it: the Hann-windowed spectrum evaluated every 0.1 cent.
double fundamental_cents(std::span<const float> samples, double hz)
{
    const std::size_t n = samples.size();
    std::vector<double> windowed(n);
    for (std::size_t i = 0; i < n; ++i)
        windowed[i] =
            samples[i] *
            (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1)));
    double best_cents = 0, best_power = -1;
    for (int tenths = -1000; tenths <= 1000; ++tenths) {
        const double cents = tenths / 10.0;
        const double w = 2 * std::numbers::pi * hz * std::exp2(cents / 1200) / rig::SAMPLE_RATE;
        const double power = power_at(std::span<const double>(windowed), w);
        if (power > best_power) {
            best_power = power;
            best_cents = cents;
        }
    }
    return best_cents;
}

// ---------------------------------------------------------------- the measure

// The K-weighting's reference: a 997 Hz sine at full scale on one channel
// reads -3.01 LUFS.
TEST(KWeighting, ReadsTheReferenceSine)
{
    for (const double rate : {double{rig::SAMPLE_RATE}, 48000.0}) {
        std::vector<float> frames(static_cast<std::size_t>(2 * rate) * 2, 0.0f);
        for (std::size_t i = 0; i < frames.size() / 2; ++i)
            frames[2 * i] = static_cast<float>(std::sin(2 * std::numbers::pi * 997.0 * static_cast<double>(i) / rate));
        EXPECT_NEAR(k_loudness(frames, 2, rate), -3.01, 0.02) << "at " << rate << " Hz";
    }
    // At 48 kHz the two stages are the coefficients BS.1770 tabulates.
    const Biquad shelf = k_shelf(48000);
    const Biquad high_pass = k_high_pass(48000);
    const double table[] = {1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                            0.73248077421585, -1.99004745483398, 0.99007225036621};
    const double ours[] = {shelf.b0, shelf.b1, shelf.b2, shelf.a1, shelf.a2, high_pass.a1, high_pass.a2};
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(ours[i], table[i], 1e-9) << "coefficient " << i;
}

// ---------------------------------------------------------------- each note

class EachNote : public ::testing::TestWithParam<NoteKey> {};

TEST_P(EachNote, IsAStereoFortissimoOfItsPitch)
{
    const NoteKey& note = GetParam();
    const Stereo file = decode(note);
    EXPECT_EQ(file.channels, 2) << note.note << " should be stereo, as the piano was recorded";
    EXPECT_EQ(file.rate, rig::SAMPLE_RATE) << note.note;
    EXPECT_NEAR(file.seconds(), NOTE_SECONDS, 0.05) << note.note << " should sound " << NOTE_SECONDS << " s";

    const rig::Sound mono = file.mono();
    // Past the hammer's noise and the attack's slight sharpness: the note
    // itself, not a neighbour...
    const auto hz = rig::pitch_hz(mono.between(0.1, 0.6), mono.rate);
    ASSERT_TRUE(hz) << note.note << ": no pitch found";
    EXPECT_NEAR(*hz / note.hz, 1.0, 0.015) << note.note << " (" << note.hz << " Hz) sounds at " << *hz << " Hz";
    // ...and its fundamental within a few cents of equal temperament, where
    // the strings ring on (the upper partials of a string run sharp, so this
    // looks at the fundamental alone).
    const double cents = fundamental_cents(mono.between(1.0, 3.0), note.hz);
    EXPECT_NEAR(cents, 0.0, 5.0) << note.note << "'s fundamental lies " << cents << " cents from " << note.hz << " Hz";

    // No click: the file starts at silence and fades to it. The first frame
    // is judged as heard, its channels together: Vorbis's coding noise
    // leaves one channel of it at up to -60 dBFS (Debian 13's encoder, the
    // two channels of opposite sign), while a note cut in mid-sound jumps in
    // both.
    const double first = std::abs(mono.samples.front());
    const double last = peak(file.between(file.seconds() - 0.01, file.seconds()));
    EXPECT_LT(first, rig::SILENCE) << note.note << " starts with a jump to " << first;
    EXPECT_LT(last, rig::SILENCE) << note.note << "'s last 10 ms reach " << last;

    // Brightness of the ff strike: the energy above 5 kHz in the first half
    // second, as a share of all of it.
    const auto first_half = mono.between(0, 0.5);
    const std::size_t n = first_half.size();
    double total = 0, high = 0;
    for (std::size_t k = 1; k < n / 2; ++k) {
        const double power =
            power_at(first_half, 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
        total += power;
        if (static_cast<double>(k) * rig::SAMPLE_RATE / static_cast<double>(n) > 5000)
            high += power;
    }
    const double share_db = 10 * std::log10(high / total);
    const std::optional<double> floor = brightness_floor(note);
    ASSERT_TRUE(floor) << note.note << " has no brightness floor measured; its render has " << share_db
                       << " dB of the first half second's energy above 5 kHz, its floor is 2.5 dB under that";
    EXPECT_GE(share_db, *floor) << note.note << ": " << share_db
                                << " dB of the first half second's energy lies above 5 kHz, at least " << *floor
                                << " dB expected of a fortissimo strike";
}

INSTANTIATE_TEST_SUITE_P(Notes, EachNote, ::testing::ValuesIn(rig::piano::note_keys()),
                         [](const auto& info) { return std::string(info.param.note); });

// ---------------------------------------------------------------- together

TEST(AllNotes, EquallyLoud)
{
    std::vector<double> levels;
    std::string said;
    for (const NoteKey& note : rig::piano::note_keys()) {
        levels.push_back(loudness(decode(note)));
        said += std::string(" ") + note.note + " " + std::to_string(levels.back());
    }
    const auto [quietest, loudest] = std::minmax_element(levels.begin(), levels.end());
    EXPECT_LE(*loudest - *quietest, 1.0) << "K-weighted loudness over the first second (LUFS):" << said;
}

// All seven keys struck together stay under full scale.
TEST(AllNotes, ChordDoesNotClip)
{
    std::vector<float> chord;
    for (const NoteKey& note : rig::piano::note_keys()) {
        const Stereo file = decode(note);
        chord.resize(std::max(chord.size(), file.interleaved.size()), 0.0f);
        for (std::size_t i = 0; i < file.interleaved.size(); ++i)
            chord[i] += file.interleaved[i];
    }
    EXPECT_LT(peak(chord), 1.0) << "the seven notes together peak at " << 20 * std::log10(peak(chord)) << " dBFS";
}

}  // namespace
