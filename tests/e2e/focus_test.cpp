// The keyboard focus moving to another window while note keys are held: the
// keys go up over there, where the piano cannot see it. Its held-note line
// must not keep showing them, and once the focus is back every key plays and
// shows as before, the ones let go elsewhere too: the library takes such a
// key's next press for an auto-repeat, which the program still has to sound.
// A key held in the window sounds once however long the server repeats it.

#include "call_log.h"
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
    // Its first press back in the window comes as a repeat, not a key-down.
    {"ASameKeyAgain", {0}, "a      ", {0}, "a      "},
    {"ACGThenGAndA", {0, 2, 6}, "a c   g", {6, 0}, "a     g"},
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
        if (auto_repeat_)
            set_auto_repeat(false);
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

    // The server's auto-repeat of held keys, which the rig turns off; back
    // off when this client goes.
    void set_auto_repeat(bool on)
    {
        XKeyboardControl control{};
        control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
        XChangeKeyboardControl(display_, KBAutoRepeatMode, &control);
        XSync(display_, False);
        auto_repeat_ = on;
    }

    // The key presses the server sends to window (the piano's), seen here too.
    void watch_key_presses(rig::WindowId window)
    {
        XSelectInput(display_, window, KeyPressMask);
        XSync(display_, False);
    }
    // How many presses of keysym's key arrived since the last look.
    int key_presses(unsigned long keysym)
    {
        const KeyCode code = XKeysymToKeycode(display_, keysym);
        int count = 0;
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == KeyPress && event.xkey.keycode == code)
                ++count;
        }
        return count;
    }

private:
    Display* display_;
    Window window_ = 0;
    bool auto_repeat_ = false;
};

// The program's calls are logged from outside, to see which notes it started.
class LoggedSession : public PianoSession {
protected:
    void configure(rig::RunOptions& options) const override
    {
        options.preload = preload::logging_to(rig::artefacts_dir(options.name) / CALL_LOG);
    }
    // The program's calls so far.
    std::vector<preload::Call> logged_calls()
    {
        preload::CallLog log(run().artefacts() / CALL_LOG);
        log.update();
        return log.calls();
    }
    static constexpr const char* CALL_LOG = "calls.log";
};

// The note slots the program started, in order.
std::vector<int> started_slots(const std::vector<preload::Call>& calls)
{
    std::vector<int> slots;
    for (const std::vector<int>& handled : rig::handled_presses(calls).runs)
        slots.insert(slots.end(), handled.begin(), handled.end());
    return slots;
}

std::string describe(const std::vector<int>& slots)
{
    std::string notes;
    for (int slot : slots)
        notes += std::string(" ") + (slot >= 0 && slot < rig::piano::NOTE_COUNT ? note_key(slot).note : "?");
    return notes.empty() ? " none" : notes;
}

class FocusMovesAway : public LoggedSession, public ::testing::WithParamInterface<FocusCase> {};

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

    // The held notes ring to their samples' end, later still by the
    // dropouts of a busy machine, their last seconds near the level of
    // silence; the next note is heard alone once they are over: half a
    // second without a sample ten times under that level, longer than a
    // dropout.
    const std::vector<rig::Clock::time_point> held_starts = rig::note_start_times(logged_calls());
    ASSERT_FALSE(held_starts.empty()) << "the held keys started no note";
    double rung_out = 0;
    for (int slot : c.held)
        rung_out = std::max(rung_out, rig::load_sample_file(rig::build_dir() / note_key(slot).file).seconds());
    rung_out += recorder.position_at(held_starts.back());
    const auto [quiet, silent] = recorder.wait_for(
        [&](const rig::Sound& s) {
            return s.seconds() > rung_out + 0.5 && !rig::first_sound(s, rig::SILENCE / 10, s.seconds() - 0.5);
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

    // One sounding per press: the held keys', then one for each press back
    // in the window, in order.
    std::vector<int> expected = c.held;
    expected.insert(expected.end(), c.played.begin(), c.played.end());
    const std::vector<int> started = started_slots(logged_calls());
    EXPECT_EQ(started, expected) << "the program should have started" << describe(expected) << ", it started"
                                 << describe(started);
}

using KeyHeldInTheWindow = LoggedSession;

// The server repeats a held key as fresh presses, which the library hands on
// as auto-repeats: the note sounds once, at its key-down, and shows held.
TEST_F(KeyHeldInTheWindow, SoundsOnceWhileTheServerRepeatsIt)
{
    const rig::piano::NoteKey& key = note_key(0);
    OtherClient watcher(the_rig().x()->display());
    watcher.watch_key_presses(run().window());
    watcher.set_auto_repeat(true);

    run().press(key.keysym);
    // Held some 2 s: the server's first repeat after 660 ms, then 25 a second.
    constexpr int REPEATS = 32;
    int presses = 0;
    const bool repeated = rig::poll_until(
        [&] {
            presses += watcher.key_presses(key.keysym);
            return presses > REPEATS;
        },
        rig::SHOW_LIMIT);
    const auto [holding, shown] =
        wait_for_picture([](const rig::Image& i) { return held_line_errors(i, "a      ").empty(); });
    run().release(key.keysym);
    ASSERT_TRUE(repeated) << "key " << key.key << " held: the server repeated it only " << presses - 1
                          << " times (auto-repeat on?)";
    EXPECT_TRUE(shown) << "with key " << key.key
                       << " held the line should read \"a      \":" << held_line_errors(holding, "a      ") << " "
                       << keep(holding, "holding");
    // Once the line is blank again, its key-up and every repeat before it are handled.
    const auto [released, cleared] =
        wait_for_picture([](const rig::Image& i) { return held_line_errors(i, "       ").empty(); });
    ASSERT_TRUE(cleared) << "key " << key.key
                         << " let go: the line should be blank:" << held_line_errors(released, "       ") << " "
                         << keep(released, "released");
    const std::vector<int> started = started_slots(logged_calls());
    EXPECT_EQ(started, std::vector<int>{0})
        << "key " << key.key << " held through " << presses - 1 << " repeats should sound " << key.note
        << " once; the program started" << describe(started);
}

INSTANTIATE_TEST_SUITE_P(Held, FocusMovesAway, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
