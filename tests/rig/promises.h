// What the piano promises a player (README.md), each with the figure the
// tests hold it to. A test judges the piano by these, never by the
// program's own constants. Where the program has a constant for a promise,
// a static_assert ties it to the promise: a program that would break one
// does not build its tests.
#pragma once

#include <chrono>

#include "app/loop_timing.h"
#include "app/quit_deadline.h"
#include "sound/note_bank.h"

namespace rig::promise {

// ---------------------------------------------------------------- layering

// Every press starts one more sounding of its note, so repeated and
// overlapping presses layer: up to this many soundings of each note at once.
// A press past them starts nothing; the other notes still sound.
constexpr int SOUNDINGS_PER_NOTE = 10000;

static_assert(INSTANCES_PER_NOTE == SOUNDINGS_PER_NOTE,
              "each note's pool of instances (INSTANCES_PER_NOTE) must hold exactly the soundings it promises");

// ---------------------------------------------------------------- chords

// The keys of a chord reach the piano one after another, and it takes each
// key that follows the last within a millisecond before it redraws the
// window, so their notes start in one go, with no frame drawn amid them.
// Keys further apart (the library's event thread held up on a busy
// machine) may rightly be drawn between.
constexpr std::chrono::milliseconds CHORD_KEYS_TOGETHER{1};

static_assert(std::chrono::duration<double>(KEY_GRACE) >= CHORD_KEYS_TOGETHER,
              "the loop's wait for the next key of a chord (KEY_GRACE) must last the promised millisecond");

// Seen from outside (the program's calls unseen, as under Wine): seven
// keys struck in one burst sound together, their notes all starting within
// this many of the mixer's blocks (1024 frames, 23 ms each) of the first.
// A system that hands the keys on one by one, on a busy machine, may spread
// them: under Wine on two loaded cores, over four of DirectSound's 16 ms
// fill chunks (49 ms), or with both cores kept busy, 65 ms.
constexpr int CHORD_WITHIN_BLOCKS = 4;

// ---------------------------------------------------------------- the window

// The held-note line follows a key without a delay anyone sees: after a
// key the program waits less than one refresh of a 60 Hz display before
// it draws.
constexpr std::chrono::milliseconds DISPLAY_REFRESH{16};

static_assert(std::chrono::duration<double>(KEY_GRACE) < DISPLAY_REFRESH,
              "the loop's grace after a key (KEY_GRACE) must leave the held-note line within a display refresh");

// While nothing happens, the window is drawn again at least this often.
constexpr std::chrono::milliseconds IDLE_REDRAW{60};

static_assert(std::chrono::duration<double>(FRAME_INTERVAL) < IDLE_REDRAW,
              "the window's redraw while nothing happens (FRAME_INTERVAL) must leave time inside IDLE_REDRAW "
              "for waking and drawing");

// ---------------------------------------------------------------- quitting

// After the sound server went away, Q, Escape and the close button end the
// piano within about a second: the program gives its sound output a second
// to close and then ends without it; this is the whole quit, key to end.
constexpr std::chrono::milliseconds QUIT_WITH_SOUND_GONE{1500};
// The quit besides the wait for the sound output: the loop's end, and the
// process's end once the wait is cut short.
constexpr std::chrono::milliseconds REST_OF_QUIT{500};

static_assert(std::chrono::milliseconds{CLOSE_DEADLINE_MS} + REST_OF_QUIT <= QUIT_WITH_SOUND_GONE,
              "the wait for the sound output to close (CLOSE_DEADLINE_MS) must leave the quit within about a second");

}  // namespace rig::promise
