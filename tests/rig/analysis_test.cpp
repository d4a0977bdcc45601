// The rig's sound analysis against signals made here, whose pitch, note
// starts and gaps are known exactly. Every sound test trusts these answers,
// so a fault in them would pass for a working piano.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "rig.h"
#include "synthetic.h"

namespace {

using rig::Sound;
using namespace synthetic;

// ---------------------------------------------------------------- pitch

struct PitchCase {
    const char* note;
    double hz;
};

void PrintTo(const PitchCase& c, std::ostream* out)
{
    *out << c.note << " " << c.hz << " Hz";
}

constexpr PitchCase NOTES[] = {
    {"C3", 130.81}, {"D3", 146.83}, {"E3", 164.81}, {"F3", 174.61}, {"G3", 196.00}, {"A3", 220.00}, {"B3", 246.94},
};

// Within 0.5 % (under a tenth of a semitone, which is 5.9 %): finer than
// the sound tests ask of the piano (1.5 %).
constexpr double PITCH_TOLERANCE = 0.005;

class PitchOf : public ::testing::TestWithParam<PitchCase> {};

TEST_P(PitchOf, PureSine)
{
    const PitchCase& c = GetParam();
    const auto s = tone(c.hz, 0.3, false);
    const auto hz = rig::pitch_hz(s, rig::SAMPLE_RATE);
    ASSERT_TRUE(hz) << c.note << ": no pitch found in a " << c.hz << " Hz sine";
    EXPECT_NEAR(*hz / c.hz, 1.0, PITCH_TOLERANCE) << c.note << ": " << c.hz << " Hz sine, estimated " << *hz;
}

// As the sound tests take it: 0.1 s to 0.4 s after the note's start.
TEST_P(PitchOf, PianoLikeToneWithHarmonics)
{
    const PitchCase& c = GetParam();
    const Sound s = joined({tone(c.hz, 1.0, true)});
    const auto hz = rig::pitch_hz(s.between(0.1, 0.4), rig::SAMPLE_RATE);
    ASSERT_TRUE(hz) << c.note << ": no pitch found in a " << c.hz << " Hz tone with harmonics";
    EXPECT_NEAR(*hz / c.hz, 1.0, PITCH_TOLERANCE)
        << c.note << ": " << c.hz << " Hz tone with harmonics, estimated " << *hz;
}

// A quiet room's noise under the note changes nothing.
TEST_P(PitchOf, ToneUnderQuietNoise)
{
    const PitchCase& c = GetParam();
    auto s = tone(c.hz, 0.3, true);
    const auto hiss = noise(0.3, 0.003);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] += hiss[i];
    const auto hz = rig::pitch_hz(s, rig::SAMPLE_RATE);
    ASSERT_TRUE(hz) << c.note << ": no pitch found under quiet noise";
    EXPECT_NEAR(*hz / c.hz, 1.0, PITCH_TOLERANCE) << c.note << ": " << c.hz << " Hz under noise, estimated " << *hz;
}

INSTANTIATE_TEST_SUITE_P(Notes, PitchOf, ::testing::ValuesIn(NOTES),
                         [](const auto& info) { return std::string(info.param.note); });

TEST(PitchOfNothing, SilenceHasNoPitch)
{
    const auto s = zeros(0.3);
    EXPECT_FALSE(rig::pitch_hz(s, rig::SAMPLE_RATE)) << "digital silence was given a pitch";
}

TEST(PitchOfNothing, NoiseHasNoPitch)
{
    const auto s = noise(0.3, 0.3);
    const auto hz = rig::pitch_hz(s, rig::SAMPLE_RATE);
    EXPECT_FALSE(hz) << "white noise was given a pitch of " << hz.value_or(0) << " Hz";
}

TEST(PitchOfNothing, TooShortAStretchHasNoPitch)
{
    // Less than two periods of the lowest pitch searched.
    const auto s = tone(220.0, 0.02, false);
    EXPECT_FALSE(rig::pitch_hz(s, rig::SAMPLE_RATE));
}

