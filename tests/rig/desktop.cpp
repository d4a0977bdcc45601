// The desktops: window managers on the rig's Xvfb, and Wayland compositors
// with an XWayland of their own.
#include "desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <csignal>
#include <fstream>
#include <map>
#include <stdexcept>

#include "internal.h"
#include "run.h"

namespace rig {

namespace {

const DesktopRow& row_of(DesktopKind kind)
{
    for (const DesktopRow& row : DESKTOP_ROWS)
        if (row.kind == kind)
            return row;
    throw std::logic_error("a desktop kind without a row");
}

// Debian gives some desktop programs a file capability (kwin_wayland
// cap_sys_resource, to raise its own limits), which exec refuses where the
// rig runs without that capability. A copy in dir carries none; it keeps its
// name, since a program may go by it (KWin picks its platform plugin so).
std::filesystem::path runnable(const std::filesystem::path& program, const std::filesystem::path& dir)
{
    if (getxattr(program.c_str(), "security.capability", nullptr, 0) <= 0)
        return program;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(program, dir / program.filename());
    return dir / program.filename();
}

// The compositors run this once their XWayland is up, with its display in
// DISPLAY (and, for mutter, its authority file in XAUTHORITY). It lets this
// user's local connections in, as the rig's own clients (and wmctrl) carry
// no cookie; then hands the display, the authority file and the compositor
// (its parent) to the rig through the file beside it, its own name less
// ".sh", written whole at once; and stays, since the compositor may end its
// session when it ends.
constexpr const char* SESSION_SCRIPT = R"script(#!/bin/sh
report=${0%.sh}
xhost "+si:localuser:$(id -un)" || exit 1
printf '%s\n%s\n%s\n' "$DISPLAY" "${XAUTHORITY:-}" "$PPID" > "$report.part" && mv "$report.part" "$report"
exec sleep infinity
)script";

// XWayland's sockets go into /tmp/.X11-unix, which X servers make world
// writable and sticky; mutter refuses one that is not so, and makes it
// without the world's bits under the usual umask when it is missing.
void make_x11_socket_folder()
{
    const std::filesystem::path folder = "/tmp/.X11-unix";
    if (mkdir(folder.c_str(), 01777) == 0)
        chmod(folder.c_str(), 01777);
}

}  // namespace

const std::vector<DesktopKind>& all_desktops()
{
    static const std::vector<DesktopKind> all = detail::kinds_of(DESKTOP_ROWS);
    return all;
}

const char* name_of(DesktopKind kind)
{
    return row_of(kind).name;
}

bool has_own_x_server(DesktopKind kind)
{
    return row_of(kind).own_x_server;
}

Desktop::Desktop(DesktopKind kind, const XServer* x, const XServerOptions& x_options, milliseconds start_limit)
    : kind_(kind)
{
    const DesktopRow& row = row_of(kind);
    home_ = detail::make_temp_dir("piano-rig-desktop");
    try {
        if (!row.own_x_server)
            display_ = x->display();
        if (*row.program == '\0')
            return;
        start(row, x_options);
        if (row.own_x_server)
            wait_compositor(start_limit);
        else
            wait_window_manager(start_limit);
    } catch (...) {
        stop();
        throw;
    }
}

Desktop::~Desktop()
{
    stop();
}

