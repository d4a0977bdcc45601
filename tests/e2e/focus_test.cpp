// The keyboard focus moving to another window while note keys are held: the
// keys go up over there, where the piano cannot see it. Its held-note line
// must not keep showing them, and once the focus is back the other keys play
// and show as before.

#include "screen_text.h"
#include "session.h"

// After the test framework: Xlib defines macros (None, Bool) that clash
// with its names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace e2e {
namespace {

using rig::piano::note_key;

struct FocusCase {
    const char* name;
    std::vector<int> held;    // slots down while the focus leaves, released elsewhere
    const char* held_line;    // what the line reads while they are down
    std::vector<int> played;  // slots pressed once the focus is back, in order
    const char* played_line;  // what the line reads then
};

const FocusCase CASES[] = {
    {"ACG", {0, 2, 6}, "a c   g", {1, 3}, " b d   "},
    {"AllButG", {0, 1, 2, 3, 4, 5}, "abcdef ", {6}, "      g"},
    {"AllSeven", {0, 1, 2, 3, 4, 5, 6}, "abcdefg", {}, "       "},
};

void PrintTo(const FocusCase& focus_case, std::ostream* out)
{
    *out << focus_case.name;
}

std::vector<unsigned long> keysyms(const std::vector<int>& slots)
{
    std::vector<unsigned long> keys;
    for (int slot : slots)
        keys.push_back(note_key(slot).keysym);
    return keys;
}

// Another X client with a window of its own, which it can give the focus.
class OtherClient {
public:
    explicit OtherClient(const std::string& display) : display_(XOpenDisplay(display.c_str()))
    {
        if (!display_)
            return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 40, 40, 300, 200, 0,
                                      BlackPixel(display_, 0), WhitePixel(display_, 0));
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~OtherClient()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    bool wait_mapped(rig::milliseconds limit)
    {
        return display_ && rig::poll_until(
                               [&] {
                                   XWindowAttributes a;
                                   return XGetWindowAttributes(display_, window_, &a) && a.map_state == IsViewable;
                               },
                               limit);
    }

    // Gives the focus to window, as a click into it would: handled by the
    // server before this returns.
    void focus(rig::WindowId window)
    {
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XSync(display_, False);
    }
    void take_focus() { focus(window_); }

    rig::WindowId focused()
    {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(display_, &window, &revert);
        return window;
    }

private:
    Display* display_;
    Window window_ = 0;
};

class FocusMovesAway : public PianoSession, public ::testing::WithParamInterface<FocusCase> {};

TEST_P(FocusMovesAway, KeysReleasedElsewhereLeaveTheLineAndTheOtherKeysPlay)
{
    const FocusCase& c = GetParam();
    rig::Recorder& recorder = record();
    OtherClient other(the_rig().x()->display());
    ASSERT_TRUE(other.wait_mapped(rig::SHOW_LIMIT)) << "the other client's window never mapped";
    const rig::WindowId piano = run().window();
    other.focus(piano);

    run().press_together(keysyms(c.held));
    const auto [holding, shown] =
        wait_for_picture([&](const rig::Image& i) { return held_line_errors(i, c.held_line).empty(); });
    ASSERT_TRUE(shown) << "with the keys held the line should read \"" << c.held_line
                       << "\":" << held_line_errors(holding, c.held_line) << " " << keep(holding, "holding");

    other.take_focus();
    ASSERT_NE(other.focused(), piano) << "the other client could not take the focus";
    run().release_together(keysyms(c.held));
    const auto [away, cleared] =
        wait_for_picture([](const rig::Image& i) { return held_line_errors(i, "       ").empty(); });
    EXPECT_TRUE(cleared) << "the keys went up while another window had the focus: the held-note line should "
                            "be empty, but it is"
                         << held_line_errors(away, "       ") << " " << keep(away, "focus-away");

    other.focus(piano);
    ASSERT_EQ(other.focused(), piano) << "the focus did not come back to the piano";
    ASSERT_TRUE(run().running()) << "the piano ended while the focus was away";
    if (c.played.empty())
        return;

    // The held notes ring on; the next note is heard alone once they end.
    const auto [quiet, silent] = recorder.wait_for(
        [](const rig::Sound& s) {
            return s.seconds() > 0.1 && rig::rms(s.between(s.seconds() - 0.1, s.seconds())) < rig::SILENCE;
        },
        HEAR_LIMIT + rig::milliseconds{10000});
    ASSERT_TRUE(silent) << "the held notes never fell silent";

    const rig::piano::NoteKey& first = note_key(c.played.front());
    const rig::KeyTimes down = run().press(first.keysym);
    const double sent = recorder.position_at(down.sent);
    const double pressed = recorder.position_at(down.handled);
    std::optional<double> onset;
    std::optional<double> hz;
    recorder.wait_for(
        [&](const rig::Sound& s) {
            if (rig::ends_in_dropout(s))
                return false;
            // On the recording's own timeline, as the press was placed:
            // dropouts during the held notes stay in.
            onset = rig::first_sound(s, rig::SILENCE, sent);
            if (!onset || s.seconds() < *onset + 0.4)
                return false;
            hz = rig::pitch_hz(s.between(*onset + 0.1, *onset + 0.4), s.rate);
            return true;
        },
        HEAR_LIMIT);
    ASSERT_TRUE(onset && hz) << "back in the piano, key " << first.key << " pressed at " << pressed
                             << " s into the recording: no note heard (onset "
                             << (onset ? std::to_string(*onset) : "none") << ", "
                             << rig::dropouts(recorder.snapshot()).size() << " dropouts)";
    EXPECT_LT(*onset, pressed + 0.5) << "key " << first.key << " pressed at " << pressed
                                     << " s, its note began only at " << *onset << " s";
    EXPECT_NEAR(*hz / first.hz, 1.0, 0.015)
        << "key " << first.key << " should sound " << first.note << " (" << first.hz << " Hz), heard " << *hz << " Hz";

    for (std::size_t i = 1; i < c.played.size(); ++i)
        run().press(note_key(c.played[i]).keysym);
    const auto [back, drawn] =
        wait_for_picture([&](const rig::Image& i) { return held_line_errors(i, c.played_line).empty(); });
    EXPECT_TRUE(drawn) << "back in the piano the line should read \"" << c.played_line
                       << "\":" << held_line_errors(back, c.played_line) << " " << keep(back, "back");
}

INSTANTIATE_TEST_SUITE_P(Held, FocusMovesAway, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
