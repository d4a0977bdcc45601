// The window read at the program's own frames: a picture is taken once a
// frame's flip, begun after an action, shows in the call log, never by
// looking again and again in between. The first such flip is the program's
// answer to the action: it took its events before drawing, so the frame
// holds what they changed. Should that picture not be the one expected, it
// is read again at each later flip, up to the limit: the library's event
// thread may hand a key to the program only after a frame drawn in the
// meantime, and the X server may show a flip's pixels a moment after the
// call returned.
#pragma once

#include <functional>
#include <utility>

#include "call_log.h"
#include "run.h"

namespace preload {

// The window read at each flip begun after `after` (a key's
// KeyTimes::handled) until done(image) holds, the run ends or the limit
// passes; the last picture, and whether done() held for it. Without a
// flip nothing is read: a run that ended shows nothing new.
std::pair<rig::Image, bool> picture_after(rig::PianoRun& run, CallLog& log, Clock::time_point after,
                                          const std::function<bool(const rig::Image&)>& done,
                                          std::chrono::milliseconds limit = rig::SHOW_LIMIT);

}  // namespace preload
