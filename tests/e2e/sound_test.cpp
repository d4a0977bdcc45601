// What the piano sounds like: each note key's pitch, presses that layer, a
// chord that starts together. Heard through the null sink's monitor and
// compared with the sample files the program plays.
#include <X11/keysym.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <thread>

#include "call_log.h"
#include "hearing.h"
#include "keys_heard.h"
#include "promises.h"
#include "session.h"

namespace e2e {
namespace {

using rig::Sound;
using rig::piano::NoteKey;

using rig::PLACEMENT_SLACK;

// Each dropout and how it was read, and the control's, in the test's output
// even when it passes: how often the server, not the program, lost sound.
void say_dropouts(const rig::Heard& heard, const rig::Mended& mended)
{
    if (!mended.readings.empty() || !heard.server_gaps.empty())
        std::cout << "[ dropouts ] " << mended.describe() << "; the control: " << heard.server_gaps.size()
                  << " dropout(s)\n";
}

// ---------------------------------------------------------------- note keys

class NoteKeySounds : public PianoSession, public ::testing::WithParamInterface<NoteKey> {};

TEST_P(NoteKeySounds, ItsNoteAtItsPitch)
{
    const NoteKey& key = GetParam();
    rig::Recorder& recorder = record();
    const rig::KeyTimes down = run().press(key.keysym);
    const rig::HeardNote note = rig::hear_note(recorder, key, down);
    const rig::Heard& heard = note.heard;
    say_dropouts(heard, heard.mended);
    run().release(key.keysym);
    ASSERT_TRUE(note.onset) << note.fault;
    EXPECT_EQ(note.fault, "");

    // No other note starts than the key's (whose own rise a gap of the
    // server's may have swallowed).
    std::vector<double> others = heard.mended.note_starts();
    std::erase_if(others, [&](double t) { return std::abs(t - *note.onset) < rig::OnsetOptions{}.min_gap; });
    EXPECT_TRUE(others.empty()) << "one press of key " << key.key << " should start one note at " << *note.onset
                                << " s; the recording has other onsets at " << ::testing::PrintToString(others)
                                << " s; " << heard.mended.describe();
}

INSTANTIATE_TEST_SUITE_P(Keys, NoteKeySounds, ::testing::ValuesIn(rig::piano::note_keys()),
                         [](const auto& info) { return std::string(info.param.key) + "_" + info.param.note; });

// ---------------------------------------------------------------- a stall of the sound server

// A busy machine may hold the sound server itself for a while (seen: 206 ms
// under a package build): every stream it plays stops, the program's and
// the control's alike, and the sound comes back after a gap of the
// server's own, which is not the program's to answer for. Planted from
// outside: the server's mixing process stopped for SERVER_STOPPED_FOR, a
// little after the key was handled: under PulseAudio the note then begins in
// the sink (some 30 to 50 ms after the key) just before the stall or after
// it, so that the stall swallows its opening or delays it whole.
constexpr auto SERVER_STOPPED_FOR = rig::milliseconds{200};

struct StallCase {
    const char* name;
    rig::milliseconds after;  // from the key handled to the server stopped
};

void PrintTo(const StallCase& c, std::ostream* out)
{
    *out << c.name;
}

const StallCase STALLS[] = {
    {"AtTheKey", rig::milliseconds{0}},
    {"20msAfterTheKey", rig::milliseconds{20}},
    {"30msAfterTheKey", rig::milliseconds{30}},
};

// Stops the process for how_long, then lets it go on; false if it could not
// be stopped.
bool stall(pid_t process, rig::milliseconds how_long)
{
    if (::kill(process, SIGSTOP) != 0)
        return false;
    std::this_thread::sleep_for(how_long);
    return ::kill(process, SIGCONT) == 0;
}

class ServerStall : public PianoSession, public ::testing::WithParamInterface<StallCase> {};

TEST_P(ServerStall, TheKeysNoteIsHeardAcrossIt)
{
    const NoteKey& key = rig::piano::note_key(0);
    const pid_t server = the_rig().sound()->pid();
    rig::Recorder& recorder = record();
    const rig::KeyTimes down = run().press(key.keysym);
    // Stimulus timing: the stall kept to its place after the key.
    std::this_thread::sleep_until(down.handled + GetParam().after);
    ASSERT_TRUE(stall(server, SERVER_STOPPED_FOR)) << "cannot stop the sound server";
    const rig::HeardNote note = rig::hear_note(recorder, key, down);
    say_dropouts(note.heard, note.heard.mended);
    run().release(key.keysym);
    EXPECT_EQ(note.fault, "");
    EXPECT_FALSE(note.heard.server_gaps.empty()) << "the control has no gap: the stall was not heard";
}

INSTANTIATE_TEST_SUITE_P(Stalls, ServerStall, ::testing::ValuesIn(STALLS),
                         [](const auto& info) { return std::string(info.param.name); });

// The layering and chord cases judge the notes against the program's own
// handling of the keys, read from its logged calls (calls()), not against
// how quickly a busy machine let it run.

// ---------------------------------------------------------------- layering

class Layering : public PianoSession {
protected:
    // The program started one note a press, each after its key went down:
    // the starts on the recording's timeline.
    void read_starts(const NoteKey& key, const Stimulus& keys, const rig::Recorder& recorder,
                     std::vector<double>& started_at)
    {
        preload::CallLog& log = calls();
        log.update();
        const std::vector<rig::Clock::time_point> started = rig::note_start_times(log.calls());
        ASSERT_EQ(started.size(), keys.pressed.size())
            << PRESSES << " presses of key " << key.key << " should start " << PRESSES << " notes; log " << log.file();
        // Both times are read from the same monotonic clock, the program's in
        // its own process: no slack is due.
        for (std::size_t i = 0; i < started.size(); ++i) {
            started_at.push_back(recorder.position_at(started[i]));
            EXPECT_GE(started[i], keys.pressed[i].sent)
                << "note " << i + 1 << " started at " << started_at[i] << " s, before its key went down at "
                << recorder.position_at(keys.pressed[i].sent) << " s";
        }
    }
};

// Three notes that overlap, each to the end of its sample, not one note
// restarted.
TEST_F(Layering, ThreePressesSoundThreeWholeNotes)
{
    const NoteKey& key = rig::piano::note_key(0);
    const Sound note = note_file(key);
    rig::Recorder& recorder = record();
    const Stimulus keys = press_repeatedly(run(), key);
    ASSERT_NO_FATAL_FAILURE(check_spacing(keys));
    // Time enough to hear all the notes to their ends.
    const rig::Heard heard = rig::hear(recorder, note.seconds() + 0.6, rig::RING_OUT_LIMIT);
    ASSERT_TRUE(heard.onset) << "nothing heard after " << PRESSES << " presses of key " << key.key << "; "
                             << heard.mended.describe();
    std::vector<double> started_at;
    ASSERT_NO_FATAL_FAILURE(read_starts(key, keys, recorder, started_at));

    // The later notes lie whole mixer blocks after the first: as many as
    // lie between the program's calls, give or take what a busy machine
    // does to the mixer's pace.
    const rig::FoundNotes found = rig::find_layered(heard, note, started_at);
    say_dropouts(heard, found.mended);
    judge_layered(found, note, where_layered(keys, recorder, started_at, found), MixerSteps::whole_blocks);
}

// ---------------------------------------------------------------- chord

using Chord = PianoSession;

// The notes the program started, in its runs with no frame drawn between
// them, as note names, for messages.
std::string describe_runs(const std::vector<std::vector<int>>& runs)
{
    std::ostringstream handled;
    for (const auto& batch : runs) {
        handled << " [";
        for (const int slot : batch)
            handled << " " << (slot >= 0 && slot < rig::piano::NOTE_COUNT ? rig::piano::note_key(slot).note : "?");
        handled << " ]";
    }
    return handled.str();
}

// Judged against the program's own inputs, not the machine's pace: it
// starts each note once, handles every queued press before it draws, and
// the notes whose presses it handled in one go (all queued when it took the
// first, no frame drawn in between) start within one mixer block (1024
// frames, 23.2 ms) of each other; a busy machine may hand the program the
// first press before the rest are queued, and those notes may then start
// later. No note starts ahead of one pressed before it.
void judge_chord_order(const rig::HandledPresses& presses, const std::filesystem::path& log,
                       const std::vector<double>& ms, double onset, const std::string& starts,
                       const rig::Mended& mended)
{
    constexpr double BLOCK_MS = rig::MIXER_BLOCK * 1000.0 / rig::SAMPLE_RATE;
    const std::string handled = describe_runs(presses.runs);
    std::cout << "[ chord    ] started in runs with no frame between them:" << handled
              << "; starts (ms after the first sound):" << starts << "\n";
    std::vector<int> each_once;
    for (const auto& batch : presses.runs)
        each_once.insert(each_once.end(), batch.begin(), batch.end());
    std::sort(each_once.begin(), each_once.end());
    ASSERT_EQ(each_once, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}))
        << "the program should start each of the seven notes once; it started, in runs without a frame "
           "between them:"
        << handled << "; log " << log;
    EXPECT_EQ(presses.drawn_too_soon, "")
        << "the program should handle every queued press before it draws; started in runs:" << handled << "; log "
        << log;
    for (const auto& batch : presses.runs) {
        double earliest = 1e9, latest = -1e9;
        for (const int slot : batch) {
            earliest = std::min(earliest, ms[static_cast<std::size_t>(slot)]);
            latest = std::max(latest, ms[static_cast<std::size_t>(slot)]);
        }
        EXPECT_LE(latest - earliest, BLOCK_MS + 1.0)
            << "notes the program started with no frame between them should sound together (at most one "
               "mixer block apart); started in runs:"
            << handled << "; starts (ms after the first sound at " << onset << " s):" << starts << "; "
            << mended.describe();
    }
    EXPECT_TRUE(std::is_sorted(ms.begin(), ms.end(), [](double a, double b) { return a < b - 1.0; }))
        << "a note started ahead of one pressed before it; starts in press order (ms after the first sound "
           "at "
        << onset << " s):" << starts << "; started in runs:" << handled << "; " << mended.describe();
}

