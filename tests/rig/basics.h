// The rig's basics: its clock, its folders, polling for a condition, and the
// environment of the processes it starts. One of the headers rig.h gathers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wait_limits.h"

namespace rig {

// The rate of the rig's sinks and recordings, and of the notes: frames a
// second.
constexpr int SAMPLE_RATE = 44100;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------- paths

// The piano under test: the build folder's own binary, or the installed
// launcher that PIANO_RIG_PROGRAM names (rig.cpp).
std::filesystem::path piano_binary();
// The build folder: the program's working directory (media/, musicals.ttf),
// or the installed data folder that PIANO_RIG_DATA_DIR names.
std::filesystem::path build_dir();
// <build>/artefacts/<name>/ (or PIANO_RIG_ARTEFACTS_DIR/<name>/), created (and emptied) on the first call per
// process for that name. Keep a failed run's files here.
std::filesystem::path artefacts_dir(const std::string& name);

// ---------------------------------------------------------------- waiting

// The time left until deadline, none once it has passed.
milliseconds left_until(Clock::time_point deadline);

// Calls done() every interval until it returns true or limit has passed;
// done() is always called once more at the limit. Whether it held.
bool poll_until(const std::function<bool()>& done, milliseconds limit,
                std::chrono::microseconds interval = milliseconds{10});

// ---------------------------------------------------------------- environment

// A set of environment variables for a child process.
class Environment {
public:
    // A copy of this process's own environment.
    static Environment inherited();
    // This process's own, with every place a program keeps its settings,
    // state, caches and runtime files (HOME, the XDG folders) inside dir.
    static Environment homed_in(const std::filesystem::path& dir);
    // No variables at all.
    static Environment empty();

    Environment& set(const std::string& name, const std::string& value);
    Environment& unset(const std::string& name);
    std::optional<std::string> get(const std::string& name) const;
    // "NAME=value" strings, as execve wants them.
    std::vector<std::string> entries() const;

private:
    std::map<std::string, std::string> vars_;
};

}  // namespace rig
