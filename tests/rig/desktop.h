// The desktops the piano is tested under, as a fixture of the rig: a test
// names the desktops it runs under (RigOptions::desktop), and the rig starts
// that desktop and then the piano inside it. A desktop is a window manager on
// the rig's Xvfb, or a Wayland compositor that runs the piano under an
// XWayland of its own, as GNOME and KDE Plasma do.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop_table.h"
#include "servers.h"
#include "wait_limits.h"

namespace rig {

// DesktopKind and each desktop's row (desktop_table.h) are made from
// desktops.tsv, the one table of the desktops. DesktopKind::bare is the X
// server alone: no window manager, the rig gives the focus.
// Every desktop, in the table's order: what a test runs under when it says
// nothing narrower.
const std::vector<DesktopKind>& all_desktops();
// Its name in the table ("BareX", "Openbox"...): for test names and messages.
const char* name_of(DesktopKind kind);
// Whether the desktop brings its own X server (XWayland) rather than
// running on the rig's Xvfb.
bool has_own_x_server(DesktopKind kind);

// A running desktop; ready (its X server answers the rig, its window manager
// has announced itself on the root window) once the constructor returns,
// which throws std::runtime_error, with the desktop's log, otherwise. Each
// desktop runs in a process group of its own with a private home, runtime
// folder and D-Bus session bus; the destructor ends the whole group.
class Desktop {
public:
    // x: the rig's Xvfb for the window managers (unused, may be null, for
    // the compositors, which get a virtual screen of x_options' size).
    Desktop(DesktopKind kind, const XServer* x, const XServerOptions& x_options,
            milliseconds start_limit = DESKTOP_LIMIT);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    DesktopKind kind() const { return kind_; }
    // The X display its programs use: the Xvfb's, or the compositor's
    // XWayland's (":N", for DISPLAY).
    const std::string& display() const { return display_; }
    // The authority file the compositor made for its XWayland (XAUTHORITY),
    // empty when there is none. The rig's own clients need none: the desktop
    // lets this user's local connections in.
    const std::string& xauthority() const { return xauthority_; }
    // The compositor itself, for a desktop with its own X server (-1 for the
    // others): ending it ends its XWayland, as a logout does.
    pid_t compositor() const { return compositor_; }

private:
    DesktopKind kind_;
    std::filesystem::path home_;
    std::string display_;
    std::string xauthority_;
    pid_t group_ = -1;
    pid_t compositor_ = -1;
    // Starts the row's command in the desktop's own group.
    void start(const DesktopRow& row, const XServerOptions& x_options);
    void wait_window_manager(milliseconds start_limit);
    void wait_compositor(milliseconds start_limit);
    // Whether its window manager has announced itself on display (an Xlib
    // Display*) by the deadline; false at once if the desktop ended.
    bool wait_announced(void* display, Clock::time_point deadline);
    [[noreturn]] void fail(const std::string& what);
    void stop();
};

}  // namespace rig
