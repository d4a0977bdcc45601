// The test rig: a private X server and sound server, any program run under
// them, and the means to drive it (keys, close button) and observe it
// (pixels, recorded sound, exit status, output streams). The piano itself is
// started through run.h (rig::PianoRun), which builds on this; what the
// piano is (keys, notes, window layout) is in piano.h.
//
// Its parts, one header for each of its sources: basics.h (paths, waiting,
// environments), servers.h, program.h, image.h, xclient.h, sound.h and
// analysis.h; this header holds them all, the desktops (desktop.h), the
// Windows piano under Wine (wine.h), and the Rig that runs the servers and
// the desktop.
// Link the CMake target piano_rig to get these headers and their implementation.
// Everything that starts a process stops it again in its destructor, also
// when a test fails half-way.
#pragma once

#include <memory>
#include <string>

#include "analysis.h"
#include "basics.h"
#include "desktop.h"
#include "image.h"
#include "program.h"
#include "servers.h"
#include "sound.h"
#include "wait_limits.h"
#include "wine.h"
#include "xclient.h"

namespace rig {

struct RigOptions {
    // The desktop to run the piano under (desktop.h), started after the sound
    // server: the bare X server, a window manager on it, or a compositor with
    // an X server of its own (then no Xvfb is started).
    DesktopKind desktop = DesktopKind::bare;
    XServerOptions x;
    SoundServerKind sound_server = sound_server_from_environment();
};

// Both servers, and the desktop.
class Rig {
public:
    explicit Rig(RigOptions options = {});
    ~Rig();

    // The rig's Xvfb: none under a desktop with an X server of its own.
    XServer* x() const { return x_.get(); }
    SoundServer* sound() const { return sound_.get(); }
    // The desktop of RigOptions::desktop.
    Desktop& desktop() const { return *desktop_; }
    // The X display the piano runs on: its Xvfb's, or the desktop's own X
    // server's.
    std::string display() const;

    // The inherited environment with DISPLAY and PULSE_SERVER pointing at
    // this rig's servers, the desktop's XAUTHORITY when it has one, and no
    // LD_PRELOAD: what a run of the piano starts from (see run.h).
    Environment program_environment() const;

private:
    std::unique_ptr<XServer> x_;
    std::unique_ptr<SoundServer> sound_;
    std::unique_ptr<Desktop> desktop_;
};

}  // namespace rig
