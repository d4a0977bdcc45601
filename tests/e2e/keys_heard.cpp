/*
 * Plays the key presses of the sound cases and judges the recording that comes of them. For
 * repeated presses, the stimulus is sent first and its real spacing checked, then the notes found
 * in the recording are judged as a sum of copies of one sample. For a chord, the starts are first
 * turned into text and milliseconds, and that text goes into the messages of the judging step.
 * Times compared with the sound are seconds in the recording. The judging functions use non-fatal
 * checks, so one run reports every property that fails.
 */
#include "keys_heard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace e2e {

rig::Sound note_file(const rig::piano::NoteKey& key)
{
    return rig::load_sample_file(rig::build_dir() / key.file);
}

std::vector<rig::Sound> note_files()
{
    std::vector<rig::Sound> notes;
    for (const rig::piano::NoteKey& key : rig::piano::note_keys())
        notes.push_back(note_file(key));
    return notes;
}

Stimulus press_repeatedly(rig::PianoRun& run, const rig::piano::NoteKey& key)
{
    Stimulus keys;
    // The first press has no release to wait for, and released.back() on an empty list would be
    // undefined. Each later wait counts from the time the previous event was handled, so presses
    // go out at least 60 ms apart: 30 ms held, 30 ms up.
    for (int i = 0; i < PRESSES; ++i) {
        if (i > 0)
            std::this_thread::sleep_until(keys.released.back().handled + HOLD);
        keys.pressed.push_back(run.press(key.keysym));
        std::this_thread::sleep_until(keys.pressed.back().handled + HOLD);
        keys.released.push_back(run.release(key.keysym));
    }
    return keys;
}

void check_spacing(const Stimulus& keys)
{
    // The gap runs from the earlier release being handled to the next press being sent. A fatal
    // failure leaves only this function, so the caller has to check for it before judging the
    // sound.
    for (std::size_t i = 1; i < keys.pressed.size(); ++i)
        ASSERT_GE(keys.pressed[i].sent - keys.released[i - 1].handled, rig::KEY_SPACING)
            << "the stimulus went out too close: press " << i + 1 << " left "
            << std::chrono::duration<double, std::milli>(keys.pressed[i].sent - keys.released[i - 1].handled).count()
            << " ms after the release before it was handled, under the " << rig::KEY_SPACING.count()
            << " ms a hand needs; the program is not judged by it";
}

std::string where_layered(const Stimulus& keys, const rig::Recorder& recorder, const std::vector<double>& started_at,
                          const rig::FoundNotes& found)
{
    std::ostringstream where;
    where << "presses at";
    for (const rig::KeyTimes& p : keys.pressed)
        where << " " << recorder.position_at(p.sent);
    where << " s, notes started at";
    for (double c : started_at)
        where << " " << c;
    where << " s, found starting at";
    for (std::size_t k = 0; k < found.notes.size(); ++k)
        where << " " << found.start(k);
    where << " s";
    return where.str();
}

