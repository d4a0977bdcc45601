// Judging what the piano played: from the notes the program started (its
// logged Allegro calls, call_log.h) and the recording of its sink (with the
// control's gaps, Recorder::server_dropouts), which notes sounded, where,
// how loud, and what was lost to dropouts. A sound case presses keys, hears
// the recording and asks for the notes it expects:
//
//   const rig::KeyTimes down = run().press_together(keys);
//   const rig::Heard heard = rig::hear(recorder, 1.2, HEAR_LIMIT);
//   const rig::FoundNotes chord = rig::find_together(heard, files);
//   EXPECT_LT(chord.unexplained, 0.05) << chord.mended.describe();
//
// Link the CMake target piano_hearing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "call_log.h"
#include "rig.h"

namespace rig {

// ---------------------------------------------------------------- what the program started

// When the program set a note's instance playing (its call's return), in
// the order it did so.
std::vector<Clock::time_point> note_start_times(const std::vector<preload::Call>& calls);

// The notes the program started, as note slots in runs of handled events
// with no frame drawn between them, from the log's start on; and any frame
// it drew with presses still waiting: after a note's start without a look
// at the queue, or when its last look found events queued.
struct HandledPresses {
    std::vector<std::vector<int>> runs;
    std::string drawn_too_soon;
};
HandledPresses handled_presses(const std::vector<preload::Call>& calls);

// ---------------------------------------------------------------- what was heard

struct Heard {
    Sound recording;
    // The control's gaps on the recording's timeline: the server's own.
    std::vector<Dropout> server_gaps;
    // The recording with every dropout read as a delay: the sound's length
    // and onset, before it is lined up with a model of what was played.
    Mended mended;
    // The first sound, on mended's timeline; none if nothing was heard.
    std::optional<double> onset;
    // Every dropout in the recording once the wait was over.
    std::vector<Dropout> dropouts;
};

// Waits until the recording holds a sound and `after` seconds past its
// start, not counting dropouts: a busy machine may starve the player for a
// moment, and the sink then plays silence until it catches up.
Heard hear(const Recorder& recorder, double after, milliseconds limit);

// ---------------------------------------------------------------- which notes sounded

// A note file placed at a sample position of a recording.
struct Placed {
    const Sound* note;
    long start;
};

// What the recording would hold if exactly these notes sounded.
std::vector<float> mix(const std::vector<Placed>& notes, std::size_t length);

// The notes a recording was found to hold, on mended's timeline.
struct FoundNotes {
    std::vector<Placed> notes;
    std::vector<double> loudness;  // each note's gain against its file
    // The part of the recording the notes leave unexplained over the judged
    // stretch: residual RMS / recording RMS.
    double unexplained = 1;
    // The recording lined up with the notes found.
    Mended mended;

    // Where note k starts, in seconds.
    double start(std::size_t k) const;
};

// The mixer starts a note at the start of its next block of this many
// frames.
constexpr long MIXER_BLOCK = 1024;

// Presses of one key that layer: the same note file once per start time
// (positions on the recording's timeline of the program's calls), equally
// loud. The first lies at the first sound, the later ones whole mixer blocks
// after it, wherever they best explain the recording's first second, lined
// up with each placement tried (a dropout early on would otherwise misplace
// them). Judged from the first note to the end of the last.
FoundNotes find_layered(const Heard& heard, const Sound& note, const std::vector<double>& started);

// Different notes started together: every note placed at the first sound,
// each with its own loudness; then, until nothing moves, each moved to
// where it best matches what the others leave unexplained, which finds
// notes that started a block or two late as well. The recording is lined
// up with the notes at the first sound, and again after each pass with the
// notes as found; a note is matched only where the recording was heard.
// Judged over the first second.
FoundNotes find_together(const Heard& heard, const std::vector<Sound>& notes);

}  // namespace rig
