// Any program run by the rig, in a process group of its own. Part of rig.h.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basics.h"

namespace rig {

// ---------------------------------------------------------------- programs

// Any program: the tools the package tests run, and underneath PianoRun.
struct LaunchOptions {
    // The piano itself is started through PianoRun (run.h) only.
    std::filesystem::path binary;
    std::vector<std::string> args;
    std::filesystem::path working_dir = build_dir();
    Environment environment = Environment::inherited();
    // stdout.txt and stderr.txt go here (created if missing); when empty,
    // into artefacts_dir("unnamed").
    std::filesystem::path output_dir;
};

struct ExitResult {
    bool exited = false;  // ended by exit(); status is valid
    int status = -1;
    int signal = 0;           // ended by this signal (0: it did not)
    bool timed_out = false;   // still running at the limit, so it was killed
    milliseconds elapsed{0};  // from the wait's start to the end seen
    // "exit status 0", "killed by signal 11", "did not end within 1000 ms"...
    std::string describe() const;
};

// One run of a program, its own process group, stdin from /dev/null.
class Program {
public:
    explicit Program(LaunchOptions options);
    ~Program();  // kills the process group if still running
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // True until the process has ended (reaps it when it has).
    bool running();
    // Waits for the end at most limit; kills and reports timed_out past it.
    ExitResult wait(milliseconds limit);
    // SIGKILL to the whole group, then reap.
    void kill();

    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    std::optional<ExitResult> result_;
    std::filesystem::path stdout_path_;
    std::filesystem::path stderr_path_;
    void reap(int wait_status, Clock::time_point started);
};

// Launches options.binary and returns the running program.
std::unique_ptr<Program> launch(LaunchOptions options);

}  // namespace rig
