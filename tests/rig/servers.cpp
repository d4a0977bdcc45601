// The private X server (Xvfb) and sound server (PulseAudio, or PipeWire with
// its PulseAudio service, with the program's null sink and the control's).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal.h"
#include "run.h"

namespace rig {

// ---------------------------------------------------------------- XServer

namespace {

// Xvfb with its screen, writing its display number to number_fd once it
// listens.
pid_t spawn_xvfb(const XServerOptions& options, const std::filesystem::path& dir, int number_fd)
{
    detail::SpawnOptions spawn;
    spawn.argv = {
        "Xvfb",
        "-displayfd",
        std::to_string(number_fd),
        "-screen",
        "0",
        std::to_string(options.width) + "x" + std::to_string(options.height) + "x" + std::to_string(options.depth),
        "-nolisten",
        "tcp",
        "-noreset"};
    spawn.keep_fds = {number_fd};
    spawn.stdout_file = dir / "xvfb.log";
    spawn.stderr_file = dir / "xvfb.log";
    spawn.working_dir = dir;
    return detail::spawn(spawn);
}

// The display number Xvfb writes, a line; empty if none came by the deadline.
std::string read_display_number(int fd, Clock::time_point deadline)
{
    std::string number;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char c = 0;
        if (read(fd, &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    return number;
}

// Once the server answers a connection: its keyboard's autorepeat off, so
// that a key a test holds stays down without repeated presses. False if it
// never answered by the deadline.
bool answer_and_set_up(const std::string& display, pid_t pid, Clock::time_point deadline)
{
    void* d = detail::open_display(display, pid, left_until(deadline));
    if (!d)
        return false;
    detail::set_auto_repeat(d, false);
    XCloseDisplay(static_cast<Display*>(d));
    return true;
}

}  // namespace

XServer::XServer(XServerOptions options)
{
    const std::filesystem::path dir = detail::make_temp_dir("piano-rig-x");
    log_ = dir / "xvfb.log";
    const auto fail = [&](const std::string& what) {
        const std::string log = read_file(log_);
        detail::stop_group(pid_, SERVER_STOP_LIMIT);
        std::filesystem::remove_all(dir);
        throw std::runtime_error(what + "; its log:\n" + log);
    };

    int number_pipe[2];
    if (pipe2(number_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    pid_ = spawn_xvfb(options, dir, number_pipe[1]);
    close(number_pipe[1]);
    const auto deadline = Clock::now() + options.start_limit;
    const std::string number = read_display_number(number_pipe[0], deadline);
    close(number_pipe[0]);
    if (number.empty())
        fail("Xvfb did not report a display number");
    display_ = ":" + number;
    // Listening is not the same as answering: wait for a connection.
    if (!answer_and_set_up(display_, pid_, deadline))
        fail("Xvfb " + display_ + " does not accept connections");
}

XServer::~XServer()
{
    detail::stop_group(pid_, SERVER_STOP_LIMIT);
    std::error_code ignored;
    std::filesystem::remove_all(log_.parent_path(), ignored);
}

void set_keyboard_layout(const std::string& display, const std::string& layouts, const std::string& variant)
{
    std::vector<std::string> argv = {"setxkbmap", "-display", display, "-layout", layouts};
    if (!variant.empty())
        argv.insert(argv.end(), {"-variant", variant});
    if (const ToolRun set = run_tool(argv, Environment::inherited(), KEYBOARD_LAYOUT_LIMIT); !set.succeeded())
        throw std::runtime_error("setxkbmap -layout " + layouts + (variant.empty() ? "" : " -variant " + variant) +
                                 " failed on " + display + ": " + set.describe());
}

// ---------------------------------------------------------------- SoundServer

SoundServerKind sound_server_from_environment()
{
    const char* name = std::getenv("PIANO_RIG_SOUND_SERVER");
    if (!name || std::string(name) == "pulseaudio" || std::string(name).empty())
        return SoundServerKind::pulseaudio;
    if (std::string(name) == "pipewire")
        return SoundServerKind::pipewire;
    throw std::runtime_error(std::string("PIANO_RIG_SOUND_SERVER=") + name +
                             ": the rig knows \"pulseaudio\" and \"pipewire\"");
}

const char* name_of(SoundServerKind kind)
{
    return kind == SoundServerKind::pipewire ? "PipeWire" : "PulseAudio";
}

SoundServer::SoundServer(SoundServerKind kind, milliseconds start_limit) : kind_(kind)
{
    runtime_dir_ = detail::make_temp_dir("piano-rig-sound");

    // Every place the servers keep state or look for configuration lies
    // inside the private folder; no session bus is reached.
    Environment env = Environment::homed_in(runtime_dir_);
    env.set("PULSE_RUNTIME_PATH", runtime_dir_ / "pulse")
        .set("PULSE_STATE_PATH", runtime_dir_ / "state")
        .set("PIPEWIRE_RUNTIME_DIR", runtime_dir_)
        .unset("DBUS_SESSION_BUS_ADDRESS")
        .unset("PULSE_SERVER")
        .unset("PIPEWIRE_REMOTE");

    try {
        if (kind_ == SoundServerKind::pipewire)
            start_pipewire(env, start_limit);
        else
            start_pulseaudio(env);

        const Environment client = client_environment(Environment::inherited());
        // PulseAudio loads its sinks as it starts; PipeWire's are made
        // through its PulseAudio service once that answers, and the first
        // made the default: WirePlumber, which keeps the default, is up once
        // that takes.
        std::vector<const char*> to_load;
        if (kind_ == SoundServerKind::pipewire)
            to_load = {SINK, CONTROL_SINK};
        bool ended = false;
        const bool answers = poll_until(
            [&] {
                while (
                    std::filesystem::exists(socket_) && !to_load.empty() &&
                    run_tool({"pactl", "load-module", "module-null-sink", std::string("sink_name=") + to_load.front(),
                              "rate=" + std::to_string(SAMPLE_RATE), "channels=2", "format=s16le"},
                             client, SERVER_COMMAND_LIMIT)
                        .succeeded())
                    to_load.erase(to_load.begin());
                if (to_load.empty() &&
                    run_tool({"pactl", "set-default-sink", SINK}, client, SERVER_COMMAND_LIMIT).succeeded() &&
                    run_tool({"pactl", "get-sink-volume", SINK}, client, SERVER_COMMAND_LIMIT).succeeded())
                    return true;
                for (pid_t pid : pids_)
                    ended = ended || !detail::still_running(pid);
                return ended;
            },
            start_limit, milliseconds{20});
        if (answers && !ended) {
            tone_ = std::make_unique<ControlTone>(*this);
            return;
        }
        if (ended)
            throw std::runtime_error(std::string(name_of(kind_)) + " ended while starting");
        throw std::runtime_error(std::string(name_of(kind_)) + " did not come up within " +
                                 std::to_string(start_limit.count()) + " ms");
    } catch (const std::runtime_error& e) {
        std::string logs;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_dir_))
            if (entry.path().extension() == ".log")
                logs += "\n" + entry.path().filename().string() + ":\n" + read_file(entry.path());
        stop();
        throw std::runtime_error(e.what() + std::string("; the logs:") + logs);
    }
}

void SoundServer::start_pulseaudio(const Environment& env)
{
    socket_ = runtime_dir_ / "native";
    // Without norewinds every client that leaves costs seconds.
    const std::string sink_format = " rate=" + std::to_string(SAMPLE_RATE) + " channels=2 format=s16le norewinds=1";
    detail::SpawnOptions spawn;
    spawn.argv = {"pulseaudio",
                  "--daemonize=no",
                  "--exit-idle-time=-1",
                  "-n",
                  "--use-pid-file=no",
                  "--realtime=no",
                  "--high-priority=no",
                  "--log-target=stderr",
                  "--log-level=notice",
                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
                  std::string("--load=module-null-sink sink_name=") + SINK + sink_format,
                  std::string("--load=module-null-sink sink_name=") + CONTROL_SINK + sink_format};
    spawn.environment = env;
    spawn.working_dir = runtime_dir_;
    spawn.stdout_file = runtime_dir_ / "pulseaudio.out";
    spawn.stderr_file = log_file("pulseaudio");
    pids_.push_back(detail::spawn(spawn));
}

void SoundServer::start_pipewire(const Environment& env, milliseconds start_limit)
{
    socket_ = runtime_dir_ / "pulse" / "native";
    const std::filesystem::path config = runtime_dir_ / "config";
    // The graph's period held at 1024 frames (21 ms) or more. By default it
    // follows the smallest request, the recorder's 5 ms, and in a virtual
    // machine a thread now and then wakes 5 to 11 ms late: each such wake-up
    // of the PulseAudio service's data thread costs one period of silence,
    // for any client. At 1024 frames a steady tone plays clean.
    std::filesystem::create_directories(config / "pipewire" / "pipewire.conf.d");
    std::ofstream(config / "pipewire" / "pipewire.conf.d" / "51-piano-rig.conf")
        << "context.properties = {\n    default.clock.min-quantum = 1024\n}\n";
    // WirePlumber as Debian configures it, less what reaches beyond the
    // folder: no sound cards, MIDI ports, cameras or Bluetooth devices, and
    // nothing that wants a session bus (the portal ends without one).
    // WirePlumber 0.4 (Debian 12) reads Lua, 0.5 (Debian 13) its own
    // fragments; each ignores the other's.
    const std::filesystem::path wireplumber = config / "wireplumber";
    std::filesystem::create_directories(wireplumber / "main.lua.d");
    std::filesystem::create_directories(wireplumber / "bluetooth.lua.d");
    std::filesystem::create_directories(wireplumber / "wireplumber.conf.d");
    std::ofstream(wireplumber / "main.lua.d" / "51-piano-rig.lua")
        << "alsa_monitor.enabled = false\n"
           "v4l2_monitor.enabled = false\n"
           "libcamera_monitor.enabled = false\n"
           "default_access.properties[\"enable-flatpak-portal\"] = false\n";
    std::ofstream(wireplumber / "bluetooth.lua.d" / "51-piano-rig.lua") << "bluez_monitor.enabled = false\n";
    std::ofstream(wireplumber / "wireplumber.conf.d" / "51-piano-rig.conf")
        << "wireplumber.profiles = {\n"
           "  main = {\n"
           "    hardware.audio = disabled\n"
           "    hardware.bluetooth = disabled\n"
           "    hardware.video-capture = disabled\n"
           "    monitor.alsa = disabled\n"
           "    monitor.alsa-midi = disabled\n"
           "    monitor.bluez = disabled\n"
           "    monitor.bluez-midi = disabled\n"
           "    monitor.v4l2 = disabled\n"
           "    monitor.libcamera = disabled\n"
           "    support.portal-permissionstore = disabled\n"
           "    script.client.access-portal = disabled\n"
           "    support.reserve-device = disabled\n"
           "    support.logind = disabled\n"
           "  }\n"
           "}\n";

    for (const std::string program : {"pipewire", "wireplumber", "pipewire-pulse"}) {
        detail::SpawnOptions spawn;
        spawn.argv = {program};
        spawn.environment = env;
        // At the info level WirePlumber logs each plugin and script it
        // enables, once, at its start: what it reaches can be read back.
        if (program == "wireplumber")
            spawn.environment.set("WIREPLUMBER_DEBUG", "I");
        spawn.working_dir = runtime_dir_;
        spawn.stdout_file = runtime_dir_ / (program + ".out");
        spawn.stderr_file = log_file(program);
        pids_.push_back(detail::spawn(spawn));
        // The other two connect to pipewire's socket: wait for it. Without
        // it they would fail in ways of their own, far from the cause.
        if (pids_.size() == 1 && !(poll_until(
                                       [&] {
                                           return std::filesystem::exists(runtime_dir_ / "pipewire-0") ||
                                                  !detail::still_running(pids_.front());
                                       },
                                       start_limit) &&
                                   std::filesystem::exists(runtime_dir_ / "pipewire-0")))
            throw std::runtime_error("pipewire made no socket (pipewire-0) within " +
                                     std::to_string(start_limit.count()) + " ms" +
                                     (detail::still_running(pids_.front()) ? "" : ", it ended"));
    }
}

// ---------------------------------------------------------------- the control tone

namespace {

// 441 Hz: a period of exactly 100 frames, so one buffer of whole periods
// plays on seamlessly. A quarter of full scale: never near zero for more
// than a sample, never clipped.
constexpr int TONE_PERIOD = 100;
constexpr double TONE_AMPLITUDE = 0.25;
static_assert(SAMPLE_RATE % TONE_PERIOD == 0);

std::vector<std::int16_t> tone_buffer()
{
    std::vector<std::int16_t> frames;
    for (int i = 0; i < 44 * TONE_PERIOD; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lround(TONE_AMPLITUDE * 32767 * std::sin(2 * std::numbers::pi * i / TONE_PERIOD)));
        for (int channel = 0; channel < PacatFeeder::CHANNELS; ++channel)
            frames.push_back(v);
    }
    return frames;
}

}  // namespace

// pacat plays the tone, fed the same buffer again and again: an ordinary
// client, as the program is, asking for about the program's buffer (its
// stream, read back with pw-dump: a target of 1654 frames, 37.5 ms,
// refilled 551 frames, 12.5 ms, at a time). With the client library's
// default of 2 s the server always holds data for the tone, and its late
// periods would not show in it as they do in the program's sound. It plays
// until the server stops.
struct SoundServer::ControlTone {
    const std::vector<std::int16_t> frames = tone_buffer();
    PacatFeeder pacat;

    explicit ControlTone(const SoundServer& server)
        : pacat({std::string("--device=") + CONTROL_SINK, "--latency-msec=38", "--process-time-msec=13"},
                server.client_environment(Environment::inherited()), server.runtime_dir_ / "control-tone", 0,
                [this] { return std::span<const std::int16_t>(frames); })
    {
    }
};

void SoundServer::end()
{
    tone_.reset();
    // Clients first, the server they talk to last.
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid)
        detail::stop_group(*pid, SERVER_STOP_LIMIT);
    pids_.clear();
}

void SoundServer::stop()
{
    end();
    std::error_code ignored;
    std::filesystem::remove_all(runtime_dir_, ignored);
}

SoundServer::~SoundServer()
{
    stop();
}

std::string SoundServer::server() const
{
    return "unix:" + socket_.string();
}

Environment SoundServer::client_environment(Environment base) const
{
    // The server takes anonymous clients; the cookie path only keeps the
    // client library away from the user's own.
    base.set("PULSE_SERVER", server()).set("PULSE_COOKIE", runtime_dir_ / "cookie");
    return base;
}

}  // namespace rig
