// The piano under each desktop people run it on: the bare X server, openbox,
// Xfce's xfwm4, and GNOME's mutter and KDE's KWin, which run it under their
// XWayland. The cases are those a desktop changes: where the window is and
// whether it has the focus, the keys reaching it, the focus going to another
// window and back, the desktop's own close request; and, under the
// compositors, the piano's end when the compositor ends, as at logout.
#include <signal.h>

#include <iostream>
#include <memory>
#include <thread>
#include <tuple>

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

using rig::DesktopKind;
using rig::piano::note_key;

// How many times the server repeats a held key before it is let go, to see
// that it sounds once: at 25 repeats a second after a 660 ms delay (the X
// server's defaults), some 2 s held.
constexpr int REPEATS = 32;
// Between the presses of keys pressed in turn: time for the first note's
// pitch to be heard alone (rig::PITCH_TO).
constexpr auto KEY_GAP = rig::milliseconds{500};

class UnderDesktop;

struct DesktopCase {
    const char* name;
    void (UnderDesktop::*check)();
};

void PrintTo(const DesktopCase& desktop_case, std::ostream* out)
{
    *out << desktop_case.name;
}

class UnderDesktop : public PianoSession, public ::testing::WithParamInterface<std::tuple<DesktopKind, DesktopCase>> {
public:
    // ---- the cases
    void size_and_place();
    void seven_keys_sound_their_notes();
    void held_key_sounds_once();
    void held_note_line();
    void focus_away_and_back();
    void close_request();
    void quit_key();

protected:
    DesktopKind desktop() const override { return std::get<0>(GetParam()); }
    bool has_window_manager() const { return desktop() != DesktopKind::bare; }

    Display* dpy() { return static_cast<Display*>(client().display()); }

    // Gives window the keyboard focus as the user would: through the window
    // manager where there is one, else directly. True once the server has
    // the focus there.
    bool focus_on(rig::WindowId target)
    {
        if (!has_window_manager())
            return client().focus(target, rig::SHOW_LIMIT);
        client().ask_window_manager("_NET_ACTIVE_WINDOW", target, 2, CurrentTime);
        return rig::poll_until([&] { return client().focused() == target; }, rig::SHOW_LIMIT);
    }

    // Waits until the line reads text; a failure names what it showed.
    void expect_line(const std::string& text, const std::string& when)
    {
        const auto [image, shown] =
            wait_for_frame([&](const rig::Image& i) { return held_line_errors(i, text).empty(); });
        EXPECT_TRUE(shown) << when << ", the held-note line should read \"" << text
                           << "\":" << held_line_errors(image, text) << " " << keep(image, "line");
    }

    // The end of the run after a request to end it: status 0, nothing said,
    // nothing left running.
    void expect_clean_end(const char* request)
    {
        const rig::EndCheck end = rig::check_end(run(), 0);
        EXPECT_EQ(end.faults, "") << request << " should end the piano quietly with status 0";
        std::cout << "[ end      ] " << request << ": " << end.result.describe() << " after "
                  << end.result.elapsed.count() << " ms\n";
    }
};

// ---------------------------------------------------------------- the cases

void UnderDesktop::size_and_place()
{
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(dpy(), window(), &attributes));
    const int width = attributes.width;
    const int height = attributes.height;
    EXPECT_TRUE(width == rig::piano::WINDOW_WIDTH && height == rig::piano::WINDOW_HEIGHT)
        << "the window is " << width << " x " << height;
    // Wholly on the screen.
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy(), window(), DefaultRootWindow(dpy()), 0, 0, &x, &y, &child);
    XWindowAttributes root{};
    XGetWindowAttributes(dpy(), DefaultRootWindow(dpy()), &root);
    std::cout << "[ place    ] " << width << " x " << height << " at (" << x << ", " << y << ") on a " << root.width
              << " x " << root.height << " screen\n";
    EXPECT_TRUE(x >= 0 && y >= 0 && x + width <= root.width && y + height <= root.height)
        << "the window at (" << x << ", " << y << ") does not lie wholly on the " << root.width << " x " << root.height
        << " screen";
    // With the focus, and under a window manager the active window: the
    // fixture's readiness requires it.
}

