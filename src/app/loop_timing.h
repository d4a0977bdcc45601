// The event loop's two waits (main.cpp), read by the tests too.
#pragma once

// How often the window is drawn while nothing happens, in seconds: 10 ms
// inside the 60 ms the window is promised a frame in, for the time that
// waking and drawing take.
constexpr double FRAME_INTERVAL = 0.05;

// How long, after taking an event, the loop waits for another before it
// draws, in seconds. The keys of a chord reach the queue one at a time: the
// library's event thread reads them from the X connection in turn, and
// drawing as soon as the queue was empty drew a frame (some milliseconds)
// between a chord's first note and the rest. Each key that follows the last
// within this wait is taken before the frame; on a quiet machine the keys
// of a chord come a fraction of it apart. A millisecond more on the
// held-note line is seen by nobody.
constexpr double KEY_GRACE = 0.001;