void Desktop::stop()
{
    // The whole group: the D-Bus session, what it started, the window
    // manager or compositor and its XWayland.
    detail::stop_group(group_, DESKTOP_STOP_LIMIT);
    group_ = -1;
    if (!home_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
}

void Desktop::fail(const std::string& what)
{
    std::string logs;
    for (const char* log : {"desktop.out", "desktop.err"})
        logs += "\n" + std::string(log) + ":\n" + read_file(home_ / log);
    throw std::runtime_error(std::string(name_of(kind_)) + " " + what + "; its output:" + logs);
}

namespace {

// Everything the desktop keeps lies in its own folder, and it talks to no
// bus, display or sound server of the developer's.
Environment desktop_environment(const std::filesystem::path& home)
{
    Environment env = Environment::homed_in(home);
    env.unset("DISPLAY")
        .unset("WAYLAND_DISPLAY")
        .unset("XAUTHORITY")
        .unset("DBUS_SESSION_BUS_ADDRESS")
        .unset("SESSION_MANAGER")
        .unset("PULSE_SERVER")
        .unset("LD_PRELOAD");
    return env;
}

}  // namespace

bool Desktop::wait_announced(void* display, Clock::time_point deadline)
{
    return poll_until([&] { return window_manager_announced(display) || !detail::still_running(group_); },
                      left_until(deadline)) &&
           window_manager_announced(display);
}

void Desktop::start(const DesktopRow& row, const XServerOptions& x_options)
{
    const std::filesystem::path script = home_ / "session.sh";
    if (row.own_x_server) {
        make_x11_socket_folder();
        std::ofstream(script) << SESSION_SCRIPT;
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    const std::map<std::string, std::string> values = {{"{display}", display_},
                                                       {"{width}", std::to_string(x_options.width)},
                                                       {"{height}", std::to_string(x_options.height)},
                                                       {"{session}", script.string()}};
    detail::SpawnOptions spawn;
    // Each on its own session bus: xfwm4 keeps its settings in xfconf,
    // which the bus starts; the compositors run their services on it. Each
    // keeps its state in the desktop's home, and reads the system's own
    // configuration (openbox Debian's /etc/xdg/openbox/rc.xml: title bar
    // buttons "NLIMC", Alt+F4 closes).
    spawn.argv = {"dbus-run-session", "--", runnable(row.program, home_ / "bin")};
    for (const std::string& word : detail::words_of(row.arguments, values))
        spawn.argv.push_back(word);
    spawn.environment = desktop_environment(home_);
    detail::set_words(spawn.environment, detail::words_of(row.environment, values));
    spawn.working_dir = home_;
    spawn.stdout_file = home_ / "desktop.out";
    spawn.stderr_file = home_ / "desktop.err";
    group_ = detail::spawn(spawn);
}

void Desktop::wait_window_manager(milliseconds start_limit)
{
    const auto deadline = Clock::now() + start_limit;
    auto* d = static_cast<Display*>(detail::open_display(display_, group_, start_limit));
    if (!d)
        fail("cannot be watched: no connection to " + display_);
    const bool ready = wait_announced(d, deadline) && takes_in_a_window(d, left_until(deadline));
    XCloseDisplay(d);
    if (!ready)
        fail("did not announce itself and take in a window on " + display_ + " within " +
             std::to_string(start_limit.count()) + " ms");
}

void Desktop::wait_compositor(milliseconds start_limit)
{
    // The script reports once XWayland is up; the window manager in the
    // compositor announces itself on it soon after.
    const std::filesystem::path report = home_ / "session";
    const auto deadline = Clock::now() + start_limit;
    if (!poll_until([&] { return std::filesystem::exists(report) || !detail::still_running(group_); },
                    left_until(deadline)) ||
        !std::filesystem::exists(report))
        fail(detail::still_running(group_) ? "started no X server within " + std::to_string(start_limit.count()) + " ms"
                                           : "ended while starting");
    std::ifstream in(report);
    std::string compositor;
    std::getline(in, display_);
    std::getline(in, xauthority_);
    std::getline(in, compositor);
    compositor_ = static_cast<pid_t>(std::stol(compositor));

    auto* d = static_cast<Display*>(detail::open_display(display_, group_, left_until(deadline)));
    if (!d)
        fail("does not let the rig connect to its X server " + display_);
    // As on the rig's Xvfb: a key held through XTest stays down without
    // repeated presses.
    detail::set_auto_repeat(d, false);
    const bool ready = wait_announced(d, deadline);
    XCloseDisplay(d);
    if (!ready)
        fail("did not announce a window manager on " + display_ + " within " + std::to_string(start_limit.count()) +
             " ms");
}

}  // namespace rig
