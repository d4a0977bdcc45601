// How a run ends: Q, Escape or the close button end it at once, quietly and
// with status 0; letting go of Q ends nothing.
#include <X11/keysym.h>

#include <iostream>

#include "session.h"

namespace e2e {
namespace {

using rig::piano::ESCAPE_KEY;
using rig::piano::QUIT_KEY;

struct Ending {
    const char* name;
    void (*act)(rig::PianoRun&);
};

const Ending ENDINGS[] = {
    {"KeyQ", [](rig::PianoRun& run) { run.press(QUIT_KEY); }},
    {"Escape", [](rig::PianoRun& run) { run.press(ESCAPE_KEY); }},
    // What a window manager sends when the close button is clicked.
    {"CloseButton", [](rig::PianoRun& run) { run.close(); }},
};

void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

class Ends : public PianoSession, public ::testing::WithParamInterface<Ending> {};

TEST_P(Ends, AtOnceWithStatusZeroSayingNothing)
{
    GetParam().act(run());
    // How fast the piano quits is the benchmark's quit row; the time taken
    // is printed here.
    const rig::ExitResult result = run().wait_end();
    EXPECT_TRUE(result.exited && result.status == 0)
        << GetParam().name << " should end the program with status 0, saw: " << result.describe();
    std::cout << GetParam().name << ": ended " << result.elapsed.count() << " ms after the request\n";
    EXPECT_EQ(run().stdout_text(), "") << "stdout should stay empty";
    EXPECT_EQ(run().stderr_text(), "") << "stderr should stay empty";
}

INSTANTIATE_TEST_SUITE_P(Ways, Ends, ::testing::ValuesIn(ENDINGS),
                         [](const auto& info) { return std::string(info.param.name); });

// Q goes down before the program runs, so all it gets is Q coming up.
class QKeyUpAlone : public PianoSession {
protected:
    void configure(rig::RunOptions& options) const override { options.keys_held_at_start = {QUIT_KEY}; }
};

TEST_F(QKeyUpAlone, EndsNothing)
{
    run().release(QUIT_KEY);
    // A key pressed after it is handled after it: once its letter is drawn,
    // the key-up has been dealt with, and the program is still there.
    const rig::KeyTimes down = run().press(XK_g);
    const auto [image, drawn] = wait_for_picture(
        down, [](const rig::Image& i) { return !rig::bright_box(i, rig::piano::held_band()).empty(); });
    ASSERT_TRUE(run().running()) << "Q coming up ended the program: "
                                 << run().wait_end(rig::milliseconds{0}).describe();
    EXPECT_TRUE(drawn) << "after Q came up, a press of G was never drawn; " << keep(image, "after-q-up");
    const rig::KeyTimes up = run().release(XK_g);
    const auto [after, cleared] =
        wait_for_picture(up, [](const rig::Image& i) { return rig::bright_box(i, rig::piano::held_band()).empty(); });
    EXPECT_TRUE(cleared) << "not drawing any more: G's release never cleared the line; " << keep(after, "after-g-up");
    EXPECT_TRUE(run().running()) << "the program ended: " << run().wait_end(rig::milliseconds{0}).describe();
}

}  // namespace
}  // namespace e2e