void UnderDesktop::seven_keys_sound_their_notes()
{
    rig::Recorder& recorder = record();
    std::optional<rig::KeyTimes> first, last;
    for (const auto& key : rig::piano::note_keys()) {
        // Stimulus spacing, not a wait for a result: each key KEY_GAP after
        // the last was handled, however late this process woke.
        if (last)
            std::this_thread::sleep_until(last->handled + KEY_GAP);
        last = run().press(key.keysym);
        first = first.value_or(*last);
        run().release(key.keysym);
    }
    // Alone until the next key: the first note, at its pitch.
    const rig::HeardNote note = rig::hear_note(recorder, note_key(0), *first);
    EXPECT_EQ(note.fault, "") << "key A, the first of A to G";
    // Each key started its own note once, in the order pressed.
    calls().update();
    EXPECT_EQ(rig::started_slots(calls().calls()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}))
        << "keys A to G should start the notes C3 to B3 once each, in turn; log " << calls().file();
}

void UnderDesktop::held_key_sounds_once()
{
    const rig::piano::NoteKey& key = note_key(0);
    rig::Recorder& recorder = record();
    client().watch_key_presses(window());
    client().set_auto_repeat(true);
    const rig::KeyTimes down = run().press(key.keysym);
    // Held until the desktop's X server has repeated it REPEATS times at the
    // piano's window, as a user's held key is: past the autorepeat delay,
    // into a run of repeats.
    int repeats = -1;  // the key-down arrives first
    const bool repeated = rig::poll_until(
        [&] {
            repeats += client().key_presses(key.keysym);
            return repeats >= REPEATS;
        },
        rig::SHOW_LIMIT);
    // ...and shows held: its repeats take nothing off the line.
    const auto [holding, shown] =
        wait_for_frame([](const rig::Image& i) { return held_line_errors(i, "a      ").empty(); });
    const rig::KeyTimes up = run().release(key.keysym);
    client().set_auto_repeat(false);
    EXPECT_TRUE(shown) << "with key " << key.key
                       << " held the line should read \"a      \":" << held_line_errors(holding, "a      ") << " "
                       << keep(holding, "holding");
    ASSERT_TRUE(repeated) << "key " << key.key << " held with autorepeat on: the server repeated it " << repeats
                          << " times within " << rig::SHOW_LIMIT.count() << " ms, not " << REPEATS;
    std::cout << "[ repeats  ] key " << key.key << " repeated " << repeats << " times\n";
    const rig::HeardNote note = rig::hear_note(recorder, key, down);
    EXPECT_EQ(note.fault, "") << "key " << key.key << " held";
    // Once the line is blank again, the key-up and every repeat before it
    // are handled: its repeats started nothing more.
    const auto [released, cleared] =
        wait_for_frame(up, [](const rig::Image& i) { return held_line_errors(i, "       ").empty(); });
    ASSERT_TRUE(cleared) << "key " << key.key
                         << " let go: the line should be blank:" << held_line_errors(released, "       ") << " "
                         << keep(released, "released");
    calls().update();
    EXPECT_EQ(rig::started_slots(calls().calls()), std::vector<int>{0})
        << "key " << key.key << " held through " << repeats << " repeats should start one note; log " << calls().file();
}

void UnderDesktop::held_note_line()
{
    run().press_together({note_key(0).keysym, note_key(2).keysym, note_key(6).keysym});
    expect_line("a c   g", "with A, C and G held");
    run().release(note_key(2).keysym);
    expect_line("a     g", "with C let go");
    run().release_together({note_key(0).keysym, note_key(6).keysym});
    expect_line("       ", "with every key let go");
}

void UnderDesktop::focus_away_and_back()
{
    const rig::piano::NoteKey& key = note_key(0);
    rig::Recorder& recorder = record();
    const rig::WindowId other = client().own_window(rig::SHOW_LIMIT);
    ASSERT_NE(other, 0u) << "the other window never showed";
    // A window manager gives a new window the focus as it takes it in:
    // once it lists it among its clients, the focus is given back.
    if (has_window_manager()) {
        ASSERT_TRUE(rig::poll_until([&] { return client().managed(other); }, rig::SHOW_LIMIT))
            << "the window manager never took in the other window";
    }
    ASSERT_TRUE(focus_on(window())) << "the piano never got the focus back from the new window; it is on 0x" << std::hex
                                    << client().focused();

    // A held, the focus to the other window, A let go there.
    run().press(key.keysym);
    expect_line("a      ", "with A held");
    ASSERT_TRUE(focus_on(other)) << "the other window never got the focus; it is on 0x" << std::hex
                                 << client().focused();
    run().release(key.keysym);
    expect_line("       ", "with the focus on another window");

    ASSERT_TRUE(focus_on(window())) << "the focus never came back to the piano; it is on 0x" << std::hex
                                    << client().focused();
    ASSERT_TRUE(run().running()) << "the piano ended while the focus was away";
    // The held note rings on; the next is heard alone once it has rung out.
    ASSERT_TRUE(rig::wait_rung_out(recorder, {key.slot})) << "the first note never fell silent";

    // The first press after the return sounds, though it comes as an
    // auto-repeat of the key let go elsewhere, not as a key-down.
    const rig::KeyTimes down = run().press(key.keysym);
    const rig::HeardNote note = rig::hear_note(recorder, key, down);
    EXPECT_EQ(note.fault, "") << "back in the piano, the first press of key " << key.key;
    expect_line("a      ", "back in the piano with A pressed");
    run().release(key.keysym);
    calls().update();
    EXPECT_EQ(rig::started_slots(calls().calls()), (std::vector<int>{0, 0}))
        << "A pressed before the focus left and again after its return should start two notes; log " << calls().file();
}

