// The piano under each desktop people run it on: the bare X server, openbox,
// Xfce's xfwm4, and GNOME's mutter and KDE's KWin, which run it under their
// XWayland. The cases are those a desktop changes: where the window is and
// whether it has the focus, the keys reaching it, the focus going to another
// window and back, the desktop's own close request; and, under the
// compositors, the piano's end when the compositor ends, as at logout.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <thread>
#include <tuple>

#include "call_log.h"
#include "hearing.h"
#include "screen_text.h"
#include "session.h"

// After the test framework: Xlib defines macros (None, Bool) that clash
// with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace e2e {
namespace {

using rig::DesktopKind;
using rig::piano::note_key;

// How long a key is held to see that it sounds once: past the desktop's
// autorepeat delay (660 ms by default), into a run of repeats.
constexpr auto HOLD = rig::milliseconds{2000};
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

class UnderDesktop : public DesktopSession, public ::testing::WithParamInterface<std::tuple<DesktopKind, DesktopCase>> {
public:
    // ---- the cases
    void mapped_and_focused();
    void seven_keys_sound_their_notes();
    void held_key_sounds_once();
    void held_note_line();
    void focus_away_and_back();
    void close_request();
    void quit_key();

protected:
    DesktopKind desktop() const override { return std::get<0>(GetParam()); }
    bool has_window_manager() const { return desktop() != DesktopKind::bare; }

    // Every run logs its calls: which notes the program started, and when.
    void configure(rig::RunOptions& options) const override
    {
        options.preload = preload::logging_to(rig::artefacts_dir(options.name) / CALL_LOG);
    }
    std::filesystem::path call_log() { return run().artefacts() / CALL_LOG; }
    std::vector<std::vector<int>> handled_presses()
    {
        preload::CallLog log(call_log());
        log.update();
        return rig::handled_presses(log.calls()).runs;
    }

    // The test's own connection, acting as the user's other programs and
    // tools would. Under a window manager the piano is ready once the
    // window manager has made its window the active one, and the focus is
    // there: the rig gave it the focus already, and the window manager
    // does so again as it handles the window's mapping.
    void SetUp() override
    {
        DesktopSession::SetUp();
        if (HasFatalFailure())
            return;
        display_ = XOpenDisplay(the_rig().display().c_str());
        ASSERT_NE(display_, nullptr) << "no connection to " << the_rig().display();
        if (has_window_manager()) {
            ASSERT_TRUE(
                rig::poll_until([&] { return active_window() == window() && focused() == window(); }, rig::SHOW_LIMIT))
                << "the window manager never made the piano's window active with the focus; active 0x" << std::hex
                << active_window().value_or(0) << ", focus on 0x" << focused() << ", the piano's 0x" << window();
        }
    }

