// How long the tests, the benchmark and the tools wait for each thing, named
// for what each one bounds. They are bounds against hangs only: every wait
// polls for its condition and ends as soon as it holds, so a limit can be
// generous without slowing anything down. How fast the piano really is, is
// the benchmark's business.
#pragma once

#include <chrono>

namespace rig {

// From the launch to the piano ready for its keys (wait_ready): the window
// mapped, focused and showing its title. Start-up loads seven notes and
// creates 70,000 sample instances, which takes seconds on a loaded machine.
constexpr std::chrono::milliseconds READY_LIMIT{15000};

// Every wait of the run on a machine many times slower than this one
// (another architecture's piano under emulation: e2e_slow_machine), where
// the start alone takes a minute.
constexpr std::chrono::milliseconds SLOW_MACHINE_LIMIT{300000};

// Under Wine: making the rig's prefix (wineboot, once per test program),
// and from the launch to ready, which starts Wine's own server and desktop
// process first: seconds more, many more on a busy machine.
constexpr std::chrono::milliseconds WINE_PREFIX_LIMIT{180000};
constexpr std::chrono::milliseconds WINE_READY_LIMIT{60000};

// From the launch to the end of a run that ends by itself (a start-up that
// fails): the same loading, then the release of whatever was made.
constexpr std::chrono::milliseconds RUN_LIMIT{15000};

// From a request to end (Q, Escape, the close button, the X server gone) to
// the end of the process, the release of the note bank included: some
// 100 to 300 ms, on a loaded machine too.
constexpr std::chrono::milliseconds END_LIMIT{5000};

// From an action (a key, a window manager's move) to the window showing its
// effect: a picture drawn, a window mapped, activated or iconified.
constexpr std::chrono::milliseconds SHOW_LIMIT{5000};

// From a key press to its note heard in the recording of the sink.
constexpr std::chrono::milliseconds HEAR_LIMIT{5000};

// From an action (a key, the start of a run) to the program's call that
// answers it showing in its call log (call_log.h): a note started, a frame
// drawn.
constexpr std::chrono::milliseconds CALL_LOG_LIMIT{5000};

// From the last key to every note it started rung out to silence: the
// notes last some 6 s, a busy machine may play them late.
constexpr std::chrono::milliseconds RING_OUT_LIMIT{15000};

// From starting a recording to the sink's sound flowing into it; and from
// the end of the playing to the recording holding all of it, which trails
// by the sound server's latency.
constexpr std::chrono::milliseconds RECORDING_LIMIT{15000};

// From starting a server (Xvfb, a sound server) to its answering, or a sound
// server's first process to its socket: a loaded machine may take seconds.
// (A desktop's window manager has DESKTOP_LIMIT.)
constexpr std::chrono::milliseconds SERVER_START_LIMIT{15000};

// One command to a running sound server (pactl) to its end.
constexpr std::chrono::milliseconds SERVER_COMMAND_LIMIT{3000};

// From the processes of a run killed to their end, before they count as
// left behind.
constexpr std::chrono::milliseconds LEFTOVER_LIMIT{1000};

// From a server asked to stop to its end, or else it is killed.
constexpr std::chrono::milliseconds SERVER_STOP_LIMIT{2000};

// A keyboard layout set on a running X server (setxkbmap) to its end: the
// server compiles the keymap in a fraction of a second.
constexpr std::chrono::milliseconds KEYBOARD_LAYOUT_LIMIT{15000};

// A tool run to its end (dpkg, lintian, oggenc, objdump...): the slowest,
// building or checking a package, takes a minute on a loaded machine.
constexpr std::chrono::milliseconds TOOL_LIMIT{300000};

// Any of the waits of a run under valgrind's memcheck, which runs the piano
// some ten times slower: start-up, the end, or a whole failing run.
constexpr std::chrono::milliseconds MEMCHECK_LIMIT{300000};

// From the start of a desktop (desktop.h) to it ready: its X server
// answering (a compositor's XWayland up) and its window manager announced.
// KWin and mutter take seconds to come up on a loaded machine.
constexpr std::chrono::milliseconds DESKTOP_LIMIT{30000};

// From a desktop asked to stop (its whole process group: the session bus,
// the window manager or compositor, its XWayland) to its end, or else it is
// killed.
constexpr std::chrono::milliseconds DESKTOP_STOP_LIMIT{3000};

}  // namespace rig