void UnderDesktop::close_request()
{
    // The window manager's own request to close (_NET_CLOSE_WINDOW, as
    // wmctrl -c sends it), which it hands on as WM_DELETE_WINDOW; with none,
    // that message itself.
    if (has_window_manager())
        client().ask_window_manager("_NET_CLOSE_WINDOW", window(), CurrentTime, 2);
    else
        run().close();
    expect_clean_end(has_window_manager() ? "the window manager's close request" : "the close message");
}

void UnderDesktop::quit_key()
{
    // Its press alone: the piano ends at once, before Q comes up.
    run().press(rig::piano::QUIT_KEY);
    expect_clean_end("Q");
}

const DesktopCase CASES[] = {
    {"SizeAndPlace", &UnderDesktop::size_and_place},
    {"SevenKeysSoundTheirNotes", &UnderDesktop::seven_keys_sound_their_notes},
    {"HeldKeySoundsOnce", &UnderDesktop::held_key_sounds_once},
    {"HeldNoteLine", &UnderDesktop::held_note_line},
    {"FocusAwayAndBack", &UnderDesktop::focus_away_and_back},
    {"CloseRequest", &UnderDesktop::close_request},
    {"QuitKey", &UnderDesktop::quit_key},
};

TEST_P(UnderDesktop, Case)
{
    (this->*std::get<1>(GetParam()).check)();
}

// Every desktop, the desktop first: the cases under one desktop share its
// start.
INSTANTIATE_TEST_SUITE_P(Desktops, UnderDesktop,
                         ::testing::Combine(::testing::ValuesIn(rig::all_desktops()), ::testing::ValuesIn(CASES)),
                         [](const auto& info) {
                             return std::string(rig::name_of(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------- the compositor ends

// The compositor ending, as at logout, takes its XWayland with it: the piano
// ends with status 1 after the line the README gives for that compositor,
// and leaves nothing running. The desktop is spent afterwards, so each run
// has a rig of its own.
struct CompositorEnd {
    DesktopKind desktop;
    // The lines the piano may write, each followed by the display's name:
    // the first fault it meets.
    std::vector<const char*> lines;
};

const CompositorEnd COMPOSITOR_ENDS[] = {
    // mutter mostly destroys the window before the connection drops: a
    // request of the piano's fails, BadWindow, or BadDrawable when it was
    // drawing; at times (seen on Debian 13) the connection drops first.
    {DesktopKind::mutter,
     {"X error BadWindow (invalid Window parameter) on X server ",
      "X error BadDrawable (invalid Pixmap or Window parameter) on X server ", "lost the connection to X server "}},
    // KWin's XWayland drops the connection first.
    {DesktopKind::kwin, {"lost the connection to X server "}},
};

void PrintTo(const CompositorEnd& compositor_end, std::ostream* out)
{
    *out << rig::name_of(compositor_end.desktop);
}

class CompositorEnds : public PianoSession, public ::testing::WithParamInterface<CompositorEnd> {
protected:
    DesktopKind desktop() const override { return GetParam().desktop; }
    bool spends_its_rig() const override { return true; }
};

TEST_P(CompositorEnds, ThePianoWithStatusOneAndThisCompositorsLine)
{
    std::vector<std::string> lines;
    for (const char* line : GetParam().lines)
        lines.push_back(line + the_rig().display());
    ASSERT_EQ(::kill(the_rig().desktop().compositor(), SIGTERM), 0);
    const rig::EndCheck end = rig::check_end(run(), 1, rig::one_line_of(lines));
    std::cout << "[ end      ] " << end.result.describe() << ", " << end.result.elapsed.count()
              << " ms after the compositor was told to end: " << run().stderr_text();
    EXPECT_EQ(end.faults, "") << "once its compositor has ended";
}

INSTANTIATE_TEST_SUITE_P(Desktops, CompositorEnds, ::testing::ValuesIn(COMPOSITOR_ENDS),
                         [](const auto& info) { return std::string(rig::name_of(info.param.desktop)); });

}  // namespace
}  // namespace e2e
