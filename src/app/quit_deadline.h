// How long the way out may wait for the output chain to close before the
// process ends without it (main.cpp says why it may hang). Measured with the
// sound server alive, the close waits for the stream to drain: 70 ms at
// most natively, and at most ... under valgrind's memcheck. A second is
// well above both, and with the rest of the quit (some 200 ms) still ends
// the piano well before a user reaches for kill.
#pragma once

constexpr int CLOSE_DEADLINE_MS = 1000;
