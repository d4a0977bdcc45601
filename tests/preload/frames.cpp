/*
 * Paces captures of the window by the call log: each poll updates the log, counts the flips begun
 * since the given moment and captures only when that count has changed.
 */
#include "frames.h"

namespace preload {

std::pair<rig::Image, bool> picture_after(rig::PianoRun& run, CallLog& log, Clock::time_point after,
                                          const std::function<bool(const rig::Image&)>& done,
                                          std::chrono::milliseconds limit)
{
    rig::Image image;
    bool held = false;
    std::size_t read = 0;  // flips begun after `after` and read at
    rig::poll_until(
        [&] {
            log.update();
            const std::size_t flips = log.count_between("al_flip_display", after, Clock::time_point::max());
            if (flips == read)
                return !run.running();
            // Flips are not queued: a count going from 1 to 3 gives one capture.
            read = flips;
            image = run.capture();
            held = !image.empty() && done(image);
            return held;
        },
        limit, std::chrono::microseconds{500});
    return {std::move(image), held};
}

}  // namespace preload
