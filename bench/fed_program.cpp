/*
 * Starts a program whose standard input is a named pipe and keeps a descriptor to that pipe for
 * feeding it. The pipe is made, opened and sized before the launch, so the shell's redirect finds
 * it ready; exec then turns the shell into the program.
 */
#include "fed_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {

FedProgram::FedProgram(const std::vector<std::string>& argv, rig::Environment environment,
                       const std::filesystem::path& dir, const std::string& fifo_name, std::optional<int> pipe_bytes)
    : fifo_(dir / fifo_name)
{
    std::filesystem::create_directories(dir);
    // mkfifo fails on a path that exists, so one left by an earlier run goes first.
    std::filesystem::remove(fifo_);
    if (mkfifo(fifo_.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + fifo_.string() + " failed");
    fd_ = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("cannot open " + fifo_.string());
    // The kernel may round the size up and returns what it set: 5000 with 4096-byte pages becomes
    // 8192, which throws here.
    if (pipe_bytes && fcntl(fd_, F_SETPIPE_SZ, *pipe_bytes) != *pipe_bytes) {
        close(fd_);
        throw std::runtime_error("cannot make " + fifo_.string() + " hold " + std::to_string(*pipe_bytes) + " bytes");
    }
    rig::LaunchOptions options;
    // sh -c 'exec "$@" < "$0"' FIFO argv...: every word passed as it is.
    options.binary = "/bin/sh";
    options.args = {"-c", "exec \"$@\" < \"$0\"", fifo_.string()};
    options.args.insert(options.args.end(), argv.begin(), argv.end());
    options.working_dir = dir;
    options.environment = std::move(environment);
    options.output_dir = dir;
    try {
        program_ = rig::launch(std::move(options));
    } catch (...) {
        // The destructor does not run when the constructor throws.
        close(fd_);
        throw;
    }
}

FedProgram::~FedProgram()
{
    program_->kill();
    close(fd_);
    std::error_code ignored;
    std::filesystem::remove(fifo_, ignored);
}

bool FedProgram::feed(const void* data, std::size_t size)
{
    return write(fd_, data, size) == static_cast<ssize_t>(size);
}

}  // namespace bench