// Needs at least one note found, or the index of the last one wraps round. The notes must be in
// order of start, since the last is taken as the newest.
void judge_layered(const rig::FoundNotes& found, const rig::Sound& note, const std::string& where, MixerSteps steps)
{
    const rig::Mended& mended = found.mended;
    const rig::Sound& sound = mended.sound;
    const double length = note.seconds();
    const double last = found.start(found.notes.size() - 1);
    const double end = last + length;
    EXPECT_LT(found.unexplained, 0.05) << "the sound is not " << PRESSES
                                       << " whole notes layered: " << found.unexplained * 100
                                       << " % of it unexplained; " << where << "; " << mended.describe();

    // Louder together than one alone, at the same age of the newest note.
    const double together = rig::rms(sound.between(last + 0.01, last + 0.3));
    // One note's level is the sample's own RMS scaled by the loudness found for the first note.
    // With 0.10 for one note, whole blocks ask for more than 0.12.
    const double single = found.loudness.front() * rig::rms(note.between(0.01, 0.3));
    if (steps == MixerSteps::whole_blocks) {
        EXPECT_GT(together, 1.2 * single) << "layered notes should be louder than one: RMS " << together << " against "
                                          << single << " for one note; " << where << "; " << mended.describe();
    } else {
        // The notes found are mixed at their own starts and measured over the same window, so
        // phases that cancel lower both sides alike. With 0.10 for one note and 0.15 layered, the
        // recording must exceed 0.12; with 0.11 layered, it must still exceed 0.10.
        rig::Sound notes_found{sound.rate, mended.as_heard(rig::mix(found.notes, sound.samples.size()))};
        const double layered = found.loudness.front() * rig::rms(notes_found.between(last + 0.01, last + 0.3));
        EXPECT_TRUE(together > single && together > 0.8 * layered)
            << "layered notes should be louder than one, and as loud as the notes found sound together: RMS "
            << together << " against " << single << " for one note and " << layered << " for the notes found; " << where
            << "; " << mended.describe();
    }

    // Still sounding near the end of the sample, then silent after it.
    const double tail_start = last + length - 0.8;
    // For a 3 s sample last started at 1.1 s, this window is 3.3 to 3.7 s, long after the keys
    // went up.
    const double tail = rig::rms(sound.between(tail_start, tail_start + 0.4));
    const double expected_tail = found.loudness.front() * rig::rms(note.between(length - 0.8, length - 0.4));
    EXPECT_GT(tail, 0.8 * expected_tail) << "released after " << HOLD.count()
                                         << " ms, the notes should sound on to the end of the " << length
                                         << " s sample: RMS " << tail << " at " << tail_start << " s, at least "
                                         << expected_tail << " expected; " << mended.describe();
    // The window opens 20 ms past the computed end, leaving room for small errors in placing the
    // note.
    const double after_end = rig::rms(sound.between(end + 0.02, end + 0.3));
    EXPECT_LT(after_end, rig::SILENCE) << "sound goes on after the last sample's end at " << end << " s (RMS "
                                       << after_end << "); " << mended.describe();
}

// Notes are named by index, so the chord must hold them in slot order. The starts are appended to
// ms, which is not cleared first. An onset at 2.000 s and a start at 2.012 s give 12 ms.
std::string chord_starts(const rig::FoundNotes& chord, double onset, std::vector<double>& ms)
{
    std::ostringstream starts;
    for (std::size_t k = 0; k < chord.notes.size(); ++k) {
        ms.push_back(1000.0 * (chord.start(k) - onset));
        starts << " " << rig::piano::note_key(static_cast<int>(k)).note << " " << ms.back() << " ms (x"
               << chord.loudness[k] << ")";
    }
    return starts.str();
}

void judge_chord_sound(const rig::FoundNotes& chord, double onset, double sent, const std::string& starts)
{
    const rig::Mended& mended = chord.mended;
    EXPECT_LT(chord.unexplained, 0.05) << "the recording is not the seven notes: " << chord.unexplained * 100
                                       << " % of it unexplained; best fit, starts after the first sound at " << onset
                                       << " s (and loudness):" << starts << "; " << mended.describe();
    // A copy is sorted because loudness is indexed by slot. Of seven values the median is the
    // fourth, so one doubled or missing note hardly moves it: six at 1 and one at 2 give a median
    // of 1, and 2 breaks the 1.25 limit.
    std::vector<double> sorted = chord.loudness;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    EXPECT_TRUE(sorted.front() > 0.8 * median && sorted.back() < 1.25 * median)
        << "the seven notes should sound equally loud; starts after the first sound at " << onset
        << " s (and loudness):" << starts << "; " << mended.describe();
    // Every note is held to the one time sent, less the slack allowed for placing a start in the
    // recording.
    for (std::size_t k = 0; k < chord.notes.size(); ++k) {
        const double start = chord.start(k);
        const rig::piano::NoteKey& key = rig::piano::note_key(static_cast<int>(k));
        EXPECT_GT(start, sent - rig::PLACEMENT_SLACK)
            << key.note << " started at " << start << " s, before its key " << key.key << " went down at " << sent
            << " s; starts (ms after the first sound at " << onset << " s):" << starts << "; " << mended.describe();
    }
}

}  // namespace e2e
