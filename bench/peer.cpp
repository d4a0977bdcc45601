/*
 * Runs fluidsynth as a child process and plays it by writing shell commands to its input, each
 * ended by a newline; a note's time is taken once its command has been written.
 */
#include "peer.h"

#include <cmath>
#include <stdexcept>

namespace bench {

Peer::Peer(rig::Environment environment, int period, const std::filesystem::path& output_dir)
{
    rig::LaunchOptions options;
    options.binary = "fluidsynth";
    options.args = {"-a", "pulseaudio", "-z", std::to_string(period), "-R", "0", "-C", "0", "-n", "-q", PEER_SOUNDFONT};
    options.working_dir = output_dir;
    options.environment = std::move(environment);
    options.output_dir = output_dir;
    options.fed = true;
    shell_ = rig::launch(std::move(options));
}

void Peer::type(const std::string& line)
{
    if (!shell_->feed(line.data(), line.size()))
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
    // Twelve keys to the octave from 440 Hz at key 69, rounded to the nearest: 220 Hz gives 69 -
    // 12 = 57.
    return static_cast<int>(std::lround(69 + 12 * std::log2(hz / 440.0)));
}

}  // namespace bench
