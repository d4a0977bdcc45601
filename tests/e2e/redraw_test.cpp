// When the window is drawn while nothing happens: at least every 60 ms
// (promise::IDLE_REDRAW). Judged from the program's own frames and waits,
// on a quiet machine and with both cores kept busy. The program's schedule
// must keep the promise at every frame: each wait set to end within it of
// the frame before. The frames themselves must keep it too, less the time
// the machine took to wake the program past its wait's end, which no
// program can help: nine in ten of them. Drawing takes time on the
// machine's cores too (the X server's and the GL rasterizer's threads), and
// a machine busy enough stretches a frame's drawing past the promise now
// and then, also when the program asked for it in time.
#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "hearing.h"
#include "promises.h"
#include "session.h"

namespace e2e {
namespace {

struct Load {
    const char* name;
    int busy_threads;  // each spins on a core of its own while the window is left alone
};

const Load LOADS[] = {{"Quiet", 0}, {"BothCoresBusy", 2}};

void PrintTo(const Load& load, std::ostream* out)
{
    *out << load.name;
}

class IdleWindow : public PianoSession, public ::testing::WithParamInterface<Load> {};

double ms(rig::Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// "median 50.1 ms, longest 52.3 ms".
std::string median_and_longest(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::ostringstream out;
    out << "median " << values[values.size() / 2] << " ms, longest " << values.back() << " ms";
    return out.str();
}

TEST_P(IdleWindow, DrawnAgainAtLeastEvery60Ms)
{
    // Six seconds or so of nothing.
    constexpr std::size_t FRAMES = 100;
    constexpr rig::milliseconds LIMIT{30000};
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int k = 0; k < GetParam().busy_threads; ++k)
        busy.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    calls().update();
    const std::size_t before = calls().count("al_flip_display");
    const bool drawn = calls().wait_for("al_flip_display", before + FRAMES, LIMIT);
    stop = true;
    for (std::thread& thread : busy)
        thread.join();
    ASSERT_TRUE(drawn) << "the program drew " << calls().count("al_flip_display") - before << " frames in "
                       << LIMIT.count() << " ms, not " << FRAMES << "; log " << calls().file();

    const std::vector<rig::Frame> frames = rig::frames_drawn(calls().calls());
    std::vector<double> intervals, aims, less_late, late;
    std::ostringstream aimed_late, drawn_late;
    int drawn_late_count = 0;
    for (std::size_t k = before + 1; k < frames.size(); ++k) {
        const rig::Frame& frame = frames[k];
        if (frame.after_events)
            continue;
        ASSERT_TRUE(frame.since_last && frame.aimed)
            << "frame " << k << " followed no wait that ran out; log " << calls().file();
        intervals.push_back(ms(*frame.since_last));
        aims.push_back(ms(*frame.aimed));
        less_late.push_back(ms(*frame.since_last - frame.woke_late));
        late.push_back(ms(frame.woke_late));
        const std::string said = " frame " + std::to_string(k) + ": " + std::to_string(intervals.back()) +
                                 " ms after the one before, meant for " + std::to_string(aims.back()) + " ms, woken " +
                                 std::to_string(late.back()) + " ms late;";
        if (*frame.aimed > rig::promise::IDLE_REDRAW)
            aimed_late << said;
        if (*frame.since_last - frame.woke_late > rig::promise::IDLE_REDRAW) {
            drawn_late << said;
            ++drawn_late_count;
        }
    }
    ASSERT_FALSE(intervals.empty()) << "no frame while nothing happened; log " << calls().file();
    std::cout << "[ idle     ] " << intervals.size() << " frames while nothing happened (" << GetParam().name
              << "): between frames " << median_and_longest(intervals) << "; meant for " << median_and_longest(aims)
              << "; less the late wake-up " << median_and_longest(less_late) << "; woken late "
              << median_and_longest(late) << "\n";
    EXPECT_EQ(aimed_late.str(), "") << "while nothing happens the program should set itself to draw again within "
                                    << ms(rig::promise::IDLE_REDRAW) << " ms of the frame before; log "
                                    << calls().file();
    EXPECT_LE(drawn_late_count * 10, static_cast<int>(intervals.size()))
        << drawn_late_count << " of " << intervals.size() << " frames came more than " << ms(rig::promise::IDLE_REDRAW)
        << " ms after the one before, the machine's late wake-up aside:" << drawn_late.str() << " log "
        << calls().file();
}

INSTANTIATE_TEST_SUITE_P(Loads, IdleWindow, ::testing::ValuesIn(LOADS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