    std::optional<unsigned long> active_window()
    {
        return rig::window_property(dpy(), DefaultRootWindow(dpy()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    }
    void TearDown() override
    {
        if (display_) {
            set_autorepeat(false);
            if (other_)
                XDestroyWindow(display_, other_);
            XCloseDisplay(display_);
        }
        DesktopSession::TearDown();
    }

    Display* dpy() { return display_; }
    rig::WindowId window() { return run().window(); }

    rig::WindowId focused()
    {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy(), &focus, &revert);
        return focus;
    }

    // An EWMH request to the window manager about a window, as a pager or
    // wmctrl sends it: data as the request has it (its source indication 2,
    // a tool acting for the user).
    void ask_window_manager(const char* request, rig::WindowId about, long first, long second)
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = about;
        event.xclient.message_type = XInternAtom(dpy(), request, False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = first;
        event.xclient.data.l[1] = second;
        XSendEvent(dpy(), DefaultRootWindow(dpy()), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(dpy(), False);
    }

    // Gives window the keyboard focus as the user would: through the window
    // manager where there is one, else directly. True once the server has
    // the focus there.
    bool focus_on(rig::WindowId target)
    {
        if (has_window_manager())
            ask_window_manager("_NET_ACTIVE_WINDOW", target, 2, CurrentTime);
        else
            XSetInputFocus(dpy(), target, RevertToParent, CurrentTime);
        XSync(dpy(), False);
        return rig::poll_until([&] { return focused() == target; }, rig::SHOW_LIMIT);
    }

    // Another client's window, mapped (and placed by the window manager).
    rig::WindowId other_window()
    {
        other_ = XCreateSimpleWindow(dpy(), DefaultRootWindow(dpy()), 40, 40, 300, 200, 0, BlackPixel(dpy(), 0),
                                     WhitePixel(dpy(), 0));
        XStoreName(dpy(), other_, "another program");
        XMapWindow(dpy(), other_);
        XSync(dpy(), False);
        rig::poll_until(
            [&] {
                XWindowAttributes a{};
                return XGetWindowAttributes(dpy(), other_, &a) && a.map_state == IsViewable;
            },
            rig::SHOW_LIMIT);
        return other_;
    }

    // Whether the window manager lists window among its clients.
    bool managed(rig::WindowId window)
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool listed = false;
        if (XGetWindowProperty(dpy(), DefaultRootWindow(dpy()), XInternAtom(dpy(), "_NET_CLIENT_LIST", False), 0, 1024,
                               False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data) {
            const auto* windows = reinterpret_cast<const unsigned long*>(data);
            listed = std::find(windows, windows + count, window) != windows + count;
            XFree(data);
        }
        return listed;
    }

    // The desktop's keyboard autorepeat: on while a case holds a key, as on
    // a user's desktop; off again afterwards, as the rig keeps it.
    void set_autorepeat(bool on)
    {
        XKeyboardControl control{};
        control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
        XChangeKeyboardControl(dpy(), KBAutoRepeatMode, &control);
        XSync(dpy(), False);
    }

    // Waits until the line reads text; a failure names what it showed.
    void expect_line(const std::string& text, const std::string& when)
    {
        const auto [image, shown] =
            wait_for_picture([&](const rig::Image& i) { return held_line_errors(i, text).empty(); });
        EXPECT_TRUE(shown) << when << ", the held-note line should read \"" << text
                           << "\":" << held_line_errors(image, text) << " " << keep(image, "line");
    }

    // The end of the run after a request to end it: status 0, nothing said.
    void expect_clean_end(const char* request)
    {
        const rig::ExitResult end = run().wait_end();
        EXPECT_TRUE(end.exited && end.status == 0)
            << request << " should end the piano with status 0, saw: " << end.describe();
        std::cout << "[ end      ] " << request << ": " << end.describe() << " after " << end.elapsed.count()
                  << " ms\n";
        EXPECT_EQ(run().stdout_text(), "") << "stdout should stay empty";
        EXPECT_EQ(run().stderr_text(), "") << "stderr should stay empty";
    }

private:
    static constexpr const char* CALL_LOG = "calls.log";
    Display* display_ = nullptr;
    Window other_ = 0;
};

// ---------------------------------------------------------------- the cases

void UnderDesktop::mapped_and_focused()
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
    // The window manager made it the active window (SetUp waited for that);
    // with none, the rig gave it the focus.
    if (has_window_manager()) {
        EXPECT_EQ(active_window(), window()) << "the piano's window is not the active one";
    }
    EXPECT_EQ(focused(), window()) << "the keyboard focus is not on the piano's window";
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
    std::vector<int> started;
    for (const auto& batch : handled_presses())
        started.insert(started.end(), batch.begin(), batch.end());
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}))
        << "keys A to G should start the notes C3 to B3 once each, in turn; log " << call_log();
}

