// The private X server (Xvfb) and sound server (PulseAudio with a null sink).
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal.h"

namespace rig {

namespace {

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool still_running(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) == 0;
}

}  // namespace

// ---------------------------------------------------------------- XServer

XServer::XServer(XServerOptions options)
{
    const std::filesystem::path dir = detail::make_temp_dir("piano-rig-x");
    log_ = dir / "xvfb.log";

    // Xvfb writes its display number to this pipe once it listens.
    int number_pipe[2];
    if (pipe2(number_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    detail::SpawnOptions spawn;
    spawn.argv = {"Xvfb",
                  "-displayfd",
                  std::to_string(number_pipe[1]),
                  "-screen",
                  "0",
                  std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                      std::to_string(options.depth),
                  "-nolisten",
                  "tcp",
                  "-noreset"};
    spawn.keep_fds = {number_pipe[1]};
    spawn.stdout_file = log_;
    spawn.stderr_file = log_;
    spawn.working_dir = dir;
    pid_ = detail::spawn(spawn);
    close(number_pipe[1]);

    const auto deadline = Clock::now() + options.start_limit;
    std::string number;
    for (;;) {
        pollfd p{number_pipe[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char c = 0;
        if (read(number_pipe[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(number_pipe[0]);
    if (number.empty()) {
        const std::string log = read_file(log_);
        detail::stop_group(pid_, milliseconds{1000});
        std::filesystem::remove_all(dir);
        throw std::runtime_error("Xvfb did not report a display number; its log:\n" + log);
    }
    display_ = ":" + number;

    // Listening is not the same as answering: wait for a connection.
    Display* d = nullptr;
    poll_until(
        [&] {
            d = XOpenDisplay(display_.c_str());
            return d || !still_running(pid_);
        },
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    if (d) {
        // A key a test holds stays down without repeats: the server's
        // autorepeat would otherwise turn a long hold into fresh presses.
        XKeyboardControl control{};
        control.auto_repeat_mode = AutoRepeatModeOff;
        XChangeKeyboardControl(d, KBAutoRepeatMode, &control);
        XSync(d, False);
        XCloseDisplay(d);
        return;
    }
    const std::string log = read_file(log_);
    detail::stop_group(pid_, milliseconds{1000});
    std::filesystem::remove_all(dir);
    throw std::runtime_error("Xvfb " + display_ + " does not accept connections; its log:\n" + log);
}

XServer::~XServer()
{
    detail::stop_group(pid_, milliseconds{2000});
    std::error_code ignored;
    std::filesystem::remove_all(log_.parent_path(), ignored);
}

// ---------------------------------------------------------------- SoundServer

SoundServer::SoundServer(milliseconds start_limit)
{
    runtime_dir_ = detail::make_temp_dir("piano-rig-pulse");
    const std::filesystem::path log = runtime_dir_ / "pulseaudio.log";

    // Every place PulseAudio keeps state or looks for configuration lies
    // inside the private folder.
    Environment env = Environment::inherited();
    env.set("HOME", runtime_dir_)
        .set("XDG_RUNTIME_DIR", runtime_dir_)
        .set("XDG_CONFIG_HOME", runtime_dir_ / "config")
        .set("XDG_STATE_HOME", runtime_dir_ / "state")
        .set("PULSE_RUNTIME_PATH", runtime_dir_ / "pulse")
        .set("PULSE_STATE_PATH", runtime_dir_ / "state")
        .unset("DBUS_SESSION_BUS_ADDRESS")
        .unset("PULSE_SERVER");

    detail::SpawnOptions spawn;
    spawn.argv = {
        "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--realtime=no",
        "--high-priority=no", "--log-target=stderr", "--log-level=notice",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (runtime_dir_ / "native").string(),
        // Without norewinds every client that leaves costs seconds.
        "--load=module-null-sink sink_name=" + sink_ + " rate=44100 channels=2 format=s16le norewinds=1"};
    spawn.environment = env;
    spawn.working_dir = runtime_dir_;
    spawn.stdout_file = log;
    spawn.stderr_file = runtime_dir_ / "pulseaudio.err";
    pid_ = detail::spawn(spawn);

    const Environment client = client_environment(Environment::inherited());
    bool answers = false;
    poll_until(
        [&] {
            answers = std::filesystem::exists(runtime_dir_ / "native") &&
                      detail::run_quietly({"pactl", "get-sink-volume", sink_}, client, milliseconds{3000});
            return answers || !still_running(pid_);
        },
        start_limit, milliseconds{20});
    if (answers)
        return;
    const std::string errors = read_file(runtime_dir_ / "pulseaudio.err");
    detail::stop_group(pid_, milliseconds{1000});
    std::error_code ignored;
    std::filesystem::remove_all(runtime_dir_, ignored);
    throw std::runtime_error("PulseAudio did not come up; its log:\n" + errors);
}

SoundServer::~SoundServer()
{
    detail::stop_group(pid_, milliseconds{2000});
    std::error_code ignored;
    std::filesystem::remove_all(runtime_dir_, ignored);
}

std::string SoundServer::server() const
{
    return "unix:" + (runtime_dir_ / "native").string();
}

Environment SoundServer::client_environment(Environment base) const
{
    // The server takes anonymous clients; the cookie path only keeps the
    // client library away from the user's own.
    base.set("PULSE_SERVER", server()).set("PULSE_COOKIE", runtime_dir_ / "cookie");
    return base;
}

}  // namespace rig
