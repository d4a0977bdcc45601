// Any program run by the rig, in a process group of its own: a program
// started and left running (Program, optionally fed through its standard
// input), a tool run for its output (run_tool), and pacat fed a stream of
// sound (PacatFeeder). Each wait on one is bounded. One of the headers rig.h gathers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "basics.h"

namespace rig {

// ---------------------------------------------------------------- programs

// Any program: underneath PianoRun, run_tool and PacatFeeder, and the
// benchmark's peer.
struct LaunchOptions {
    // The piano itself is started through PianoRun (run.h) only. A bare
    // name is looked up in PATH.
    std::filesystem::path binary;
    std::vector<std::string> args;
    std::filesystem::path working_dir = build_dir();
    Environment environment = Environment::inherited();
    // stdout.txt and stderr.txt go here (created if missing); when empty,
    // into artefacts_dir("unnamed").
    std::filesystem::path output_dir;
    // Its standard input: /dev/null, or when fed, a pipe that Program::feed
    // writes to. The pipe stays open until the program ends, so it never
    // reads an end of file between two writes.
    bool fed = false;
    // A fed program's pipe holds this many bytes and no more (a multiple of
    // the page size): a write then waits until the program has read what
    // the pipe held. 0: the system's default.
    int input_bytes = 0;
};

struct ExitResult {
    bool exited = false;  // ended by exit(); status is valid
    int status = -1;
    int signal = 0;           // ended by this signal (0: it did not)
    bool timed_out = false;   // still running at the limit, so it was killed
    milliseconds elapsed{0};  // from the wait's start to the end seen
    Clock::time_point ended;  // when the end was seen
    // "exit status 0", "killed by signal 11", "did not end within 1000 ms"...
    std::string describe() const;
};

// One run of a program, its own process group.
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

    // A fed program's input: writes all of data; false if the program no
    // longer reads it (it ended).
    bool feed(const void* data, std::size_t size);
    // The pipe's descriptor, to poll for room in it (-1 when not fed).
    int input() const { return input_; }

    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<ExitResult> result_;
    std::filesystem::path stdout_path_;
    std::filesystem::path stderr_path_;
    void reap(int wait_status, Clock::time_point started);
};

// Launches options.binary and returns the running program.
std::unique_ptr<Program> launch(LaunchOptions options);

// A tool run to its end for what it writes.
struct ToolRun {
    ExitResult result;
    std::string out;
    std::string err;
    bool succeeded() const { return result.exited && result.status == 0; }
    // How it ended, and both its streams.
    std::string describe() const;
};
// Runs argv (argv[0] looked up in PATH) from the build folder, stdin from
// /dev/null, until it ends or limit passes (then it is killed: timed_out).
// Throws std::runtime_error if it cannot be started.
ToolRun run_tool(const std::vector<std::string>& argv, Environment environment = Environment::inherited(),
                 milliseconds limit = TOOL_LIMIT);

// pacat playing raw frames, s16le stereo at SAMPLE_RATE, that a thread of
// ours writes to its input as one block after another, each once its pipe
// has room for it: as steady a stream as a program's own sound output. The
// thread ends when pacat does, or with the feeder.
class PacatFeeder {
public:
    static constexpr int CHANNELS = 2;
    // The block to write next: called on the feeder's thread only, with
    // each block written whole before the next is asked for.
    using NextBlock = std::function<std::span<const std::int16_t>()>;
    // pacat_options: its stream's own (--device, --latency-msec...).
    // input_bytes: as LaunchOptions. pacat's streams go to output_dir.
    // Throws std::runtime_error if pacat cannot be started.
    PacatFeeder(const std::vector<std::string>& pacat_options, Environment environment,
                const std::filesystem::path& output_dir, int input_bytes, NextBlock next);
    // Ends pacat, then the thread.
    ~PacatFeeder();
    PacatFeeder(const PacatFeeder&) = delete;
    PacatFeeder& operator=(const PacatFeeder&) = delete;

    std::string stderr_text() const { return pacat_->stderr_text(); }

private:
    std::unique_ptr<Program> pacat_;
    NextBlock next_;
    std::atomic<bool> stop_{false};
    std::thread writer_;  // last: it starts once the rest is in place
    void write_blocks();
};

}  // namespace rig
