// The rig's judging of what the piano played (hearing.h) against recordings
// made here of known notes, and against call logs made here: which notes
// sounded, where and how loud, and which notes the program started. Every
// sound case trusts these answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hearing.h"
#include "promises.h"
#include "synthetic.h"

namespace {

using rig::Sound;
using namespace synthetic;

// ---------------------------------------------------------------- which notes sounded

// Sample files made here: piano-like tones of a second and a half, each
// under quiet noise of its own, so that, as a real note's hammer noise and
// beating partials do, each matches itself at one shift only.
std::vector<Sound> note_files(std::initializer_list<double> hz)
{
    std::vector<Sound> files;
    std::uint32_t variant = 1;
    for (double h : hz) {
        std::vector<float> note = tone(h, 1.5, true);
        const auto hiss = noise(1.5, 0.01, variant++);
        for (std::size_t i = 0; i < note.size(); ++i)
            note[i] += hiss[i];
        files.push_back(joined({note}));
    }
    return files;
}

// A gap the server made (the control had it too): `seconds` of silence at
// `at`, the sound after it `late` behind the sound before it (0: it
// replaced sound; its length: it delayed the sound). None if at is 0.
struct ServerGapIn {
    double at = 0;
    double seconds = 0;
    double late = 0;
};

// A recording of the files at their sample positions, each at its gain,
// with the server's gap in it.
rig::Heard recording_of(const std::vector<rig::Placed>& notes, const std::vector<double>& gains,
                        const ServerGapIn& gap = {})
{
    std::vector<float> mixed(static_cast<std::size_t>(3 * rig::SAMPLE_RATE), 0.0f);
    for (std::size_t k = 0; k < notes.size(); ++k) {
        const auto one = rig::mix({notes[k]}, mixed.size());
        for (std::size_t i = 0; i < mixed.size(); ++i)
            mixed[i] += static_cast<float>(gains[k] * one[i]);
    }
    if (gap.at == 0)
        return rig::heard_in(joined({mixed}));
    return rig::heard_in(through_sink(mixed, gap.at, gap.seconds, gap.late), {{gap.at, gap.seconds}});
}

struct TogetherCase {
    const char* name;
    std::vector<long> blocks;  // each note's start, in mixer blocks after the first sound
    std::vector<double> gains;
    ServerGapIn gap;
};

void PrintTo(const TogetherCase& c, std::ostream* out)
{
    *out << c.name;
}

const TogetherCase TOGETHER[] = {
    {"AllAtOnce", {0, 0, 0}, {0.7, 0.7, 0.7}, {}},
    {"OneABlockLate", {0, 1, 0}, {0.7, 0.7, 0.7}, {}},
    {"OneQuieter", {0, 0, 1}, {0.7, 0.35, 0.7}, {}},
    {"ServerGapInside", {0, 1, 1}, {0.7, 0.7, 0.7}, {0.6, 0.020, 0.0}},
    // A server gap a few milliseconds into the chord: the margin left
    // unjudged around it takes in the notes' attacks.
    {"ServerGapJustAfterTheStartDelayed", {0, 0, 0}, {0.7, 0.7, 0.7}, {0.225, 0.052, 0.052}},
    {"ServerGapJustAfterTheStartReplaced", {0, 0, 0}, {0.7, 0.7, 0.7}, {0.225, 0.052, 0.0}},
};

class Together : public ::testing::TestWithParam<TogetherCase> {};

TEST_P(Together, EachNoteFoundWhereAndAsLoudAsItSounded)
{
    const TogetherCase& c = GetParam();
    const std::vector<Sound> files = note_files({130.81, 164.81, 196.00});
    constexpr long FIRST = rig::SAMPLE_RATE / 5;
    std::vector<rig::Placed> placed;
    for (std::size_t k = 0; k < files.size(); ++k)
        placed.push_back({&files[k], FIRST + c.blocks[k] * rig::MIXER_BLOCK});
    const rig::FoundNotes found = rig::find_together(recording_of(placed, c.gains, c.gap), files);
    ASSERT_EQ(found.notes.size(), files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
        EXPECT_EQ(found.notes[k].start, placed[k].start) << "note " << k;
        EXPECT_NEAR(found.loudness[k], c.gains[k], 0.01) << "note " << k;
    }
    EXPECT_LT(found.unexplained, 0.01);
    EXPECT_EQ(found.mended.by_server(), c.gap.at > 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Together, ::testing::ValuesIn(TOGETHER),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Layered, ThreeSoundingsOfOneFileFoundAtTheirBlocks)
{
    const std::vector<Sound> file = note_files({130.81});
    constexpr long FIRST = rig::SAMPLE_RATE / 5;
    const std::vector<long> blocks = {0, 3, 6};
    std::vector<rig::Placed> placed;
    for (long b : blocks)
        placed.push_back({&file[0], FIRST + b * rig::MIXER_BLOCK});
    // The program's calls 60 and 120 ms after the first, as the layering
    // case presses.
    const std::vector<double> started = {0.2, 0.26, 0.32};
    const rig::FoundNotes found = rig::find_layered(recording_of(placed, {0.5, 0.5, 0.5}), file[0], started);
    ASSERT_EQ(found.notes.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(found.notes[k].start, placed[k].start) << "note " << k;
    EXPECT_NEAR(found.loudness.front(), 0.5, 0.01);
    EXPECT_LT(found.unexplained, 0.01);
}

TEST(Layered, TwoSoundingsAreNotThree)
{
    // One of the three presses never sounded: no placement explains the
    // recording as three equally loud notes.
    const std::vector<Sound> file = note_files({130.81});
    constexpr long FIRST = rig::SAMPLE_RATE / 5;
    const std::vector<rig::Placed> placed = {{&file[0], FIRST}, {&file[0], FIRST + 3 * rig::MIXER_BLOCK}};
    const rig::FoundNotes found = rig::find_layered(recording_of(placed, {0.5, 0.5}), file[0], {0.2, 0.26, 0.32});
    EXPECT_GT(found.unexplained, 0.05);
}

// ---------------------------------------------------------------- one key's note

struct StartCase {
    const char* name;
    double gap_into;    // the server's gap (delaying the sound), this far into the key's note; none if 0
    bool earlier_note;  // a quieter note rings from the recording's start, across the gap
    double gap_at = 0;  // ...or the gap at this time instead (seconds), before the key's note
};

void PrintTo(const StartCase& c, std::ostream* out)
{
    *out << c.name;
}

const StartCase STARTS[] = {
    {"NoGap", 0, false},
    {"ServerGapAfterItsRise", 0.040, false},
    // As a stall of the server's own does: the note's first milliseconds
    // played, then silence, then the rest of it, late by the silence.
    {"ServerGapSwallowedItsOpening", 0.009, false},
    {"ServerGapRightAtItsStart", 0.001, false},
    {"ServerGapWhileAnEarlierNoteRings", 0, true, 0.25},
};

class NoteStart : public ::testing::TestWithParam<StartCase> {};

// The key's note starts at 0.5 s; it is looked for from 0.2 s on.
TEST_P(NoteStart, FoundWhereTheKeysNoteBegan)
{
    const StartCase& c = GetParam();
    std::vector<Sound> files = note_files({130.81, 196.00});
    const Sound& key_note = files[0];
    // The earlier note well under the key's, as a note rung for a while is.
    for (float& v : files[1].samples)
        v *= 0.1f;
    constexpr long START = rig::SAMPLE_RATE / 2;
    std::vector<rig::Placed> placed = {{&key_note, START}};
    if (c.earlier_note)
        placed.push_back({&files[1], 0});
    std::vector<float> mixed(static_cast<std::size_t>(2 * rig::SAMPLE_RATE), 0.0f);
    const auto all = rig::mix(placed, mixed.size());
    const double at = c.gap_at > 0 ? c.gap_at : 0.5 + c.gap_into;
    const bool gap = c.gap_at > 0 || c.gap_into > 0;
    // The server's gap (seconds), the sound after it late by as much.
    constexpr double SERVER_GAP = 0.175;
    const rig::Heard heard = gap ? rig::heard_in(through_sink(all, at, SERVER_GAP, SERVER_GAP), {{at, SERVER_GAP}})
                                 : rig::heard_in(joined({all}));
    ASSERT_EQ(heard.mended.by_server(), gap ? 1u : 0u) << heard.mended.describe();
    const auto start = rig::note_start(heard.mended, 0.2, key_note);
    ASSERT_TRUE(start) << heard.mended.describe();
    const double expected = 0.5 + rig::first_sound(key_note).value_or(0.0);
    // With sound before it, a note's start is known to its envelope's
    // window; after silence, to its first samples.
    const double within = c.earlier_note ? rig::OnsetOptions{}.window : 0.0005;
    EXPECT_NEAR(*start, expected, within) << heard.mended.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, NoteStart, ::testing::ValuesIn(STARTS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- what the program started

preload::Call call(const std::string& function, std::vector<std::string> arguments = {},
                   std::optional<std::string> result = std::nullopt, double ms = 0)
{
    preload::Call c;
    c.who = "program";
    c.function = function;
    c.arguments = std::move(arguments);
    c.result = std::move(result);
    c.begin = c.end = preload::from_monotonic_ns(std::llround(ms * 1e6));
    return c;
}

// A wait of the program's that ended at ms, having taken an event or run out.
preload::Call wait(bool event, double ms)
{
    return call("al_wait_for_event_until", {"queue"}, event ? "1" : "0", ms);
}

preload::Call flip(double ms)
{
    return call("al_flip_display", {}, std::nullopt, ms);
}

// The event marker of a key-down the library queued at ms.
preload::Call key_down(int keycode, double ms)
{
    preload::Call c;
    c.who = "event";
    c.function = "key-down " + std::to_string(keycode);
    c.begin = preload::from_monotonic_ns(std::llround(ms * 1e6));
    c.end = c.begin + std::chrono::microseconds{50};
    return c;
}

double in_ms(rig::Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

TEST(StartedNotes, OnlyInstancesSetPlayingCount)
{
    const std::vector<preload::Call> calls = {
        call("al_set_sample_instance_playing", {"instance[0][0]", "1"}, "1", 10),
        call("al_set_sample_instance_playing", {"instance[0][0]", "0"}, "1", 20),
        call("al_set_sample_instance_playing", {"instance[3][1]", "1"}, "1", 30),
    };
    const auto starts = rig::note_start_times(calls);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], calls[0].end);
    EXPECT_EQ(starts[1], calls[2].end);
}

// One definition of a note's start for both readings: an instance set
// playing, never one set stopped.
TEST(StartedNotes, AnInstanceStoppedStartsNoNoteInTheHandledPressesEither)
{
    const rig::HandledPresses handled = rig::handled_presses({
        call("al_set_sample_instance_playing", {"instance[0][0]", "1"}, "1"),
        call("al_set_sample_instance_playing", {"instance[0][0]", "0"}, "1"),
        call("al_set_sample_instance_playing", {"instance[3][1]", "1"}, "1"),
    });
    EXPECT_EQ(handled.runs, (std::vector<std::vector<int>>{{0, 3}}));
}

// A wait's timeout, set at at_ms to run out for_ms later.
preload::Call timeout(double at_ms, double for_ms)
{
    return call("al_init_timeout", {"0x1?", std::to_string(for_ms / 1000)}, std::nullopt, at_ms);
}

// The last frame of each case, after the frame at 0 ms: drawn too soon for
// the chord's promise or not, and how long the program waited after its
// last event before it drew.
TEST(StartedNotes, AFrameAfterEventsWaitsAMillisecondForAChordsNextKey)
{
    const double together = in_ms(rig::promise::CHORD_KEYS_TOGETHER);
    const double idle = in_ms(rig::promise::IDLE_REDRAW);
    struct Case {
        const char* what;
        std::vector<preload::Call> calls;
        bool too_soon;
        std::optional<double> waited_ms;
    };
    const std::vector<Case> cases = {
        {"a wait ran out the chord's millisecond after the event",
         {flip(0), wait(true, 10), wait(false, 10 + together), flip(12)},
         false,
         together},
        {"a wait ran out before a chord's next key could come",
         {flip(0), wait(true, 10), wait(false, 10 + together * 0.3), flip(12)},
         true,
         together * 0.3},
        {"no wait ran out", {flip(0), wait(true, 10), flip(12)}, true, std::nullopt},
        {"a wait took another event after the one that ran out",
         {flip(0), wait(true, 10), wait(false, 10 + together), wait(true, 11.5 + together), flip(12 + together)},
         true,
         std::nullopt},
        // A frame that falls due amid a chord's keys waits for them too.
        {"the frame was due before a chord's next key could come",
         {flip(0), wait(true, idle - together / 4), wait(false, idle), flip(idle)},
         true,
         together / 4},
        {"a wait ran out long after the event", {flip(0), wait(true, 10), wait(false, 30), flip(31)}, false, 20},
        {"no event since the frame before", {flip(0), wait(false, idle), flip(idle)}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::vector<rig::Frame> frames = rig::frames_drawn(c.calls);
        ASSERT_EQ(frames.size(), 2u) << c.what;
        EXPECT_FALSE(frames.front().too_soon) << c.what;
        EXPECT_EQ(frames.back().too_soon, c.too_soon) << c.what;
        ASSERT_EQ(frames.back().waited.has_value(), c.waited_ms.has_value()) << c.what;
        if (c.waited_ms) {
            EXPECT_NEAR(in_ms(*frames.back().waited), *c.waited_ms, 1e-6) << c.what;
        }
    }
}

// While nothing happens: each frame's time since the one before, when the
// program meant to draw it (its wait's deadline, from the timeout it set),
// and how late the machine woke it past that.
TEST(StartedNotes, IdleFramesTheirIntervalsAimsAndLateWakeUps)
{
    const std::vector<rig::Frame> frames = rig::frames_drawn({
        timeout(0, 50), wait(false, 50), flip(52),                          // the first: nothing before it
        timeout(52.5, 48), wait(false, 101), flip(103),                     // aimed 48.5 after, woke 0.5 late
        timeout(103.5, 46.5), wait(false, 150), flip(151),                  // on time
        timeout(151.5, 48.5), wait(false, 212), flip(214),                  // woke 12 late
        wait(true, 220), timeout(220.5, 1), wait(false, 221.5), flip(222),  // after a key
    });
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_FALSE(frames[0].since_last);
    EXPECT_FALSE(frames[0].aimed);
    struct Expected {
        double since_last_ms, aimed_ms, woke_late_ms;
    };
    const Expected expected[] = {{51, 48.5, 0.5}, {48, 47, 0}, {63, 49, 12}, {8, 7.5, 0}};
    for (std::size_t k = 1; k < frames.size(); ++k) {
        const Expected& e = expected[k - 1];
        ASSERT_TRUE(frames[k].since_last && frames[k].aimed) << "frame " << k;
        EXPECT_NEAR(in_ms(*frames[k].since_last), e.since_last_ms, 1e-6) << "frame " << k;
        EXPECT_NEAR(in_ms(*frames[k].aimed), e.aimed_ms, 1e-6) << "frame " << k;
        EXPECT_NEAR(in_ms(frames[k].woke_late), e.woke_late_ms, 1e-6) << "frame " << k;
    }
    EXPECT_TRUE(frames[4].after_events);
    EXPECT_FALSE(frames[4].too_soon);
}

TEST(StartedNotes, RunsSplitByFramesAndFramesDrawnTooSoon)
{
    const double together = in_ms(rig::promise::CHORD_KEYS_TOGETHER);
    const auto start = [](int slot, double ms) {
        return call("al_set_sample_instance_playing", {"instance[" + std::to_string(slot) + "][0]", "1"}, "1", ms);
    };
    const rig::HandledPresses handled = rig::handled_presses({
        wait(true, 1), start(0, 1), wait(true, 2), start(1, 2), wait(false, 2 + together),
        flip(5),                                              // one run, well drawn
        wait(true, 6), start(2, 6), flip(7),                  // drawn without waiting for more
        wait(true, 8), start(3, 8), wait(true, 9), flip(10),  // nor after a wait that took one
    });
    EXPECT_EQ(handled.runs, (std::vector<std::vector<int>>{{0, 1}, {2}, {3}}));
    EXPECT_EQ(handled.drawn_too_soon,
              " a frame after a note's start without a wait for more keys; a frame after a "
              "note's start without a wait for more keys;");
}

TEST(StartedNotes, ChordsTheirSpansAndTheFramesInside)
{
    const auto start = [](int slot, double ms) {
        return call("al_set_sample_instance_playing", {"instance[" + std::to_string(slot) + "][0]", "1"}, "1", ms);
    };
    const std::vector<rig::StartedTogether> chords = rig::started_together(
        {
            flip(1),           start(0, 10),
            start(1, 11),      start(2, 12),
            flip(13),  // before the first: not inside
            key_down(1, 19),   key_down(2, 19.25),
            key_down(4, 19.5), start(0, 20),
            wait(true, 20.5),  flip(21),
            flip(22),                         // one frame too soon, one idle
            key_down(3, 24.5), start(1, 25),  // the library's late key
            start(2, 26),      flip(27),
            start(0, 40),      call("al_set_sample_instance_playing", {"instance[1][0]", "0"}, "1", 41),  // a stop
            start(1, 42),      start(2, 43),
            start(3, 50),  // an unfinished chord
        },
        3);
    ASSERT_EQ(chords.size(), 3u);
    struct Expected {
        double span_ms, keys_longest_gap_ms;
        int frames_inside, frames_too_soon;
    };
    const std::vector<Expected> expected = {{2, 0, 0, 0}, {6, 5, 2, 1}, {3, 0, 0, 0}};
    for (std::size_t k = 0; k < chords.size(); ++k) {
        EXPECT_DOUBLE_EQ(in_ms(chords[k].span), expected[k].span_ms) << "chord " << k;
        EXPECT_DOUBLE_EQ(in_ms(chords[k].keys_longest_gap), expected[k].keys_longest_gap_ms) << "chord " << k;
        EXPECT_EQ(chords[k].frames_inside, expected[k].frames_inside) << "chord " << k;
        EXPECT_EQ(chords[k].frames_too_soon, expected[k].frames_too_soon) << "chord " << k;
    }
}

}  // namespace