TEST_F(Chord, SevenKeysTogetherStartTogether)
{
    const std::vector<Sound> notes = note_files();
    rig::Recorder& recorder = record();
    const rig::KeyTimes down = run().press_together(rig::piano::note_keysyms());
    const double sent = recorder.position_at(down.sent);
    const double pressed = recorder.position_at(down.handled);
    const rig::Heard heard = rig::hear(recorder, 1.2, HEAR_LIMIT);
    run().release_together(rig::piano::note_keysyms());
    ASSERT_TRUE(heard.onset) << "nothing heard after pressing A to G together; " << heard.mended.describe();
    const double onset = *heard.onset;
    EXPECT_LT(onset - pressed, 0.5) << "keys pressed at " << pressed << " s, the chord began at " << onset << " s; "
                                    << heard.mended.describe();

    const rig::FoundNotes chord = rig::find_together(heard, notes);
    say_dropouts(heard, chord.mended);
    std::vector<double> ms;
    const std::string starts = chord_starts(chord, onset, ms);
    judge_chord_sound(chord, onset, sent, starts);

    preload::CallLog& log = calls();
    log.update();
    judge_chord_order(rig::handled_presses(log.calls()), log.file(), ms, onset, starts, chord.mended);
}

// The keys of a chord reach the piano one after another, and it takes each
// that follows the last within a millisecond (promise::CHORD_KEYS_TOGETHER)
// before it redraws, so no frame is drawn amid their notes; the held-note
// line still follows them without a delay anyone sees
// (promise::DISPLAY_REFRESH). The seven keys go out one after another, each
// a spacing of the table's after the X server handled the one before, so
// that the library makes them from a round trip apart (sent in one burst,
// they would reach the loop all at once and never try its wait) to nearly a
// millisecond. Judged from the program's own calls: after an event it never
// draws before a wait of the promised millisecond has run out; and of the
// chords whose every key the library made within the millisecond of the
// one before (judged by the library's own timestamps, the only ones the
// promise covers), at most one may have a frame amid its notes (a key the
// library's event thread held up after dating it). A chord whose keys came
// further apart is shown, not counted, and another is played in its place,
// until twenty have come together, five of them with keys at least
// NEAR_THE_MILLISECOND apart. The waits before the frames that follow keys
// are judged by their median, which a busy machine's late wake-up does not
// move.
TEST_F(Chord, AtMostOneOfTwentyTogetherHasAFrameAmidItsNotes)
{
    constexpr int CHORDS = 20;
    constexpr int NEAR_CHORDS = 5;
    constexpr std::chrono::microseconds NEAR_THE_MILLISECOND{600};
    constexpr int PLAYED_AT_MOST = 200;
    constexpr int WITH_A_FRAME_ALLOWED = 1;
    // From each key handled to the next sent, a chord each in turn.
    constexpr std::chrono::microseconds SPACINGS[] = {std::chrono::microseconds{0}, std::chrono::microseconds{250},
                                                      std::chrono::microseconds{450}, std::chrono::microseconds{650}};
    const std::vector<unsigned long> keys = rig::piano::note_keysyms();
    const auto keys_together = [](const rig::StartedTogether& chord) {
        return chord.keys_longest_gap <= rig::promise::CHORD_KEYS_TOGETHER;
    };
    const auto keys_near_the_millisecond = [&](const rig::StartedTogether& chord) {
        return keys_together(chord) && chord.keys_longest_gap >= NEAR_THE_MILLISECOND;
    };
    std::vector<rig::StartedTogether> chords;
    int together = 0;
    int near = 0;
    for (int played = 1; (together < CHORDS || near < NEAR_CHORDS) && played <= PLAYED_AT_MOST; ++played) {
        const auto spacing = SPACINGS[static_cast<std::size_t>(played) % std::size(SPACINGS)];
        rig::KeyTimes last{};
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (k > 0)
                std::this_thread::sleep_until(last.handled + spacing);
            last = run().press(keys[k]);
        }
        ASSERT_TRUE(
            rig::wait_for_note_starts(calls(), keys.size() * static_cast<std::size_t>(played), rig::CALL_LOG_LIMIT))
            << "chord " << played << " did not start its " << keys.size() << " notes; log " << calls().file();
        run().release_together(keys);
        chords = rig::started_together(calls().calls(), keys.size());
        ASSERT_EQ(chords.size(), static_cast<std::size_t>(played)) << "log " << calls().file();
        together = static_cast<int>(std::count_if(chords.begin(), chords.end(), keys_together));
        near = static_cast<int>(std::count_if(chords.begin(), chords.end(), keys_near_the_millisecond));
    }
    const auto ms = [](rig::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::ostringstream spans;
    int too_soon = 0;
    int with_frames = 0;
    int keys_apart_with_frames = 0;
    double longest_gap_together = 0;
    for (const rig::StartedTogether& chord : chords) {
        const bool came_together = keys_together(chord);
        spans << " " << ms(chord.span) << " ms (keys at most " << ms(chord.keys_longest_gap) << " ms apart";
        if (chord.frames_inside > 0)
            spans << ", " << chord.frames_inside << " frame(s) inside, " << chord.frames_too_soon << " too soon";
        spans << ");";
        too_soon += chord.frames_too_soon;
        with_frames += came_together && chord.frames_inside > 0;
        keys_apart_with_frames += !came_together && chord.frames_inside > 0;
        if (came_together)
            longest_gap_together = std::max(longest_gap_together, ms(chord.keys_longest_gap));
    }
    std::vector<double> waits;
    for (const rig::Frame& frame : rig::frames_drawn(calls().calls()))
        if (frame.waited)
            waits.push_back(ms(*frame.waited));
    ASSERT_FALSE(waits.empty()) << "no frame followed a wait after keys; log " << calls().file();
    std::sort(waits.begin(), waits.end());
    const double median_wait = waits[waits.size() / 2];
    std::cout << "[ chords   ] first to last note (the keys as the library made them):" << spans.str() << "\n"
              << "[ chords   ] " << together << " of " << chords.size() << " with each key made within "
              << ms(rig::promise::CHORD_KEYS_TOGETHER) << " ms of the one before (" << near
              << " with two keys in a row at least " << ms(NEAR_THE_MILLISECOND) << " ms apart, at most "
              << longest_gap_together << " ms), " << with_frames
              << " of them with a frame amid their notes; of the others, " << keys_apart_with_frames << "\n"
              << "[ waits    ] after keys, before drawing: median " << median_wait << " ms, longest " << waits.back()
              << " ms, of " << waits.size() << "\n";
    EXPECT_TRUE(together >= CHORDS && near >= NEAR_CHORDS)
        << "too few to judge: " << together << " of " << chords.size() << " chords reached the program together ("
        << CHORDS << " needed), " << near << " of them with two keys in a row at least " << ms(NEAR_THE_MILLISECOND)
        << " ms apart (" << NEAR_CHORDS << " needed); first to last note:" << spans.str() << " log " << calls().file();
    EXPECT_EQ(too_soon, 0) << "the program drew frames amid a chord without waiting "
                           << ms(rig::promise::CHORD_KEYS_TOGETHER)
                           << " ms for its next key; first to last note:" << spans.str() << " log " << calls().file();
    EXPECT_LE(with_frames, WITH_A_FRAME_ALLOWED)
        << with_frames << " of " << together
        << " chords whose keys came together had a frame drawn amid their notes; first to last note:" << spans.str()
        << " log " << calls().file();
    EXPECT_LT(median_wait, ms(rig::promise::DISPLAY_REFRESH))
        << "after keys the program waited a median " << median_wait << " ms before it drew, not under a display "
        << "refresh; log " << calls().file();
}

}  // namespace
}  // namespace e2e
