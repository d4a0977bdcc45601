// How a run ends: Escape ends it at once, quietly and with status 0; letting
// go of Q ends nothing. (Q and the close request, under every desktop, the
// bare X server too, are desktop_test's QuitKey and CloseRequest.)
#include <X11/keysym.h>

#include <iostream>

#include "session.h"

namespace e2e {
namespace {

using rig::piano::ESCAPE_KEY;
using rig::piano::QUIT_KEY;

using Escape = PianoSession;

TEST_F(Escape, EndsAtOnceWithStatusZeroSayingNothing)
{
    run().press(ESCAPE_KEY);
    // How fast the piano quits is the benchmark's quit row; the time taken
    // is printed here.
    const rig::EndCheck end = rig::check_end(run(), 0);
    EXPECT_EQ(end.faults, "") << "Escape should end the program quietly with status 0";
    std::cout << "Escape: ended " << end.result.elapsed.count() << " ms after the request\n";
}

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
    const auto [image, drawn] =
        wait_for_frame(down, [](const rig::Image& i) { return !rig::bright_box(i, rig::piano::held_band()).empty(); });
    ASSERT_TRUE(run().running()) << "Q coming up ended the program: "
                                 << run().wait_end(rig::milliseconds{0}).describe();
    EXPECT_TRUE(drawn) << "after Q came up, a press of G was never drawn; " << keep(image, "after-q-up");
    const rig::KeyTimes up = run().release(XK_g);
    const auto [after, cleared] =
        wait_for_frame(up, [](const rig::Image& i) { return rig::bright_box(i, rig::piano::held_band()).empty(); });
    EXPECT_TRUE(cleared) << "not drawing any more: G's release never cleared the line; " << keep(after, "after-g-up");
    EXPECT_TRUE(run().running()) << "the program ended: " << run().wait_end(rig::milliseconds{0}).describe();
}

}  // namespace
}  // namespace e2e
