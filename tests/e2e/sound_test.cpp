// What the piano sounds like: each note key's pitch, presses that layer, a
// chord that starts together. Heard through the null sink's monitor and
// compared with the sample files the program plays.
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <thread>

#include "call_log.h"
#include "hearing.h"
#include "session.h"

namespace e2e {
namespace {

using rig::Sound;
using rig::piano::NoteKey;

// A key's time on the recording's timeline is a lower bound: the recorder
// dates its first frame by the earliest arrival it saw, and a frame arrives
// only after it was played. A note placed in the recording may still seem
// this much early: PipeWire resamples between the program's rate and the
// graph's, moving a sound's first samples by up to a millisecond.
constexpr double PLACEMENT_SLACK = 0.001;

Sound note_file(const NoteKey& key)
{
    return rig::load_sample_file(rig::build_dir() / key.file);
}

// "A3 +12 cents", for saying what was heard instead.
std::string nearest_note(double hz)
{
    static const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    const double semitones = 12 * std::log2(hz / 440.0) + 57;  // from C0
    const long nearest = std::lround(semitones);
    std::ostringstream out;
    out << names[((nearest % 12) + 12) % 12] << nearest / 12 << " " << std::showpos
        << std::lround((semitones - static_cast<double>(nearest)) * 100) << " cents";
    return out.str();
}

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
    const double sent = recorder.position_at(down.sent);
    const double pressed = recorder.position_at(down.handled);
    const rig::Heard heard = rig::hear(recorder, 0.5, HEAR_LIMIT);
    say_dropouts(heard, heard.mended);
    const Sound& sound = heard.mended.sound;
    const auto& onset = heard.onset;
    run().release(key.keysym);
    ASSERT_TRUE(onset) << "key " << key.key << " pressed at " << pressed
                       << " s into the recording: nothing heard within " << HEAR_LIMIT.count() << " ms; "
                       << heard.mended.describe();
    EXPECT_GT(*onset, sent - PLACEMENT_SLACK) << "sound at " << *onset << " s, before key " << key.key
                                              << " was pressed at " << sent << " s; " << heard.mended.describe();
    EXPECT_LT(*onset, pressed + 0.5) << "key " << key.key << " pressed at " << pressed << " s, its note began only at "
                                     << *onset << " s; " << heard.mended.describe();

    // A tenth of a second in: past the hammer's noise and the attack's
    // slight sharpness.
    const auto hz = rig::pitch_hz(sound.between(*onset + 0.1, *onset + 0.4), sound.rate);
    ASSERT_TRUE(hz) << "key " << key.key << ": no pitch in the sound at " << *onset + 0.1 << " s; "
                    << heard.mended.describe();
    EXPECT_NEAR(*hz / key.hz, 1.0, 0.015)
        << "key " << key.key << " should sound " << key.note << " (" << key.hz << " Hz), heard " << *hz << " Hz ("
        << nearest_note(*hz) << ") at " << *onset << " s; " << heard.mended.describe();

    const auto starts = heard.mended.note_starts();
    EXPECT_EQ(starts.size(), 1u) << "one press of key " << key.key << " should start one note; the recording has "
                                 << starts.size() << " onsets; " << heard.mended.describe();
}

INSTANTIATE_TEST_SUITE_P(Keys, NoteKeySounds, ::testing::ValuesIn(rig::piano::note_keys()),
                         [](const auto& info) { return std::string(info.param.key) + "_" + info.param.note; });

// ---------------------------------------------------------------- logged runs

// The program's calls are logged from outside, to tell when it started each
// note and which presses it handled in one go, with no frame drawn between
// them: the notes are judged against the program's own handling of the
// keys, not against how quickly a busy machine let it run.
class LoggedSession : public PianoSession {
protected:
    void configure(rig::RunOptions& options) const override
    {
        options.preload = preload::logging_to(rig::artefacts_dir(options.name) / CALL_LOG);
    }
    static constexpr const char* CALL_LOG = "calls.log";
    static std::filesystem::path call_log(const rig::PianoRun& run) { return run.artefacts() / CALL_LOG; }
};

// ---------------------------------------------------------------- layering

using Layering = LoggedSession;

// Three quick presses of one key, each let go after half the gap: three
// notes that overlap, each to the end of its sample, not one note restarted.
TEST_F(Layering, ThreePressesSoundThreeWholeNotes)
{
    const NoteKey& key = rig::piano::note_key(0);
    const Sound note = note_file(key);
    const double length = note.seconds();
    constexpr auto GAP = rig::milliseconds{60};
    rig::Recorder& recorder = record();

    // Stimulus timing, not a wait for a result: presses GAP apart.
    std::vector<rig::KeyTimes> pressed;
    const auto start = rig::Clock::now();
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_until(start + i * GAP);
        pressed.push_back(run().press(key.keysym));
        std::this_thread::sleep_until(start + i * GAP + GAP / 2);
        run().release(key.keysym);
    }
    // Time enough to hear all three notes to their ends.
    const rig::Heard heard =
        rig::hear(recorder, length + 0.6, HEAR_LIMIT + rig::milliseconds{static_cast<long>((length + 2) * 1000)});
    ASSERT_TRUE(heard.onset) << "nothing heard after three presses of key " << key.key << "; "
                             << heard.mended.describe();