// ---------------------------------------------------------------- note starts

// Notes begin on these samples, after digital silence or over quiet noise.
struct StartCase {
    const char* name;
    long start;   // sample of the note's first sample
    double hiss;  // noise level under everything (0: digital silence)
};

void PrintTo(const StartCase& c, std::ostream* out)
{
    *out << "note at sample " << c.start << ", noise " << c.hiss;
}

constexpr StartCase STARTS[] = {
    {"AfterSilence", 13230, 0.0},  // 0.300 s
    {"AfterSilenceOddSample", 20007, 0.0},
    {"OverQuietNoise", 30000, 0.0005},
};

// onsets() works on 5 ms windows stepped by 1 ms: its time is the start of
// the first window that holds enough of the note, so at most one window
// and one step before the note.
constexpr double ONSET_EARLY = 0.006;
constexpr double ONSET_LATE = 0.001;

class NoteStart : public ::testing::TestWithParam<StartCase> {};

Sound note_at(const StartCase& c, const std::vector<float>& note, double total = 1.5)
{
    Sound s;
    s.rate = rig::SAMPLE_RATE;
    s.samples = c.hiss > 0 ? noise(total, c.hiss) : zeros(total);
    for (std::size_t i = 0; i < note.size() && c.start + static_cast<long>(i) < static_cast<long>(s.samples.size());
         ++i)
        s.samples[static_cast<std::size_t>(c.start) + i] += note[i];
    return s;
}

TEST_P(NoteStart, OnsetsFindsTheOneNote)
{
    const StartCase& c = GetParam();
    const Sound s = note_at(c, tone(196.0, 0.8, true));
    const double at = static_cast<double>(c.start) / rig::SAMPLE_RATE;
    const auto found = rig::onsets(s);
    ASSERT_EQ(found.size(), 1u) << "one note at " << at << " s";
    EXPECT_GE(found[0], at - ONSET_EARLY) << "note at " << at << " s";
    EXPECT_LE(found[0], at + ONSET_LATE) << "note at " << at << " s";
}

TEST_P(NoteStart, FirstSoundIsTheNotesFirstAudibleSample)
{
    const StartCase& c = GetParam();
    if (c.hiss > 0)
        GTEST_SKIP() << "first_sound wants digital silence before the note";
    const Sound s = note_at(c, tone(196.0, 0.8, true));
    const auto found = rig::first_sound(s);
    ASSERT_TRUE(found);
    // The tone's first sample may lie below the threshold; its second not.
    const double at = static_cast<double>(c.start) / rig::SAMPLE_RATE;
    EXPECT_GE(*found, at);
    EXPECT_LE(*found, at + 2.0 / rig::SAMPLE_RATE);
}

TEST_P(NoteStart, BestMatchFindsTheAttackToTheSample)
{
    const StartCase& c = GetParam();
    const auto note = tone(146.83, 0.8, true);
    const Sound s = note_at(c, note);
    const auto attack = std::span<const float>(note).subspan(0, rig::SAMPLE_RATE / 20);
    // Searched from well before to well after, as the sound tests do.
    const auto [where, correlation] =
        rig::best_match(s.samples, attack, c.start - rig::SAMPLE_RATE / 5, c.start + rig::SAMPLE_RATE / 5);
    EXPECT_EQ(where, c.start);
    EXPECT_GT(correlation, 0.99);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoteStart, ::testing::ValuesIn(STARTS),
                         [](const auto& info) { return std::string(info.param.name); });

// Two notes, the second 0.3 s after the first has died away: two onsets.
TEST(NoteStarts, TwoNotesTwoOnsets)
{
    const long a = rig::SAMPLE_RATE / 5;
    const long b = a + rig::SAMPLE_RATE * 6 / 5;
    Sound s = joined({zeros(a / static_cast<double>(rig::SAMPLE_RATE)), tone(130.81, 0.9, true), zeros(0.3),
                      tone(246.94, 0.6, true), zeros(0.2)});
    const auto found = rig::onsets(s);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NEAR(found[0], static_cast<double>(a) / rig::SAMPLE_RATE, ONSET_EARLY);
    EXPECT_NEAR(found[1], static_cast<double>(b) / rig::SAMPLE_RATE, ONSET_EARLY);
}

