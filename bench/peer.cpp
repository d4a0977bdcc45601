#include "peer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>

namespace bench {

Peer::Peer(rig::Environment environment, int period, const std::filesystem::path& output_dir)
    : fifo_(output_dir / "shell.fifo")
{
    std::filesystem::create_directories(output_dir);
    std::filesystem::remove(fifo_);
    if (mkfifo(fifo_.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + fifo_.string() + " failed");
    // Held open for both ends, so that opening it never waits for the other
    // side and fluidsynth never reads an end of file between two notes.
    shell_ = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    if (shell_ < 0)
        throw std::runtime_error("cannot open " + fifo_.string());
    rig::LaunchOptions options;
    // The rig's launcher gives a program /dev/null for stdin; the shell
    // hands fluidsynth the FIFO instead.
    options.binary = "/bin/sh";
    options.args = {"-c",
                    "exec fluidsynth -a pulseaudio -z " + std::to_string(period) + " -R 0 -C 0 -n -q \"$0\" < \"$1\"",
                    PEER_SOUNDFONT, fifo_.string()};
    options.working_dir = output_dir;
    options.environment = std::move(environment);
    options.output_dir = output_dir;
    program_ = rig::launch(std::move(options));
}

Peer::~Peer()
{
    program_->kill();
    close(shell_);
    std::error_code ignored;
    std::filesystem::remove(fifo_, ignored);
}

void Peer::type(const std::string& line)
{
    if (write(shell_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot write to fluidsynth's shell");
}

rig::Clock::time_point Peer::note_on(int midi_key)
{
    type("noteon 0 " + std::to_string(midi_key) + " 127\n");
    return rig::Clock::now();
}

void Peer::note_off(int midi_key)
{
    type("noteoff 0 " + std::to_string(midi_key) + "\n");
}

int midi_key(double hz)
{
    return static_cast<int>(std::lround(69 + 12 * std::log2(hz / 440.0)));
}

}  // namespace bench