    // The program started three notes, each after its key went down.
    preload::CallLog log(call_log(run()));
    log.update();
    const std::vector<rig::Clock::time_point> started = rig::note_start_times(log.calls());
    ASSERT_EQ(started.size(), 3u) << "three presses of key " << key.key << " should start three notes; log "
                                  << call_log(run());
    // Both times are read from the same monotonic clock, the program's in
    // its own process: no slack is due.
    std::vector<double> calls;
    for (std::size_t i = 0; i < 3; ++i) {
        calls.push_back(recorder.position_at(started[i]));
        EXPECT_GE(started[i], pressed[i].sent)
            << "note " << i + 1 << " started at " << calls[i] << " s, before its key went down at "
            << recorder.position_at(pressed[i].sent) << " s";
    }

    // The later notes lie whole mixer blocks after the first: as many as
    // lie between the program's calls, give or take what a busy machine does
    // to the mixer's pace.
    const rig::FoundNotes found = rig::find_layered(heard, note, calls);
    say_dropouts(heard, found.mended);
    const rig::Mended& mended = found.mended;
    const std::vector<rig::Placed>& layered = found.notes;
    const long rate = heard.recording.rate;
    const Sound& sound = mended.sound;
    const long last = layered.back().start;
    const long end = last + static_cast<long>(note.samples.size());

    std::ostringstream where;
    where << "presses at";
    for (const rig::KeyTimes& p : pressed)
        where << " " << recorder.position_at(p.sent);
    where << " s, notes started by the program at";
    for (double c : calls)
        where << " " << c;
    where << " s, found starting at";
    for (const rig::Placed& p : layered)
        where << " " << static_cast<double>(p.start) / rate;
    where << " s";

    // The whole recording, from the first onset to the end of the last
    // sample, is the three samples summed: each sounds to its end although
    // its key went up after 30 ms.
    EXPECT_LT(found.unexplained, 0.05) << "the sound is not three whole notes layered: " << found.unexplained * 100
                                       << " % of it unexplained; " << where.str() << "; " << mended.describe();

    // Louder together than one alone, at the same age of the newest note.
    const double together =
        rig::rms(sound.between(static_cast<double>(last) / rate + 0.01, static_cast<double>(last) / rate + 0.3));
    const double single = found.loudness.front() * rig::rms(note.between(0.01, 0.3));
    EXPECT_GT(together, 1.2 * single) << "three layered notes should be louder than one: RMS " << together
                                      << " against " << single << " for one note; " << where.str() << "; "
                                      << mended.describe();

    // Still sounding near the end of the sample, then silent after it.
    const double tail_start = static_cast<double>(last) / rate + length - 0.8;
    const double tail = rig::rms(sound.between(tail_start, tail_start + 0.4));
    const double expected_tail = found.loudness.front() * rig::rms(note.between(length - 0.8, length - 0.4));
    EXPECT_GT(tail, 0.8 * expected_tail) << "released after 30 ms, the notes should sound on to the end of the "
                                         << length << " s sample: RMS " << tail << " at " << tail_start
                                         << " s, at least " << expected_tail << " expected; " << mended.describe();
    const double after_end =
        rig::rms(sound.between(static_cast<double>(end) / rate + 0.02, static_cast<double>(end) / rate + 0.3));
    EXPECT_LT(after_end, rig::SILENCE) << "sound goes on after the last sample's end at "
                                       << static_cast<double>(end) / rate << " s (RMS " << after_end << "); "
                                       << mended.describe();
}

// ---------------------------------------------------------------- chord

using Chord = LoggedSession;

