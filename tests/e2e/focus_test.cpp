// The keyboard focus moving to another window while note keys are held: the
// keys go up over there, where the piano cannot see it. Its held-note line
// must not keep showing them, and once the focus is back the other keys play
// and show as before.

#include <cmath>

#include "hearing.h"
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

class FocusMovesAway : public PianoSession, public ::testing::WithParamInterface<FocusCase> {
protected:
    // The held keys pressed in the piano, and shown.
    void hold(const FocusCase& c)
    {
        const rig::KeyTimes down = run().press_together(keysyms(c.held));
        const auto [holding, shown] =
            wait_for_picture(down, [&](const rig::Image& i) { return held_line_errors(i, c.held_line).empty(); });
        ASSERT_TRUE(shown) << "with the keys held the line should read \"" << c.held_line
                           << "\":" << held_line_errors(holding, c.held_line) << " " << keep(holding, "holding");
    }

    // The focus taken by the other window and the held keys let go there:
    // the line must be empty. Then the focus back in the piano.
    void release_elsewhere(const FocusCase& c, OtherClient& other)
    {
        const rig::WindowId piano = run().window();
        other.take_focus();
        ASSERT_NE(other.focused(), piano) << "the other client could not take the focus";
        const rig::KeyTimes up = run().release_together(keysyms(c.held));
        const auto [away, cleared] =
            wait_for_picture(up, [](const rig::Image& i) { return held_line_errors(i, "       ").empty(); });
        EXPECT_TRUE(cleared) << "the keys went up while another window had the focus: the held-note line should "
                                "be empty, but it is"
                             << held_line_errors(away, "       ") << " " << keep(away, "focus-away");
        other.focus(piano);
        ASSERT_EQ(other.focused(), piano) << "the focus did not come back to the piano";
        ASSERT_TRUE(run().running()) << "the piano ended while the focus was away";
    }

    // The held notes ring on; the next note is heard alone once they end.
    // A dropout is silent too: they have ended once they sounded to the end
    // of their files on the recording with its dropouts cut out, and
    // silence followed.
    void wait_until_silent(const FocusCase& c, const rig::Recorder& recorder)
    {
        const double length = rig::load_sample_file(rig::build_dir() / note_key(c.held.front()).file).seconds();
        const auto [quiet, silent] = recorder.wait_for(
            [&](const rig::Sound& s) {
                if (rig::ends_in_dropout(s))
                    return false;
                const rig::Sound& heard = rig::cut_out_dropouts(s).sound;
                const auto onset = rig::first_sound(heard);
                std::size_t last = heard.samples.size();
                while (last > 0 && std::abs(heard.samples[last - 1]) < rig::SILENCE)
                    --last;
                const double sounded_to = static_cast<double>(last) / heard.rate;
                return onset && sounded_to > *onset + length - 1.0 && heard.seconds() > sounded_to + 0.1;
            },
            rig::RING_OUT_LIMIT);
        ASSERT_TRUE(silent) << "the held notes never fell silent";
    }

    // Back in the piano the other keys play: the first one's note heard,
    // all of them shown.
    void play(const FocusCase& c, const rig::Recorder& recorder)
    {
        const rig::piano::NoteKey& first = note_key(c.played.front());
        rig::KeyTimes last = run().press(first.keysym);
        const rig::HeardNote note = rig::hear_note(recorder, first, last);
        ASSERT_TRUE(note.onset && note.hz) << "back in the piano: " << note.fault;
        EXPECT_EQ(note.fault, "") << "back in the piano";

        for (std::size_t i = 1; i < c.played.size(); ++i)
            last = run().press(note_key(c.played[i]).keysym);
        const auto [back, drawn] =
            wait_for_picture(last, [&](const rig::Image& i) { return held_line_errors(i, c.played_line).empty(); });
        EXPECT_TRUE(drawn) << "back in the piano the line should read \"" << c.played_line
                           << "\":" << held_line_errors(back, c.played_line) << " " << keep(back, "back");
    }
};

TEST_P(FocusMovesAway, KeysReleasedElsewhereLeaveTheLineAndTheOtherKeysPlay)
{
    const FocusCase& c = GetParam();
    rig::Recorder& recorder = record();
    OtherClient other(the_rig().x()->display());
    ASSERT_TRUE(other.wait_mapped(rig::SHOW_LIMIT)) << "the other client's window never mapped";
    other.focus(run().window());

    ASSERT_NO_FATAL_FAILURE(hold(c));
    ASSERT_NO_FATAL_FAILURE(release_elsewhere(c, other));
    if (c.played.empty())
        return;
    ASSERT_NO_FATAL_FAILURE(wait_until_silent(c, recorder));
    play(c, recorder);
}

INSTANTIATE_TEST_SUITE_P(Held, FocusMovesAway, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
