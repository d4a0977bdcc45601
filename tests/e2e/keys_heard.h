// What the sound cases share, whoever plays the piano: one key pressed
// again and again and the layered notes judged, and a chord's seven notes
// judged as heard. The logged suites (sound_test.cpp) and the black-box
// cases (black_box_test.cpp) alike.
#pragma once

#include <string>
#include <vector>

#include "hearing.h"
#include "run.h"

namespace e2e {

// A key's note as the piano plays it: its sample file in the piano's data.
rig::Sound note_file(const rig::piano::NoteKey& key);
// The seven keys' notes, A to G.
std::vector<rig::Sound> note_files();

// Three quick presses of one key, each let go after HOLD and struck again
// HOLD later.
constexpr auto HOLD = rig::milliseconds{30};
static_assert(HOLD >= rig::KEY_SPACING);
constexpr int PRESSES = 3;

struct Stimulus {
    std::vector<rig::KeyTimes> pressed;
    std::vector<rig::KeyTimes> released;
};

// The presses, each scheduled from the one before it was handled: a late
// wake-up delays the rest rather than crowding them (stimulus timing, not a
// wait for a result).
Stimulus press_repeatedly(rig::PianoRun& run, const rig::piano::NoteKey& key);

// A press that went out within KEY_SPACING of the release before it would
// be the library's auto-repeat, not the program's to judge: a fatal failure
// then.
void check_spacing(const Stimulus& keys);

// Where the presses, the notes' starts (as the test knows them) and the
// notes found lie, for failure messages.
std::string where_layered(const Stimulus& keys, const rig::Recorder& recorder, const std::vector<double>& started_at,
                          const rig::FoundNotes& found);

// How the piano's mixer starts notes: at whole blocks (its sound output on
// Linux), where three presses HOLD apart always sound louder together than
// one by a fifth; or wherever its output's device has got to (DirectSound,
// under Wine), where the notes' phases at the spacing they came may take
// from that: there the sum is held to what the notes found make together.
enum class MixerSteps { whole_blocks, free };

// The whole recording, from the first onset to the end of the last sample,
// is the notes summed: each sounds to its end although its key went up after
// HOLD; together louder than one alone; silent after the last one's end.
void judge_layered(const rig::FoundNotes& found, const rig::Sound& note, const std::string& where, MixerSteps steps);

// The notes found, each as its start after the first sound (ms) and its
// loudness, for failure messages; ms holds the starts.
std::string chord_starts(const rig::FoundNotes& chord, double onset, std::vector<double>& ms);

// The recording is the seven notes, each as loud as the others: none
// missing, none doubled; and each started no earlier than its key.
void judge_chord_sound(const rig::FoundNotes& chord, double onset, double sent, const std::string& starts);

}  // namespace e2e
