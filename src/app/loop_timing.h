// The event loop's two waits (main.cpp), read by the tests too.
#pragma once

// The longest the window goes without a redraw while nothing happens, in
// seconds.
constexpr double FRAME_INTERVAL = 0.06;

// How long, after taking an event, the loop waits for another before it
// draws, in seconds. The keys of a chord reach the queue one at a time: the
// library's event thread reads them from the X connection in turn, and
// drawing as soon as the queue was empty drew a frame (some milliseconds)
// between a chord's first note and the rest. Measured, the next key of a
// chord came at most 0.26 ms after the loop had taken the event before it,
// on a quiet machine as on a busy one, but for the rare key whose thread
// the busy machine held up for some milliseconds, which no short grace
// covers. A millisecond more on the held-note line is seen by nobody.
constexpr double KEY_GRACE = 0.001;
