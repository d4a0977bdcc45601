// The private X server (Xvfb) and sound server (PulseAudio, or PipeWire with
// its PulseAudio service, with the program's null sink and the control's).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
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

const std::vector<SoundServerKind>& all_sound_servers()
{
    static const std::vector<SoundServerKind> all = detail::kinds_of(SOUND_SERVER_ROWS);
    return all;
}

const SoundServerRow& row_of(SoundServerKind kind)
{
    for (const SoundServerRow& row : SOUND_SERVER_ROWS)
        if (row.kind == kind)
            return row;
    throw std::logic_error("a sound server kind without a row");
}

SoundServerKind sound_server_from_environment()
{
    const char* word = std::getenv("PIANO_RIG_SOUND_SERVER");
    if (!word || !*word)
        return SOUND_SERVER_ROWS[0].kind;
    std::string known;
    for (const SoundServerRow& row : SOUND_SERVER_ROWS) {
        if (std::string(word) == row.word)
            return row.kind;
        known += std::string(known.empty() ? "" : ", ") + "\"" + row.word + "\"";
    }
    throw std::runtime_error(std::string("PIANO_RIG_SOUND_SERVER=") + word + ": the rig knows " + known);
}

const char* name_of(SoundServerKind kind)
{
    return row_of(kind).name;
}

SoundServer::SoundServer(SoundServerKind kind, milliseconds start_limit) : kind_(kind)
{
    runtime_dir_ = detail::make_temp_dir("piano-rig-sound");
    // Where every server takes PulseAudio's clients: PulseAudio's socket
    // lies in PULSE_RUNTIME_PATH, pipewire-pulse's in XDG_RUNTIME_DIR's
    // pulse folder, the same.
    socket_ = runtime_dir_ / "pulse" / "native";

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
        start(env, start_limit);

        // The sinks are made through the server's PulseAudio protocol once
        // it answers, and the first made the default: under PipeWire,
        // WirePlumber, which keeps the default, is up once that takes.
        const Environment client = client_environment(Environment::inherited());
        const auto load_sink = [&](const char* sink) {
            std::vector<std::string> argv = {"pactl",
                                             "load-module",
                                             "module-null-sink",
                                             std::string("sink_name=") + sink,
                                             "rate=" + std::to_string(SAMPLE_RATE),
                                             "channels=2",
                                             "format=s16le"};
            for (const std::string& word : detail::words_of(row_of(kind_).sink_arguments))
                argv.push_back(word);
            return run_tool(argv, client, SERVER_COMMAND_LIMIT).succeeded();
        };
        std::vector<const char*> to_load = {SINK, CONTROL_SINK};
        bool ended = false;
        const bool answers = poll_until(
            [&] {
                while (std::filesystem::exists(socket_) && !to_load.empty() && load_sink(to_load.front()))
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

// The programs of the server's row, side by side, with its configuration
// files in the private folder's configuration home.
void SoundServer::start(Environment env, milliseconds start_limit)
{
    const SoundServerRow& row = row_of(kind_);
    const std::filesystem::path config = env.get("XDG_CONFIG_HOME").value();
    if (*row.config)
        std::filesystem::copy(row.config, config, std::filesystem::copy_options::recursive);
    detail::set_words(env, detail::words_of(row.environment));

    const std::string programs = row.programs;
    const std::string separator = " & ";
    for (std::size_t from = 0; from <= programs.size();) {
        const std::size_t to = std::min(programs.find(separator, from), programs.size());
        detail::SpawnOptions spawn;
        spawn.argv = detail::words_of(programs.substr(from, to - from), {{"{config}", config.string()}});
        from = to + separator.size();
        const std::string program = std::filesystem::path(spawn.argv.front()).filename();
        spawn.environment = env;
        spawn.working_dir = runtime_dir_;
        spawn.stdout_file = runtime_dir_ / (program + ".out");
        spawn.stderr_file = log_file(program);
        pids_.push_back(detail::spawn(spawn));
        // The others connect to the first: wait for its ready file.
        if (pids_.size() > 1 || !*row.ready)
            continue;
        const std::filesystem::path ready = runtime_dir_ / row.ready;
        if (!(poll_until([&] { return std::filesystem::exists(ready) || !detail::still_running(pids_.front()); },
                         start_limit) &&
              std::filesystem::exists(ready)))
            throw std::runtime_error(program + " made no " + row.ready + " within " +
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
