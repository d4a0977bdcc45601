// The piano's Allegro calls as the allegro_fault preload library logged them,
// turned into a trace of readable lines in which every handle is named after
// what it is ("mixer", "sample[3]", "instance[2][17]"), and the trace the
// program ought to leave: its start-up up to a chosen failure, then the
// release of exactly what it holds at that moment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "piano.h"

namespace startup {

using rig::piano::INSTANCES_PER_NOTE;
using rig::piano::NOTE_COUNT;

// "media/Piano.ff.C3.ogg" ... "media/Piano.ff.B3.ogg" for slots 0 to 6.
inline std::string note_path(int slot) { return rig::piano::note_key(slot).file; }

// What the program holds when start-up stops: what its release must destroy.
struct Held {
    bool display = false;
    bool queue = false;
    bool voice = false;
    bool mixer = false;
    int samples = 0;    // slots 0 .. samples-1 are loaded
    int instances = 0;  // created instances, filling the rows in slot order
    bool font = false;

    // Instances in the row of a slot.
    int row(int slot) const;
};

// The log, split at the moment the library's own shutdown starts.
struct CallLog {
    // The program's own calls while main ran, one line each (see render()).
    std::vector<std::string> program;
    // Calls the program made once the shutdown had started (none expected).
    std::vector<std::string> program_after_main;
    // What al_install_system handed to the exit handlers (symbol names).
    std::vector<std::string> exit_handlers;
    bool shutdown_started = false;
    bool shutdown_ended = false;
    // The process reached its normal end (the library's destructor ran).
    bool complete = false;
};

// Reads a log written by allegro_fault. A handle is named when the call that
// created it is seen; unknown handles read "0x...?", null ones "null".
CallLog read_call_log(const std::filesystem::path& log);

// The program's calls for a start-up that succeeds, display font included.
std::vector<std::string> full_start_up();
// The start-up up to and including the call-th call (from 1) of function,
// that one failing as allegro_fault makes it fail.
std::vector<std::string> start_up_failing_at(const std::string& function, long call);
// The release of what is held: bank (slots high to low, each sample before
// its instances, these high to low), font, mixer, voice, queue, display.
std::vector<std::string> release_of(const Held& held);
// Everything: a start-up that succeeds, at least one frame, release of all.
Held everything();

// Equal traces, or a failure that shows where they part and a few lines
// around it (traces run to 210,000 lines: printing them whole helps no one).
::testing::AssertionResult same_trace(const std::vector<std::string>& expected,
                                      const std::vector<std::string>& actual);

// The trace with every run of consecutive frames folded into one line
// "al_flip_display (repeated)".
std::vector<std::string> fold_frames(const std::vector<std::string>& trace);

}  // namespace startup
