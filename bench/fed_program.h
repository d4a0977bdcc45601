// A sound client the benchmark feeds through its standard input: the peer
// (fluidsynth, notes typed into its shell) and the pacat tone (raw blocks).
// Its input is a FIFO that we hold open for both ends, so that opening it
// never waits for the other side and the program never reads an end of file
// between two writes; the rig's launcher gives a program /dev/null, so a
// shell hands it the FIFO instead.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rig.h"

namespace bench {

class FedProgram {
public:
    // argv (argv[0] looked for on PATH) with its standard input the FIFO
    // <dir>/<fifo_name>; when pipe_bytes is given, the FIFO holds that much
    // and no more (a write waits for the program to have read what it held).
    // environment: the rig's for a program, with whatever the run adds;
    // stdout and stderr go to dir too. Throws std::runtime_error if it
    // cannot start.
    FedProgram(const std::vector<std::string>& argv, rig::Environment environment, const std::filesystem::path& dir,
               const std::string& fifo_name, std::optional<int> pipe_bytes = std::nullopt);
    ~FedProgram();  // kills the program, removes the FIFO
    FedProgram(const FedProgram&) = delete;
    FedProgram& operator=(const FedProgram&) = delete;

    // Writes all of data to its input; false if it could not.
    bool feed(const void* data, std::size_t size);
    // The FIFO's descriptor, to poll for room in it.
    int input() const { return fd_; }
    bool running() { return program_->running(); }
    std::string stderr_text() const { return program_->stderr_text(); }

private:
    std::filesystem::path fifo_;
    int fd_ = -1;
    std::unique_ptr<rig::Program> program_;
};

}  // namespace bench