TEST_F(Chord, SevenKeysTogetherStartTogether)
{
    std::vector<unsigned long> keys;
    std::vector<Sound> notes;
    for (const NoteKey& key : rig::piano::note_keys()) {
        keys.push_back(key.keysym);
        notes.push_back(note_file(key));
    }
    rig::Recorder& recorder = record();
    const rig::KeyTimes down = run().press_together(keys);
    const double sent = recorder.position_at(down.sent);
    const double pressed = recorder.position_at(down.handled);
    const rig::Heard heard = rig::hear(recorder, 1.2, HEAR_LIMIT);
    const auto& onset = heard.onset;
    run().release_together(keys);
    ASSERT_TRUE(onset) << "nothing heard after pressing A to G together; " << heard.mended.describe();
    EXPECT_LT(*onset - pressed, 0.5) << "keys pressed at " << pressed << " s, the chord began at " << *onset << " s; "
                                     << heard.mended.describe();

    const rig::FoundNotes chord = rig::find_together(heard, notes);
    say_dropouts(heard, chord.mended);
    const rig::Mended& mended = chord.mended;
    const std::vector<double>& loudness = chord.loudness;
    const long rate = heard.recording.rate;
    const long first = std::lround(*onset * static_cast<double>(rate));

    std::ostringstream starts;
    std::vector<double> ms;
    for (std::size_t k = 0; k < chord.notes.size(); ++k) {
        ms.push_back(1000.0 * static_cast<double>(chord.notes[k].start - first) / static_cast<double>(rate));
        starts << " " << rig::piano::note_key(static_cast<int>(k)).note << " " << ms.back() << " ms (x" << loudness[k]
               << ")";
    }
    EXPECT_LT(chord.unexplained, 0.05) << "the recording is not the seven notes: " << chord.unexplained * 100
                                       << " % of it unexplained; best fit, starts after the first sound at " << *onset
                                       << " s (and loudness):" << starts.str() << "; " << mended.describe();
    // Each note as loud as the others: none missing, none doubled.
    std::vector<double> sorted = loudness;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    EXPECT_TRUE(sorted.front() > 0.8 * median && sorted.back() < 1.25 * median)
        << "the seven notes should sound equally loud; starts after the first sound at " << *onset
        << " s (and loudness):" << starts.str() << "; " << mended.describe();

    // Judged against the program's own inputs, not the machine's pace: each
    // note starts no earlier than its key went down, and the notes whose
    // presses the program handled in one go (all queued when it took the
    // first, no frame drawn in between) start within one mixer block (1024
    // frames, 23.2 ms) of each other; a busy machine may hand the program
    // the first press before the rest are queued, and those notes may then
    // start later. No note starts ahead of one pressed before it.
    constexpr double BLOCK_MS = rig::MIXER_BLOCK * 1000.0 / 44100;
    for (std::size_t k = 0; k < chord.notes.size(); ++k) {
        const double start = chord.start(k);
        const NoteKey& key = rig::piano::note_key(static_cast<int>(k));
        EXPECT_GT(start, sent - PLACEMENT_SLACK)
            << key.note << " started at " << start << " s, before its key " << key.key << " went down at " << sent
            << " s; starts (ms after the first sound at " << *onset << " s):" << starts.str() << "; "
            << mended.describe();
    }
    preload::CallLog calls(call_log(run()));
    calls.update();
    const rig::HandledPresses presses = rig::handled_presses(calls.calls());
    const auto& runs = presses.runs;
    std::ostringstream handled;
    std::vector<int> started;
    for (const auto& batch : runs) {
        handled << " [";
        for (const int slot : batch) {
            handled << " " << (slot >= 0 && slot < rig::piano::NOTE_COUNT ? rig::piano::note_key(slot).note : "?");
            started.push_back(slot);
        }
        handled << " ]";
    }
    std::cout << "[ chord    ] started in runs with no frame between them:" << handled.str()
              << "; starts (ms after the first sound):" << starts.str() << "\n";
    std::vector<int> each_once = started;
    std::sort(each_once.begin(), each_once.end());
    ASSERT_EQ(each_once, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}))
        << "the program should start each of the seven notes once; it started, in runs without a frame "
           "between them:"
        << handled.str() << "; log " << calls.file();
    EXPECT_EQ(presses.drawn_too_soon, "")
        << "the program should handle every queued press before it draws; started in runs:" << handled.str() << "; log "
        << calls.file();
    for (const auto& batch : runs) {
        double earliest = 1e9, latest = -1e9;
        for (const int slot : batch) {
            earliest = std::min(earliest, ms[static_cast<std::size_t>(slot)]);
            latest = std::max(latest, ms[static_cast<std::size_t>(slot)]);
        }
        EXPECT_LE(latest - earliest, BLOCK_MS + 1.0)
            << "notes the program started with no frame between them should sound together (at most one "
               "mixer block apart); started in runs:"
            << handled.str() << "; starts (ms after the first sound at " << *onset << " s):" << starts.str() << "; "
            << mended.describe();
    }
    EXPECT_TRUE(std::is_sorted(ms.begin(), ms.end(), [](double a, double b) { return a < b - 1.0; }))
        << "a note started ahead of one pressed before it; starts in press order (ms after the first sound "
           "at "
        << *onset << " s):" << starts.str() << "; started in runs:" << handled.str() << "; " << mended.describe();
}

}  // namespace
}  // namespace e2e
