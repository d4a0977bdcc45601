// Running the built piano to its end for the start-up tests: under the
// suite's X and sound servers, with or without the allegro_fault library,
// in the build folder or in a scratch copy of its data.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rig.h"

namespace startup {

// A hang guard only; how long a run really takes is printed by each test.
constexpr rig::milliseconds RUN_LIMIT{15000};
// From launch to the first frame on screen, as a hang guard too.
constexpr rig::milliseconds SHOW_LIMIT{15000};

// One X server and one sound server for the whole test program, started on
// first use.
rig::Rig& servers();

// The environment of a run under servers(), with any preload or fault
// setting this test process may have inherited taken out.
rig::Environment piano_environment();

// The same with allegro_fault preloaded, logging to log; when function is
// not empty, its call-th call (from 1) fails.
rig::Environment fault_environment(const std::filesystem::path& log, const std::string& function = {},
                                   long call = 1);

struct Finished {
    rig::ExitResult exit;
    std::string out;
    std::string err;
    // Each write to stderr, as strace shows it (runs under strace only).
    std::vector<std::string> err_writes;
};

// Runs the piano to its end under strace, which notes every write to its
// stderr, at most limit (then kills it), keeping its streams in artefacts.
// A preload in the environment goes to the piano only, not to strace.
Finished run_to_end(const std::filesystem::path& artefacts, rig::Environment environment,
                    const std::filesystem::path& working_dir = rig::build_dir(),
                    rig::milliseconds limit = RUN_LIMIT);
// Its stderr got one write in all: the line comes out whole, never in parts.
::testing::AssertionResult written_at_once(const Finished& run);

// Any launch, e.g. valgrind with the piano as its argument, to its end.
Finished run_to_end(const rig::LaunchOptions& options, rig::milliseconds limit = RUN_LIMIT);

// Launches, waits for the first frame on screen (keys pressed before it
// are not listened to), presses and releases Q, and waits for the end at
// most end_limit. A run that shows nothing is killed and the test failed.
Finished quit_with_q(const rig::LaunchOptions& options, rig::milliseconds show_limit,
                     rig::milliseconds end_limit);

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
