// How a run ends: Q, Escape or the close button end it at once, quietly and
// with status 0; letting go of Q ends nothing.
#include <X11/keysym.h>

#include "session.h"

namespace e2e {
namespace {

// "Ends at once": generous against a loaded machine, far below a hang.
constexpr rig::milliseconds END_LIMIT{1000};

struct Ending {
    const char* name;
    void (*act)(rig::XClient&, rig::WindowId);
};

const Ending ENDINGS[] = {
    {"KeyQ", [](rig::XClient& x, rig::WindowId) { x.press(XK_q); }},
    {"Escape", [](rig::XClient& x, rig::WindowId) { x.press(XK_Escape); }},
    // What a window manager sends when the close button is clicked.
    {"CloseButton", [](rig::XClient& x, rig::WindowId w) { x.send_close(w); }},
};

void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

class Ends : public PianoSession, public ::testing::WithParamInterface<Ending> {};

TEST_P(Ends, AtOnceWithStatusZeroSayingNothing)
{
    GetParam().act(x(), window());
    // Waited on longer than the bound, to report how long it did take.
    const rig::ExitResult result = program().wait(END_LIMIT * 5);
    EXPECT_TRUE(result.exited && result.status == 0)
        << GetParam().name << " should end the program with status 0, saw: " << result.describe() << "; "
        << artefacts_note();
    EXPECT_LE(result.elapsed, END_LIMIT)
        << "the program took " << result.elapsed.count() << " ms to end after " << GetParam().name << "; "
        << artefacts_note();
    EXPECT_EQ(program().stdout_text(), "") << "stdout should stay empty; " << artefacts_note();
    EXPECT_EQ(program().stderr_text(), "") << "stderr should stay empty; " << artefacts_note();
}

INSTANTIATE_TEST_SUITE_P(Ways, Ends, ::testing::ValuesIn(ENDINGS),
                         [](const auto& info) { return std::string(info.param.name); });

// Q goes down before the program runs, so all it gets is Q coming up.
class QKeyUpAlone : public PianoSession {
protected:
    std::vector<unsigned long> keys_held_at_start() const override { return {XK_q}; }
};

TEST_F(QKeyUpAlone, EndsNothing)
{
    x().release(XK_q);
    // A key pressed after it is handled after it: once its letter is drawn,
    // the key-up has been dealt with, and the program is still there.
    x().press(XK_g);
    const auto [image, drawn] =
        wait_for_picture([](const rig::Image& i) { return !rig::bright_box(i, held_band()).empty(); });
    ASSERT_TRUE(program().running()) << "Q coming up ended the program: "
                                     << program().wait(rig::milliseconds{0}).describe() << "; "
                                     << artefacts_note();
    EXPECT_TRUE(drawn) << "after Q came up, a press of G was never drawn; " << keep(image, "after-q-up")
                       << "; " << artefacts_note();
    x().release(XK_g);
    const auto [after, cleared] =
        wait_for_picture([](const rig::Image& i) { return rig::bright_box(i, held_band()).empty(); });
    EXPECT_TRUE(cleared) << "not drawing any more: G's release never cleared the line; "
                         << keep(after, "after-g-up") << "; " << artefacts_note();
    EXPECT_TRUE(program().running()) << "the program ended: "
                                     << program().wait(rig::milliseconds{0}).describe() << "; "
                                     << artefacts_note();
}

}  // namespace
}  // namespace e2e
