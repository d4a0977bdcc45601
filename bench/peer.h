// The peer the piano is held against: fluidsynth, playing the acoustic grand
// of the soundfont our notes are rendered from, through the rig's sound
// server, with notes typed into its shell as a user at a terminal would.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "rig.h"

namespace bench {

// The soundfont of the notes (Debian's musescore-general-soundfont-small).
constexpr const char* PEER_SOUNDFONT = "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3";

class Peer {
public:
    // fluidsynth -a pulseaudio -z period, dry (no reverb, no chorus, as the
    // notes are rendered), its shell fed through its standard input; its
    // streams go to output_dir. environment: the rig's for a program, with
    // whatever the run adds. Throws std::runtime_error if it cannot start.
    Peer(rig::Environment environment, int period, const std::filesystem::path& output_dir);

    // Types "noteon"/"noteoff" for a MIDI key at full velocity; returns the
    // moment the line was handed over.
    rig::Clock::time_point note_on(int midi_key);
    void note_off(int midi_key);
    bool running() { return shell_->running(); }
    std::string stderr_text() const { return shell_->stderr_text(); }

private:
    std::unique_ptr<rig::Program> shell_;
    void type(const std::string& line);
};

// The MIDI key of a pitch in Hz (A4 = 440 Hz = 69).
int midi_key(double hz);

}  // namespace bench
