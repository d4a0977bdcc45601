// What the start-up tests share beyond the one session fixture
// (e2e::PianoSession, which runs the piano for each of them and ends through
// rig::check_end): the build folder's data checked before each run, a
// scratch copy of it to spoil, the stderr of a start-up whose audio fails,
// and the time a run took, printed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "rig.h"
#include "run.h"
#include "session.h"

namespace startup {

// The start-up tests' fixture: a test whose build folder lacks data fails
// before its run.
class StartUpSession : public e2e::PianoSession {
protected:
    void SetUp() override;
};

// The run's stderr got one write in all: the line comes out whole, never in
// parts (runs under strace, Wrapper::strace, only).
::testing::AssertionResult written_at_once(const rig::PianoRun& run);

// What the piano writes when its audio cannot start: the lines of the
// system's audio libraries first, theirs (as the audio probe got them in the
// same environment), in whatever order they come, then its own line.
rig::StderrCheck after_audio_libraries(const std::string& theirs, const std::string& line);

// A working folder holding links to the build folder's seven notes and
// font, to be spoilt one way or another by the test: <artefacts>/work.
std::filesystem::path scratch_working_dir(const std::filesystem::path& artefacts);

// The build folder's data, which every run needs; an empty string when all
// of it is there, else what is missing.
std::string missing_data();

// Writes text to path, replacing whatever (file or link) is there.
void write_file(const std::filesystem::path& path, const std::string& text);

// Prints how long the wait for the end lasted (from launch, or from the Q
// press), for the reader of the test's output.
void report_time(const rig::ExitResult& exit, const std::string& since = "launch");

}  // namespace startup
