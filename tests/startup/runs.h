// Running the built piano to its end for the start-up tests, through the
// rig's one way to run it (rig::PianoRun): under the suite's X and sound
// servers, with or without the piano_preload library, under strace or
// valgrind, in the build folder or in a scratch copy of its data.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rig.h"
#include "run.h"

namespace startup {

// One X server and one sound server for the whole test program, started on
// first use.
rig::Rig& servers();

struct Finished {
    rig::ExitResult exit;
    std::string out;
    std::string err;
    // Each write to stderr, as strace shows it (runs under strace only).
    std::vector<std::string> err_writes;
    // How the run ended and where its artefacts are, for a failure message.
    std::string report;
};

// Runs the piano to its end, at most limit (then kills it); how long a run
// really takes is printed by each test (report_time). Failing start-ups run
// under strace (Wrapper::strace), which notes every write to the piano's
// stderr.
Finished run_to_end(const rig::RunOptions& options, rig::milliseconds limit = rig::RUN_LIMIT);
// Its stderr got one write in all: the line comes out whole, never in parts.
::testing::AssertionResult written_at_once(const Finished& run);

// Starts the piano, waits until it is ready (keys pressed before are not
// listened to), presses and releases Q, and waits for the end at most
// end_limit. A run that never gets ready is killed and the test failed.
Finished quit_with_q(const rig::RunOptions& options, rig::milliseconds ready_limit, rig::milliseconds end_limit);

// A working folder holding links to the build folder's seven notes and
// font, to be spoilt one way or another by the test: <artefacts>/work.
std::filesystem::path scratch_working_dir(const std::filesystem::path& artefacts);

// The build folder's data, which every run needs; an empty string when all
// of it is there, else what is missing.
std::string missing_data();

// Writes text to path, replacing whatever (file or link) is there.
void write_file(const std::filesystem::path& path, const std::string& text);

// Prints and records how long the wait for the end lasted (from launch, or
// from the Q press), for the reader of the test's output.
void report_time(const rig::ExitResult& exit, const std::string& since = "launch");

}  // namespace startup