// A second note on top of the first, still sounding: with the first taken
// out, best_match finds the second where it was put, as the sound tests
// find layered notes.
TEST(NoteStarts, SecondNoteOverTheFirst)
{
    const auto first = tone(130.81, 1.0, true);
    const auto second = tone(246.94, 0.6, true);
    const long a = rig::SAMPLE_RATE / 5;
    const long b = a + rig::SAMPLE_RATE * 2 / 5;
    Sound s = joined({zeros(1.5)});
    for (std::size_t i = 0; i < first.size(); ++i)
        s.samples[static_cast<std::size_t>(a) + i] += first[i];
    for (std::size_t i = 0; i < second.size(); ++i)
        s.samples[static_cast<std::size_t>(b) + i] += second[i];

    std::vector<float> rest = s.samples;
    for (std::size_t i = 0; i < first.size(); ++i)
        rest[static_cast<std::size_t>(a) + i] -= first[i];
    const auto attack = std::span<const float>(second).subspan(0, rig::SAMPLE_RATE / 20);
    const auto [where, correlation] = rig::best_match(rest, attack, a, a + rig::SAMPLE_RATE);
    EXPECT_EQ(where, b);
    EXPECT_GT(correlation, 0.99);
}

TEST(NoteStarts, SilenceAndSteadyToneHaveNone)
{
    EXPECT_TRUE(rig::onsets(joined({zeros(1.0)})).empty());
    // A tone already sounding when the recording starts rises from nothing
    // at 0 s, and nowhere after.
    const auto found = rig::onsets(joined({tone(220.0, 1.0, false)}));
    ASSERT_LE(found.size(), 1u);
    if (!found.empty()) {
        EXPECT_LT(found[0], 0.002);
    }
}

// ---------------------------------------------------------------- dropouts

// A stretch of digital silence in a sound, as a starved player's sink plays
// it.
struct GapCase {
    const char* name;
    double at;       // seconds
    double seconds;  // the gap's length
};

void PrintTo(const GapCase& c, std::ostream* out)
{
    *out << c.seconds * 1000 << " ms at " << c.at << " s";
}

constexpr GapCase GAPS[] = {
    {"ElevenSamples", 0.7, 11.0 / rig::SAMPLE_RATE},
    {"OneMillisecond", 0.3, 0.001},
    {"TwentyMilliseconds", 0.5, 0.020},
    {"TwentyMillisecondsLate", 1.237, 0.020},
    {"HundredMilliseconds", 0.8, 0.100},
};

// One sample either way: the gap's edges are where the tone's samples happen
// to be exactly zero or not.
constexpr double GAP_TOLERANCE = 1.0 / rig::SAMPLE_RATE;

Sound with_gap(const std::vector<float>& played, double at, double seconds)
{
    return through_sink(played, at, seconds, seconds);
}

// Played sound to line a recording up with: a note whose partials repeat
// every period, under quiet noise that never does, so that it matches
// itself at one shift only.
std::vector<float> played_note()
{
    std::vector<float> note = tone(174.61, 2.0, true);
    const auto hiss = noise(2.0, 0.01);
    for (std::size_t i = 0; i < note.size(); ++i)
        note[i] += hiss[i];
    return note;
}

// The unheard stretches of a mended sound: just the margins around one join
// at `at` where the pieces met end to end.
void expect_join_only(const rig::Mended& mended, double at)
{
    ASSERT_EQ(mended.unheard.size(), 1u);
    EXPECT_NEAR(mended.unheard[0].at, at - rig::JOIN_MARGIN, GAP_TOLERANCE);
    EXPECT_NEAR(mended.unheard[0].seconds, 2 * rig::JOIN_MARGIN, 2 * GAP_TOLERANCE);
}