void UnderDesktop::held_key_sounds_once()
{
    const rig::piano::NoteKey& key = note_key(0);
    rig::Recorder& recorder = record();
    set_autorepeat(true);
    const rig::KeyTimes down = run().press(key.keysym);
    // Stimulus timing, not a wait for a result: the key is held this long.
    std::this_thread::sleep_until(down.handled + HOLD);
    run().release(key.keysym);
    set_autorepeat(false);
    const rig::HeardNote note = rig::hear_note(recorder, key, down);
    EXPECT_EQ(note.fault, "") << "key " << key.key << " held";
    // Its repeats started nothing more.
    preload::CallLog log(call_log());
    log.update();
    EXPECT_EQ(rig::note_start_times(log.calls()).size(), 1u)
        << "key " << key.key << " held " << HOLD.count() << " ms with autorepeat on should start one note; log "
        << call_log();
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
    const rig::WindowId other = other_window();
    // A window manager gives a new window the focus as it takes it in:
    // once it lists it among its clients, the focus is given back.
    if (has_window_manager()) {
        ASSERT_TRUE(rig::poll_until([&] { return managed(other); }, rig::SHOW_LIMIT))
            << "the window manager never took in the other window";
    }
    ASSERT_TRUE(focus_on(window())) << "the piano never got the focus back from the new window; it is on 0x" << std::hex
                                    << focused();

    // A held, the focus to the other window, A let go there.
    const rig::KeyTimes held = run().press(key.keysym);
    expect_line("a      ", "with A held");
    ASSERT_TRUE(focus_on(other)) << "the other window never got the focus; it is on 0x" << std::hex << focused();
    run().release(key.keysym);
    expect_line("       ", "with the focus on another window");

    ASSERT_TRUE(focus_on(window())) << "the focus never came back to the piano; it is on 0x" << std::hex << focused();
    ASSERT_TRUE(run().running()) << "the piano ended while the focus was away";
    // The held note rings on; the next is heard alone once the first has
    // played to its end (its damper's fall, late in the sample, sounds
    // after a quiet stretch): no sample above the silence level since, so
    // that the first one after the press is the new note's.
    const double ended =
        recorder.position_at(held.handled) + rig::load_sample_file(rig::build_dir() / key.file).seconds();
    const auto [quiet, silent] = recorder.wait_for(
        [&](const rig::Sound& s) {
            return s.seconds() > ended + 0.1 && !rig::first_sound(s, rig::SILENCE, s.seconds() - 0.1);
        },
        HEAR_LIMIT + rig::milliseconds{10000});
    ASSERT_TRUE(silent) << "the first note never fell silent";

    // The first press after the return sounds.
    const rig::KeyTimes down = run().press(key.keysym);
    const rig::HeardNote note = rig::hear_note(recorder, key, down);
    EXPECT_EQ(note.fault, "") << "back in the piano, the first press of key " << key.key;
    expect_line("a      ", "back in the piano with A pressed");
    run().release(key.keysym);
    preload::CallLog log(call_log());
    log.update();
    EXPECT_EQ(rig::note_start_times(log.calls()).size(), 2u)
        << "A pressed before the focus left and again after its return should start two notes; log " << call_log();
}

void UnderDesktop::close_request()
{
    // The window manager's own request to close (_NET_CLOSE_WINDOW, as
    // wmctrl -c sends it), which it hands on as WM_DELETE_WINDOW; with none,
    // that message itself.
    if (has_window_manager())
        ask_window_manager("_NET_CLOSE_WINDOW", window(), CurrentTime, 2);
    else
        run().close();
    expect_clean_end(has_window_manager() ? "the window manager's close request" : "the close message");
}

void UnderDesktop::quit_key()
{
    run().quit();
    expect_clean_end("Q");
}

const DesktopCase CASES[] = {
    {"MappedAndFocused", &UnderDesktop::mapped_and_focused},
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
// ends with status 1 and leaves nothing running. The desktop is spent
// afterwards, so each run has a rig of its own.
class CompositorEnds : public ::testing::TestWithParam<DesktopKind> {};

TEST_P(CompositorEnds, ThePianoWithStatusOne)
{
    rig::RigOptions options;
    options.desktop = GetParam();
    auto servers = std::make_unique<rig::Rig>(options);
    rig::PianoRun piano(*servers, rig::RunOptions(std::string("CompositorEnds.") + rig::name_of(GetParam())));
    ASSERT_EQ(piano.wait_ready(), "") << "the piano did not get ready; " << piano.report();

    ASSERT_EQ(::kill(servers->desktop()->compositor(), SIGTERM), 0);
    const rig::ExitResult end = piano.wait_end();
    std::cout << "[ end      ] " << end.describe() << ", " << end.elapsed.count()
              << " ms after the compositor was told to end\n";
    EXPECT_TRUE(end.exited && end.status == 1)
        << "the piano should end with status 1 once its compositor has ended, saw: " << end.describe() << "; "
        << piano.report();
    errno = 0;
    EXPECT_TRUE(::kill(-piano.pid(), 0) == -1 && errno == ESRCH)
        << "a process of the piano's group is still there after it ended; " << piano.report();
    EXPECT_EQ(piano.stdout_text(), "");
    if (!HasFailure()) {
        std::error_code ignored;
        std::filesystem::remove_all(piano.artefacts(), ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, CompositorEnds, ::testing::Values(DesktopKind::mutter, DesktopKind::kwin),
                         [](const auto& info) { return std::string(rig::name_of(info.param)); });

}  // namespace
}  // namespace e2e
