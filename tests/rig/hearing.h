// Judging what the piano played: from the notes the program started (its
// logged Allegro calls, call_log.h) and the recording of its sink (with the
// control's gaps, Recorder::server_dropouts), which notes sounded, where,
// how loud, and what was lost to dropouts. One key's note is judged in one
// call:
//
//   const rig::KeyTimes down = run().press(key.keysym);
//   const rig::HeardNote note = rig::hear_note(recorder, key, down);
//   EXPECT_EQ(note.fault, "");
//
// A sound case with more notes hears the recording and asks for the notes
// it expects:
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
#include "piano.h"
#include "rig.h"
#include "wait_limits.h"

namespace rig {

// ---------------------------------------------------------------- what the program started

// Whether a call is the program starting a note: setting a sample instance
// playing (al_set_sample_instance_playing with true), the one definition of
// a note's start.
bool starts_a_note(const preload::Call& call);

// The program's note starts that log has read so far, in the order it made
// them.
std::vector<preload::Call> note_starts(const preload::CallLog& log);
// Updates log until it holds at least count note starts, or the limit
// passes; true if it does.
bool wait_for_note_starts(preload::CallLog& log, std::size_t count, milliseconds limit);
// When the program set a note's instance playing (its call's return), in
// the order it did so.
std::vector<Clock::time_point> note_start_times(const std::vector<preload::Call>& calls);
// The note slots the program started, in the order it started them.
std::vector<int> started_slots(const std::vector<preload::Call>& calls);

// How the program came to draw each frame (its al_flip_display calls, in
// order), from its own waits in calls: how long it waited for more events
// before it drew, whether it drew too soon for the promises, and, while
// nothing happened, how long after the frame before it drew and how much of
// that the machine added. Judged from the program's own calls alone, so a
// busy machine can delay a frame but never make one too soon.
struct Frame {
    // Events were taken since the frame before.
    bool after_events = false;
    // After events: from the last event taken to the wait that then ran
    // out; none if no wait ran out after it.
    std::optional<Clock::duration> waited;
    // After events, without a wait for the next key of a chord: none ran out
    // promise::CHORD_KEYS_TOGETHER or more after the last event.
    bool too_soon = false;
    // From the frame before (the end of its flip) to this one; none for the
    // first.
    std::optional<Clock::duration> since_last;
    // From the frame before to the deadline of the wait that ran out before
    // this frame (al_init_timeout's call and seconds): when the program
    // meant to draw next. None without a frame before or such a wait.
    std::optional<Clock::duration> aimed;
    // How long past that deadline the wait returned: the machine's delay in
    // waking the program, not the program's.
    Clock::duration woke_late{};
};
std::vector<Frame> frames_drawn(const std::vector<preload::Call>& calls);

// The notes the program started, as note slots in runs of handled events
// with no frame drawn between them, from the log's start on; and any frame
// it drew too soon after a note's start.
struct HandledPresses {
    std::vector<std::vector<int>> runs;
    std::string drawn_too_soon;
};
HandledPresses handled_presses(const std::vector<preload::Call>& calls);

// The program's note starts taken in groups of size, in order (each group a
// chord's notes, its keys pressed together).
struct StartedTogether {
    // From its first note's start to its last.
    Clock::duration span;
    // The longest time between one of its key-downs and the next, as the
    // library made them (their timestamps, in the log's event markers): how
    // far apart the keys reached the program.
    Clock::duration keys_longest_gap;
    // The frames the program flipped between its first note's start and its
    // last, and of those the ones drawn too soon.
    int frames_inside;
    int frames_too_soon;
};
std::vector<StartedTogether> started_together(const std::vector<preload::Call>& calls, std::size_t size);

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
// What hear() makes of a recording: its dropouts cut out (the server's told
// apart by server_gaps), its first sound, its dropouts.
Heard heard_in(Sound recording, std::vector<Dropout> server_gaps = {});
// A time on the recording's timeline (seconds), on the timeline of the
// recording with its dropouts cut out (mended's): each dropout before it
// taken away. For a time only: a duration is the same on both.
double with_dropouts_cut(const Mended& mended, double t);

// ---------------------------------------------------------------- one key's note

// A key's time on the recording's timeline is a lower bound: the recorder
// dates its first frame by the earliest arrival it saw, and a frame arrives
// only after it was played. A note placed in the recording may still seem
// this much early: PipeWire resamples between the program's rate and the
// graph's, moving a sound's first samples by up to a millisecond.
constexpr double PLACEMENT_SLACK = 0.001;
// A key's note is looked for from this long before the key on: a sound that
// began that shortly before it is found, and called too early.
constexpr double NOTE_LEAD = 0.1;
// A key's note begins at most this long after the key was handled.
constexpr double NOTE_LATENESS = 0.5;
// Its pitch is read over this stretch after its start: past the hammer's
// noise and the attack's slight sharpness.
constexpr double PITCH_FROM = 0.1;
constexpr double PITCH_TO = 0.4;
// ...and lies within this fraction of its key's fundamental: a quarter of
// a semitone.
constexpr double PITCH_TOLERANCE = 0.015;
// The recording is heard until this long after the note's start.
constexpr double NOTE_HEARD = 0.5;

// A note whose opening a gap of the server's swallowed is placed by this
// much of its file's start, matched where the recording was heard.
constexpr double SWALLOWED_MATCH = 0.3;

// Where the first note from `from` on (seconds on mended's timeline)
// starts, note being its sample file: its envelope rises within a window
// of its start, and where silence came before it, its first sound above
// the silence is its start. A gap the server made may have swallowed a
// note's opening, and the sound coming back after the gap starts no note
// (Mended::note_starts): where sound comes back after such a gap (from
// `from` on, before any rise) as a rise of its own would, the note is
// placed where its file best matches what was heard around the gap. None
// if no note starts.
std::optional<double> note_start(const Mended& mended, double from, const Sound& note);

// One key's note, heard from the recording of the sink. Whatever sounded
// before it (earlier notes still ringing, dropouts amid them) may stay in
// the recording: the note is the first that starts from NOTE_LEAD before
// the key on (note_start), so that a stall of the server's own that
// swallowed its opening is not the program's fault.
struct HeardNote {
    // The recording up to NOTE_HEARD after the note's start.
    Heard heard;
    // The key's times, on heard.mended's timeline.
    double sent = 0;
    double handled = 0;
    // The note's start, to the sample where silence came before it; none if
    // no note was heard.
    std::optional<double> onset;
    // Its pitch; none if it has none.
    std::optional<double> hz;
    // Everything wrong with it against the tolerances above, each said in
    // full; empty when the key sounded its note in time.
    std::string fault;
};
HeardNote hear_note(const Recorder& recorder, const piano::NoteKey& key, const KeyTimes& down,
                    milliseconds limit = HEAR_LIMIT);

// Waits until the notes of slots, sounding since the recording's first
// sound, have rung out: half a second past the longest one's file length
// after that sound without a sample ten times under the level of silence
// (a held note's last seconds lie near it). A dropout is silent too, and
// may come late: judged on the recording with its dropouts cut out, and
// never while it ends in one. Then the next note is heard alone. False at
// the limit.
bool wait_rung_out(const Recorder& recorder, const std::vector<int>& slots, milliseconds limit = RING_OUT_LIMIT);

// "A3 +12 cents": the note nearest a frequency, for saying what was heard.
std::string nearest_note(double hz);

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

// The same, where nothing says when the program started its notes or how
// its mixer steps (the Windows piano under Wine, whose DirectSound output
// mixes whatever the device played since it last looked): the first note
// at the first sound, each later one wherever its attack best matches what
// the notes before it leave unexplained, no earlier than its key (pressed:
// the presses' positions on the recording's timeline) nor than the note
// before, at most NOTE_LATENESS after its key.
FoundNotes find_layered_after_keys(const Heard& heard, const Sound& note, const std::vector<double>& pressed);

// Different notes started together: every note placed at the first sound,
// each with its own loudness; then, until nothing moves, each moved to
// where it best matches what the others leave unexplained, which finds
// notes that started a block or two late as well. The recording is lined
// up with the notes at the first sound, and again after each pass with the
// notes as found; a note is matched only where the recording was heard.
// Judged over the first second.
// latest: how long after the first sound a note is looked for (seconds;
// by default a little more than a few blocks).
FoundNotes find_together(const Heard& heard, const std::vector<Sound>& notes, std::optional<double> latest = {});

}  // namespace rig
