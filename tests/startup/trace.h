// The piano's Allegro calls as the piano_preload library logged them, as a
// trace of readable lines in which every handle is named after what it is
// ("mixer", "sample[3]", "instance[2][17]"), and the trace the program ought
// to leave, built from one table of its start-up steps: the start-up up to a
// chosen failure, then the release of exactly what the calls before it
// created, in the one release order.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "piano.h"
#include "promises.h"

namespace startup {

using rig::piano::NOTE_COUNT;
// The program makes one sample instance for each sounding a note may have.
using rig::promise::SOUNDINGS_PER_NOTE;

// "media/Piano.ff.C3.ogg" ... "media/Piano.ff.B3.ogg" for slots 0 to 6.
inline std::string note_path(int slot)
{
    return rig::piano::note_key(slot).file;
}

// A run's log, read as a trace.
struct RunTrace {
    // The program's own calls, one line each.
    std::vector<std::string> program;
    // The process reached its normal end (the preload library's destructor
    // ran): no _exit, no signal.
    bool complete = false;
};

RunTrace read_run_trace(const std::filesystem::path& log);

// The program's calls for a start-up that succeeds, display font included.
std::vector<std::string> full_start_up();

// One call of start-up made to fail: the first line of full_start_up() that
// begins with the given text.
struct FailingCall {
    std::string function;
    long number = 0;  // which call of function it is, from 1
    // The start-up up to and including that call, failing as the preload
    // library makes it fail.
    std::vector<std::string> trace;
};
FailingCall failing_call(const std::string& line_start);

// The release of every handle that the calls of trace created, in the one
// release order: mixer, voice, bank (slots high to low, each sample before
// its instances, these high to low), font, queue, display; then the
// library's own shutdown, on every path.
std::vector<std::string> release_after(const std::vector<std::string>& trace);

// Equal traces, or a failure that shows where they part and a few lines
// around it (traces run to 210,000 lines: printing them whole helps no one).
::testing::AssertionResult same_trace(const std::vector<std::string>& expected, const std::vector<std::string>& actual);

// The trace with every run of the event loop's own calls (frames, queue
// waits and their timeouts) folded into the one line LOOP.
constexpr const char* LOOP = "(event loop)";
std::vector<std::string> fold_loop(const std::vector<std::string>& trace);

}  // namespace startup
