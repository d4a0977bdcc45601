// The private servers: Xvfb, and PulseAudio or PipeWire with the program's
// null sink and the control's. One of the headers rig.h gathers.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "basics.h"
#include "sound_server_table.h"

namespace rig {

// ---------------------------------------------------------------- servers

struct XServerOptions {
    int width = 1600;
    int height = 1000;
    int depth = 24;
    milliseconds start_limit = SERVER_START_LIMIT;
};

// Xvfb on a free display number (chosen by the server, -displayfd), ready
// once the constructor returns; throws std::runtime_error if it does not
// come up within the limit. Keyboard autorepeat is off: a key held down
// through XTest stays down, without repeated presses.
class XServer {
public:
    explicit XServer(XServerOptions options = {});
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    std::string display_;
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

// Sets an X server's keyboard layout as a user's setxkbmap does: layouts
// such as "fr" or "us,ru" (the first group active), a variant such as
// "dvorak" ("" for none). A program that reads the layout at start-up
// sees it from its next start. Throws std::runtime_error if setxkbmap
// fails.
void set_keyboard_layout(const std::string& display, const std::string& layouts, const std::string& variant = "");

// SoundServerKind and each sound server's row (sound_server_table.h) are
// made from sound_servers.tsv, the one table of the sound servers: what
// Debian desktops play through.
// Every sound server, in the table's order; the first is the default.
const std::vector<SoundServerKind>& all_sound_servers();
// Its row of the table.
const SoundServerRow& row_of(SoundServerKind kind);
// From PIANO_RIG_SOUND_SERVER: a kind of the table ("pulseaudio",
// "pipewire"), the first when unset or empty; throws std::runtime_error on
// anything else.
SoundServerKind sound_server_from_environment();
// Its name in the table ("PulseAudio"), for messages.
const char* name_of(SoundServerKind kind);

// A sound server in a private runtime folder with two null sinks, ready
// (answers pactl) once the constructor returns; throws std::runtime_error
// otherwise. Clients talk to either server through the PulseAudio protocol.
// Touches nothing of the user's.
//
// The first sink is the default, where the program under test plays. The
// second holds the control: a steady tone, played by an ordinary client
// (pacat) from the constructor on, through the same server. A gap the
// server makes (its clients' data came too late) shows in both at once; the
// control never misses its data, so a gap it has is the server's own.
class SoundServer {
public:
    explicit SoundServer(SoundServerKind kind = sound_server_from_environment(),
                         milliseconds start_limit = SERVER_START_LIMIT);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // "unix:/.../native", for PULSE_SERVER.
    std::string server() const;
    // What the default sink plays, as a source to record.
    std::string monitor() const { return std::string(SINK) + ".monitor"; }
    // What the control sink plays.
    std::string control_monitor() const { return std::string(CONTROL_SINK) + ".monitor"; }
    // The private folder: the servers' sockets and state.
    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
    // What one of its programs (its table row's: "pulseaudio"; "pipewire",
    // "wireplumber", "pipewire-pulse") wrote to stderr: its log.
    std::filesystem::path log_file(const std::string& program) const { return runtime_dir_ / (program + ".log"); }
    // The process that mixes, its row's first: pulseaudio, or pipewire.
    pid_t pid() const { return pids_.front(); }
    // The environment a sound client of this server needs, on top of base.
    Environment client_environment(Environment base) const;
    // Ends every process of the server now, under its clients, as a restart
    // or a crash does: their connections break. Nothing is started again,
    // and pid() may no longer be asked for.
    void end();

private:
    static constexpr const char* SINK = "rig_sink";
    static constexpr const char* CONTROL_SINK = "rig_control";
    struct ControlTone;

    SoundServerKind kind_;
    std::filesystem::path runtime_dir_;
    std::filesystem::path socket_;
    std::vector<pid_t> pids_;
    std::unique_ptr<ControlTone> tone_;
    void start(Environment env, milliseconds start_limit);
    void stop();
};

}  // namespace rig
