// The ways the rig runs a piano: the native build as it is, or the Windows
// build (piano.exe beside its media/ and musicals.ttf) under Wine, as
// PIANO_RIG_WINDOWS_PIANO names it. Under Wine the piano gets the rig's X
// server and sound server as the native one does, and besides: a private
// prefix, made once per test program (wineboot) and removed at its end,
// with a home of its own; no Mono or Gecko asked for, no menu entries made;
// Wine's own lines off stderr (WINEDEBUG=-all); and a sound stream long
// enough that its player is never starved (PULSE_LATENCY_MSEC). Any run of
// a .exe goes that way (run.h), so every test of the rig can judge either.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "program.h"

namespace rig {

// The Windows piano PIANO_RIG_WINDOWS_PIANO names (its piano.exe), nullopt
// when the rig runs the native one.
std::optional<std::filesystem::path> windows_piano();

// How each line the piano writes to stderr ends: "\r\n" from the Windows
// piano, whose C runtime writes text so, else "\n".
const char* line_ending();

// Whether binary is a Windows program, run under Wine.
bool runs_under_wine(const std::filesystem::path& binary);

// Makes launch run its Windows program (launch.binary) under Wine, in the
// rig's prefix (made on the first call). Throws std::runtime_error if the
// prefix cannot be made.
void launch_under_wine(LaunchOptions& launch);

// Ends every Wine process of the rig's prefix (wineserver -k): the desktop
// process (explorer.exe) a Windows program starts stays in its process
// group after it ended.
void end_wine();

}  // namespace rig
