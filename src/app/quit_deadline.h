// How long the way out may wait for the output chain to close before the
// process ends without it, on Linux (platform_unix.cpp says why the close
// may hang there, platform_windows.cpp why it does not on Windows). With the
// sound server alive the close waits for the stream to drain: at most 60 ms
// under PulseAudio and 140 ms under PipeWire, and 110 and 200 ms under
// valgrind's memcheck, measured on a busy machine. A second is five times
// the longest of these and, with the rest of the quit, still ends the piano
// well before a user reaches for kill.
#pragma once

constexpr int CLOSE_DEADLINE_MS = 1000;
