// Which mixer blocks a chord's notes were heard in. The library's mixer
// starts a note at the start of its next block (rig::MIXER_BLOCK frames), so
// notes started in one block start together in the recording, to within a
// few samples, and a note started in the next lies a whole block later: a
// chord either sounds as one or is split. Each note is found by the rig's
// chord finder (rig::find_together) in the recording less what already
// sounded before the chord, every dropout in it read as the delay a sink
// makes when its client fell behind (rig::cut_out_dropouts): a dropout that
// replaced sound instead leaves the chord's notes out of place, and it is
// not told.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "hearing.h"

namespace bench {

// A chord is looked for from this long before its first call: the chord
// finder's lead-in and how far it looks before the first call lie inside it.
constexpr double CHORD_LEAD = 0.05;

// A chord as the program started it: its notes' slots and the returns of
// their al_set_sample_instance_playing calls (seconds on the recording's
// timeline), in the order called.
struct ChordPlayed {
    std::vector<int> slots;
    std::vector<double> called;
};

// Where its notes were heard.
struct ChordHeard {
    // Why it could not be told (notes not whole blocks apart, too much left
    // unexplained, and any dropout amid it); empty when it was.
    std::string untold;
    // Each note's start (samples into the recording with its dropouts cut
    // out) and its mixer block counted from the chord's first, in the order
    // called.
    std::vector<long> starts;
    std::vector<int> blocks;
    // Where it was looked for from, on the same timeline: CHORD_LEAD before
    // its first call.
    long from = 0;
    double unexplained = 1;  // the chord finder's

    bool split() const;
    // Where the notes called fell apart: the calls (from 1) after which the
    // next call's note was heard a block later, when every note called later
    // was heard in the same block or a later one; none when a note called
    // later was heard earlier.
    std::optional<std::vector<std::size_t>> split_after_calls() const;
};

// The chords, in the order played, heard in a recording in which the
// sounding notes (placed in the recording, as loud as their files) were all
// that sounded before the first chord, and nothing new sounded from until
// (seconds) on before the last chord had; notes holds each slot's file. Each
// chord is looked for from its first call to the next chord's first call,
// and is then part of what sounds under the next.
std::vector<ChordHeard> hear_chords(const rig::Sound& recording, const std::vector<rig::Placed>& sounding,
                                    const std::vector<ChordPlayed>& chords, double until,
                                    const std::array<rig::Sound, rig::piano::NOTE_COUNT>& notes);

}  // namespace bench