class Gap : public ::testing::TestWithParam<GapCase> {};

TEST_P(Gap, FoundWithItsLength)
{
    const GapCase& c = GetParam();
    const Sound s = with_gap(tone(174.61, 2.0, true), c.at, c.seconds);
    const auto found = rig::dropouts(s);
    ASSERT_EQ(found.size(), 1u) << c.seconds * 1000 << " ms of zeros at " << c.at << " s";
    EXPECT_NEAR(found[0].at, c.at, GAP_TOLERANCE);
    EXPECT_NEAR(found[0].seconds, c.seconds, 2 * GAP_TOLERANCE);
}

TEST_P(Gap, WithNothingToCompareItIsReadAsADelayAndCutOut)
{
    const GapCase& c = GetParam();
    const auto played = tone(174.61, 2.0, true);
    const rig::Mended mended = rig::cut_out_dropouts(with_gap(played, c.at, c.seconds));
    ASSERT_EQ(mended.readings.size(), 1u);
    EXPECT_NEAR(mended.readings[0].late, c.seconds, GAP_TOLERANCE);
    expect_join_only(mended, c.at);
    EXPECT_EQ(mended.sound.samples, mended.as_heard(played));
}

TEST_P(Gap, AtTheEndIsADropoutNotYetOver)
{
    const GapCase& c = GetParam();
    const auto whole = tone(174.61, 2.0, true);
    const Sound s = with_gap(std::vector<float>(whole.begin(), whole.begin() + std::lround(c.at * rig::SAMPLE_RATE)),
                             c.at, c.seconds);
    EXPECT_TRUE(rig::ends_in_dropout(s)) << c.seconds * 1000 << " ms of zeros at the end";
    // Not over, so not a dropout yet: sound must follow it.
    EXPECT_TRUE(rig::dropouts(s).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Gap, ::testing::ValuesIn(GAPS),
                         [](const auto& info) { return std::string(info.param.name); });

// How late the sound after a gap comes, as a part of the gap plus a few
// milliseconds.
struct StepCase {
    const char* name;
    double of_gap;
    double extra;  // seconds
};

void PrintTo(const StepCase& c, std::ostream* out)
{
    *out << "late by " << c.of_gap << " of the gap " << std::showpos << c.extra * 1000 << " ms";
}

constexpr StepCase STEPS[] = {
    {"Delayed", 1.0, 0.0},
    {"Replaced", 0.0, 0.0},
    {"ReplacedAndSteppedOnPast", 0.0, -0.0015},
    {"DelayedBeyondItsZeros", 1.0, 0.0012},
    {"HalfDelayed", 0.5, 0.0},
};

class Step : public ::testing::TestWithParam<std::tuple<GapCase, StepCase>> {};

TEST_P(Step, ReadAgainstThePlayedSoundLinesUpAgain)
{
    const auto& [c, step] = GetParam();
    const auto played = played_note();
    const double late = step.of_gap * c.seconds + step.extra;
    const rig::Mended mended = rig::line_up_with_played(through_sink(played, c.at, c.seconds, late), played);
    ASSERT_EQ(mended.readings.size(), 1u);
    EXPECT_NEAR(mended.readings[0].late, late, GAP_TOLERANCE);
    // Played sound the gap stood in for is silence in the mended sound, and
    // so are the join's margins; the model of it silenced the same way is
    // exactly what was heard.
    ASSERT_EQ(mended.unheard.size(), 1u);
    EXPECT_NEAR(mended.unheard[0].at, c.at - std::max(0.0, late - c.seconds) - rig::JOIN_MARGIN, GAP_TOLERANCE);
    EXPECT_NEAR(mended.unheard[0].seconds, std::abs(c.seconds - late) + 2 * rig::JOIN_MARGIN, 2 * GAP_TOLERANCE);
    EXPECT_EQ(mended.sound.samples, mended.as_heard(played));
}

INSTANTIATE_TEST_SUITE_P(Cases, Step, ::testing::Combine(::testing::ValuesIn(GAPS), ::testing::ValuesIn(STEPS)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

TEST(NoDropout, QuietButNonZeroSoundIsNotAGap)
{
    // 50 ms at a ten-thousandth of full scale between two stretches of tone.
    const Sound s = joined({tone(220.0, 0.5, true), noise(0.05, 1e-4), tone(220.0, 0.5, true)});
    EXPECT_TRUE(rig::dropouts(s).empty());
    EXPECT_FALSE(rig::ends_in_dropout(s));
    EXPECT_EQ(rig::cut_out_dropouts(s).sound.samples, s.samples);
}

TEST(NoDropout, SilenceBeforeAndAfterTheSoundIsNotAGap)
{
    // The silence before a note and after it has died away is the sink
    // idling, not the player falling behind.
    const Sound s = joined({zeros(0.3), tone(220.0, 0.5, true), zeros(1.0)});
    EXPECT_TRUE(rig::dropouts(s).empty());
    EXPECT_FALSE(rig::ends_in_dropout(s)) << "a second of silence after the note is its end, not a dropout";
    EXPECT_FALSE(rig::ends_in_dropout(joined({zeros(1.0)})));
    EXPECT_FALSE(rig::ends_in_dropout(joined({tone(220.0, 0.5, true)})));
}

TEST(NoDropout, ZerosBetweenQuietStretchesAreNotAGap)
{
    // Digital silence between two stretches below the level that counts as
    // sound: a note dying away into the sink's silence.
    const Sound s = joined({noise(0.1, 1e-4), zeros(0.02), noise(0.1, 1e-4, 99)});
    EXPECT_TRUE(rig::dropouts(s).empty());
}

TEST(Dropouts, AGapALittleIntoANoteIsFound)
{
    // The note's first 30 samples, then 5 ms of nothing: the sink fell
    // behind just as the note began.
    const auto note = tone(220.0, 0.5, true);
    const Sound s = joined({zeros(0.3), std::vector<float>(note.begin(), note.begin() + 30), zeros(0.005),
                            std::vector<float>(note.begin() + 30, note.end())});
    const auto found = rig::dropouts(s);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].at, 0.3 + 30.0 / rig::SAMPLE_RATE, GAP_TOLERANCE);
}

TEST(Dropouts, TwoGapsBothFoundAndCutOut)
{
    const auto played = tone(164.81, 2.0, true);
    const Sound s = with_gap(with_gap(played, 0.4, 0.020).samples, 1.12, 0.035);

    const auto found = rig::dropouts(s);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NEAR(found[0].at, 0.4, GAP_TOLERANCE);
    EXPECT_NEAR(found[0].seconds, 0.020, 2 * GAP_TOLERANCE);
    EXPECT_NEAR(found[1].at, 1.12, GAP_TOLERANCE);
    EXPECT_NEAR(found[1].seconds, 0.035, 2 * GAP_TOLERANCE);
    const rig::Mended mended = rig::cut_out_dropouts(s);
    EXPECT_EQ(mended.unheard.size(), 2u);
    EXPECT_EQ(mended.sound.samples, mended.as_heard(played));
}

TEST(Dropouts, OneThatDelayedAndOneThatReplacedInOneSound)
{
    // The first gap delays the note, the second silences it in place: the
    // first is cut out, the second stays, and the note lines up again.
    const auto played = played_note();
    const Sound delayed = through_sink(played, 0.4, 0.020, 0.020);
    const Sound s = through_sink(delayed.samples, 1.12, 0.035, 0.0);

    const rig::Mended mended = rig::line_up_with_played(s, played);
    ASSERT_EQ(mended.readings.size(), 2u);
    EXPECT_NEAR(mended.readings[0].late, 0.020, GAP_TOLERANCE);
    EXPECT_NEAR(mended.readings[1].late, 0.0, GAP_TOLERANCE);
    ASSERT_EQ(mended.unheard.size(), 2u);
    EXPECT_NEAR(mended.unheard[0].seconds, 2 * rig::JOIN_MARGIN, 2 * GAP_TOLERANCE);
    EXPECT_NEAR(mended.unheard[1].at, 1.1 - rig::JOIN_MARGIN, GAP_TOLERANCE);
    EXPECT_NEAR(mended.unheard[1].seconds, 0.035 + 2 * rig::JOIN_MARGIN, 2 * GAP_TOLERANCE);
    EXPECT_EQ(mended.sound.samples, mended.as_heard(played));
    // The note's own start is its one start: the note coming back after the
    // unheard stretch starts none.
    const std::vector<double> starts = mended.note_starts();
    ASSERT_EQ(starts.size(), 1u) << "starts: " << ::testing::PrintToString(starts);
    EXPECT_NEAR(starts.front(), 0.0, rig::OnsetOptions{}.window);
}

TEST(Dropouts, SoundTooShortToPlaceBetweenTwoGapsLeavesTheRestInPlace)
{
    // Two gaps that each replaced sound, 2 ms of the note between them: too
    // little to line up, but the note after the second gap still finds its
    // place.
    const auto played = played_note();
    const Sound first = through_sink(played, 0.5, 0.010, 0.0);
    const Sound s = through_sink(first.samples, 0.512, 0.010, 0.0);
    const rig::Mended mended = rig::line_up_with_played(s, played);
    ASSERT_EQ(mended.readings.size(), 2u);
    const auto after = static_cast<long>(std::lround((0.522 + rig::JOIN_MARGIN) * rig::SAMPLE_RATE));
    ASSERT_EQ(mended.sound.samples.size(), played.size());
    EXPECT_TRUE(std::equal(mended.sound.samples.begin() + after, mended.sound.samples.end(), played.begin() + after));
}

// ---------------------------------------------------------------- the server's gaps

// A gap in the recording and where the control had one, if anywhere.
struct ServerGapCase {
    const char* name;
    std::optional<double> control_offset;  // the control's gap, against the recording's (seconds)
    bool by_server;
};

void PrintTo(const ServerGapCase& c, std::ostream* out)
{
    *out << c.name;
}

const ServerGapCase SERVER_GAPS[] = {
    {"SameMoment", 0.0, true},
    {"ControlAFewMillisecondsLate", 0.004, true},
    {"ControlAFewMillisecondsEarly", -0.004, true},
    {"ControlElsewhere", 0.030, false},
    {"ControlClean", std::nullopt, false},
};

class ServerGap : public ::testing::TestWithParam<ServerGapCase> {};

TEST_P(ServerGap, LeftUnjudgedAroundItOnlyWhenTheControlHasItToo)
{
    const ServerGapCase& c = GetParam();
    const auto played = played_note();
    const Sound s = through_sink(played, 0.5, 0.020, 0.0);
    std::vector<rig::Dropout> server_gaps;
    if (c.control_offset)
        server_gaps.push_back({0.5 + *c.control_offset, 0.020});
    for (const rig::Mended& mended :
         {rig::cut_out_dropouts(s, server_gaps), rig::line_up_with_played(s, played, server_gaps)}) {
        ASSERT_EQ(mended.readings.size(), 1u);
        EXPECT_EQ(mended.readings[0].by_server, c.by_server);
        EXPECT_EQ(mended.by_server(), c.by_server ? 1u : 0u);
        const double margin = c.by_server ? rig::SERVER_GAP_MARGIN : rig::JOIN_MARGIN;
        ASSERT_EQ(mended.unheard.size(), 1u);
        EXPECT_NEAR(mended.unheard[0].seconds,
                    mended.readings[0].dropout.seconds - mended.readings[0].late + 2 * margin, 2 * GAP_TOLERANCE);
        EXPECT_EQ(mended.sound.samples, mended.as_heard(mended.sound.samples));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerGap, ::testing::ValuesIn(SERVER_GAPS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
