// The desktops: window managers on the rig's Xvfb, and Wayland compositors
// with an XWayland of their own.
#include "desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <stdexcept>

#include "internal.h"
#include "run.h"

namespace rig {

namespace {

struct DesktopFacts {
    DesktopKind kind;
    const char* name;
    bool own_x_server;
};

constexpr DesktopFacts DESKTOPS[] = {
    {DesktopKind::bare, "BareX", false},  {DesktopKind::openbox, "Openbox", false},
    {DesktopKind::xfwm4, "Xfwm4", false}, {DesktopKind::mutter, "Mutter", true},
    {DesktopKind::kwin, "KWin", true},
};

const DesktopFacts& facts_of(DesktopKind kind)
{
    for (const DesktopFacts& facts : DESKTOPS)
        if (facts.kind == kind)
            return facts;
    throw std::logic_error("a desktop kind without facts");
}

// The compositors run this once their XWayland is up, with its display in
// DISPLAY (and, for mutter, its authority file in XAUTHORITY). It lets this
// user's local connections in, as the rig's own clients (and wmctrl) carry
// no cookie; then hands the display, the authority file and the compositor
// (its parent) to the rig through the file $1, written whole at once; and
// stays, since the compositor may end its session when it ends.
constexpr const char* SESSION_SCRIPT = R"script(#!/bin/sh
xhost "+si:localuser:$(id -un)" || exit 1
printf '%s\n%s\n%s\n' "$DISPLAY" "${XAUTHORITY:-}" "$PPID" > "$1.part" && mv "$1.part" "$1"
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
    static const std::vector<DesktopKind> all = [] {
        std::vector<DesktopKind> kinds;
        for (const DesktopFacts& facts : DESKTOPS)
            kinds.push_back(facts.kind);
        return kinds;
    }();
    return all;
}

const char* name_of(DesktopKind kind)
{
    return facts_of(kind).name;
}

bool has_own_x_server(DesktopKind kind)
{
    return facts_of(kind).own_x_server;
}

Desktop::Desktop(DesktopKind kind, const XServer* x, const XServerOptions& x_options, milliseconds start_limit)
    : kind_(kind)
{
    home_ = detail::make_temp_dir("piano-rig-desktop");
    try {
        if (has_own_x_server(kind))
            start_compositor(x_options, start_limit);
        else if (kind != DesktopKind::bare)
            start_window_manager(*x, start_limit);
        else
            display_ = x->display();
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

void Desktop::start_window_manager(const XServer& x, milliseconds start_limit)
{
    display_ = x.display();
    detail::SpawnOptions spawn;
    // Each on its own session bus: xfwm4 keeps its settings in xfconf,
    // which the bus starts. Openbox reads Debian's /etc/xdg/openbox/rc.xml
    // (title bar buttons "NLIMC", Alt+F4 closes) and keeps its state in the
    // desktop's home; no session manager.
    if (kind_ == DesktopKind::openbox)
        spawn.argv = {"dbus-run-session", "--", "openbox", "--sm-disable"};
    else
        spawn.argv = {"dbus-run-session", "--", "xfwm4", "--display", display_};
    spawn.environment = desktop_environment(home_);
    spawn.environment.set("DISPLAY", display_);
    spawn.working_dir = home_;
    spawn.stdout_file = home_ / "desktop.out";
    spawn.stderr_file = home_ / "desktop.err";
    group_ = detail::spawn(spawn);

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

void Desktop::start_compositor(const XServerOptions& x_options, milliseconds start_limit)
{
    make_x11_socket_folder();
    const std::filesystem::path script = home_ / "session.sh";
    std::ofstream(script) << SESSION_SCRIPT;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::filesystem::path report = home_ / "session";
    const std::string session = script.string() + " " + report.string();
    const std::string width = std::to_string(x_options.width);
    const std::string height = std::to_string(x_options.height);

    detail::SpawnOptions spawn;
    if (kind_ == DesktopKind::mutter) {
        spawn.argv = {"dbus-run-session",   "--", "mutter",        "--headless",   "--wayland", "--virtual-monitor",
                      width + "x" + height, "--", script.string(), report.string()};
    } else {
        // Debian installs kwin_wayland with a file capability (to raise its
        // own limits), which exec refuses where the rig runs without that
        // capability; a copy carries none. It keeps its name: KWin picks its
        // platform plugin by it.
        const std::filesystem::path bin = home_ / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(RIG_KWIN_WAYLAND, bin / "kwin_wayland");
        spawn.argv = {"dbus-run-session",
                      "--",
                      (bin / "kwin_wayland").string(),
                      "--virtual",
                      "--xwayland",
                      "--width",
                      width,
                      "--height",
                      height,
                      "--no-lockscreen",
                      "--exit-with-session",
                      session};
    }
    spawn.environment = desktop_environment(home_);
    spawn.working_dir = home_;
    spawn.stdout_file = home_ / "desktop.out";
    spawn.stderr_file = home_ / "desktop.err";
    group_ = detail::spawn(spawn);

    // The script reports once XWayland is up; the window manager in the
    // compositor announces itself on it soon after.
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
