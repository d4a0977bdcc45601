// The piano under a real window manager (Debian's openbox, as configured by
// default, the desktop fixture's): its close button and Alt+F4 end the piano
// with status 0, and a window iconified and restored is drawn again.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include "screen_text.h"
#include "session.h"

// After the test framework: Xlib defines macros (None, Bool) that clash
// with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace e2e {
namespace {

using namespace rig::piano;

// Under the desktop fixture's openbox (desktop.h), as desktop_test runs it.
class UnderWindowManager : public PianoSession {
protected:
    rig::DesktopKind desktop() const override { return rig::DesktopKind::openbox; }

    Display* dpy() { return static_cast<Display*>(client().display()); }

    // The window's place on the screen, the top left of its inside.
    std::pair<int, int> on_screen(Window window)
    {
        int sx = 0, sy = 0;
        Window child = 0;
        XTranslateCoordinates(dpy(), window, DefaultRootWindow(dpy()), 0, 0, &sx, &sy, &child);
        return {sx, sy};
    }

    // The frame the window manager put the window in: the root's child
    // that holds it.
    Window frame_of(Window window)
    {
        for (;;) {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(dpy(), window, &root, &parent, &children, &count))
                return 0;
            if (children)
                XFree(children);
            if (parent == root)
                return window;
            window = parent;
        }
    }

    // The frame's title bar buttons: its small visible windows above the
    // program's window, left to right.
    std::vector<rig::Box> title_buttons()
    {
        const int top = on_screen(window()).second;
        std::vector<rig::Box> buttons;
        std::vector<Window> pending = {frame_of(window())};
        while (!pending.empty()) {
            const Window w = pending.back();
            pending.pop_back();
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(dpy(), w, &root, &parent, &children, &count))
                continue;
            for (unsigned int i = 0; i < count; ++i) {
                XWindowAttributes a;
                if (children[i] == window() || !XGetWindowAttributes(dpy(), children[i], &a) ||
                    a.map_state != IsViewable)
                    continue;
                pending.push_back(children[i]);
                const auto [x, y] = on_screen(children[i]);
                if (a.width >= 6 && a.width <= 40 && a.height >= 6 && a.height <= 40 && y + a.height <= top)
                    buttons.push_back({x, y, x + a.width - 1, y + a.height - 1});
            }
            if (children)
                XFree(children);
        }
        std::sort(buttons.begin(), buttons.end(), [](const rig::Box& a, const rig::Box& b) { return a.left < b.left; });
        return buttons;
    }

    // A press and release of the first pointer button, through XTest.
    void click(double x_at, double y_at)
    {
        XTestFakeMotionEvent(dpy(), 0, static_cast<int>(x_at), static_cast<int>(y_at), CurrentTime);
        XTestFakeButtonEvent(dpy(), 1, True, CurrentTime);
        XTestFakeButtonEvent(dpy(), 1, False, CurrentTime);
        XSync(dpy(), False);
    }

    // Runs wmctrl on the rig's display with these arguments.
    rig::ToolRun wmctrl(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv = {"wmctrl"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return rig::run_tool(argv, rig::Environment::inherited().set("DISPLAY", the_rig().display()));
    }

    std::string window_id()
    {
        char id[32];
        std::snprintf(id, sizeof id, "0x%lx", window());
        return id;
    }
};

// ---------------------------------------------------------------- closing

// (Its close request, _NET_CLOSE_WINDOW as wmctrl -c sends it, is
// desktop_test's CloseRequest, under openbox and every other desktop.)
enum class Way { close_button, alt_f4 };

struct Closing {
    const char* name;
    Way way;
};

const Closing CLOSINGS[] = {
    {"CloseButton", Way::close_button},
    {"AltF4", Way::alt_f4},
};

void PrintTo(const Closing& closing, std::ostream* out)
{
    *out << closing.name;
}

class Closes : public UnderWindowManager, public ::testing::WithParamInterface<Closing> {
protected:
    // Acts as a user would; false when the action itself could not be done.
    bool close_by(Way way)
    {
        switch (way) {
            case Way::close_button: {
                // "NLIMC": the close button is the rightmost of the title bar.
                const auto buttons = title_buttons();
                if (buttons.empty())
                    return false;
                const rig::Box& close = buttons.back();
                click(close.centre_x(), (close.top + close.bottom + 1) / 2.0);
                return true;
            }
            case Way::alt_f4:
                run().press_together({XK_Alt_L, XK_F4});
                run().release_together({XK_F4, XK_Alt_L});
                return true;
        }
        return false;
    }
};

TEST_P(Closes, ThePianoWithStatusZero)
{
    const auto started = rig::Clock::now();
    ASSERT_TRUE(close_by(GetParam().way)) << GetParam().name << " could not be done";
    const rig::EndCheck end = rig::check_end(run(), 0);
    const auto took = std::chrono::duration<double, std::milli>(rig::Clock::now() - started).count();
    std::cout << "[ figure ] " << GetParam().name << ": the piano ended " << took << " ms after it\n";
    EXPECT_EQ(end.faults, "") << GetParam().name << " should end the piano quietly with status 0";
}

INSTANTIATE_TEST_SUITE_P(Ways, Closes, ::testing::ValuesIn(CLOSINGS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- iconified

using Iconified = UnderWindowManager;

TEST_F(Iconified, AndRestoredIsDrawnAgain)
{
    // What a keyboard shortcut or a taskbar asks of the window manager.
    ASSERT_TRUE(XIconifyWindow(dpy(), window(), DefaultScreen(dpy())));
    XSync(dpy(), False);
    ASSERT_TRUE(client().wait_viewable(window(), rig::SHOW_LIMIT, false)) << "the window was never iconified";

    const rig::ToolRun restore = wmctrl({"-i", "-a", window_id()});
    ASSERT_TRUE(restore.succeeded()) << "wmctrl could not restore the window: " << restore.describe();
    ASSERT_TRUE(client().wait_viewable(window(), rig::SHOW_LIMIT)) << "the window was never restored";
    ASSERT_EQ(wait_active_and_focused(), "") << "restored";

    // Drawn again: the title in its place on black, and a key pressed now
    // shows its letter.
    const rig::Box title = ruler().ink(TITLE, CENTRE_X, TITLE_TOP);
    const auto [image, drawn] = wait_for_frame([&](const rig::Image& i) {
        return near(rig::bright_box(i, title_band(), LIT), title, 1) && i.grey(0, 0) == 0 &&
               i.grey(i.width - 1, i.height - 1) == 0;
    });
    EXPECT_TRUE(drawn) << "restored, the window should show the title on black, lit at "
                       << rig::bright_box(image, title_band(), LIT).describe() << " (the font puts it at "
                       << title.describe() << "); " << keep(image, "restored");
    const rig::KeyTimes down = run().press(note_key(2).keysym);
    const auto [held, shown] =
        wait_for_frame(down, [](const rig::Image& i) { return held_line_errors(i, "  c    ").empty(); });
    EXPECT_TRUE(shown) << "restored, a press of C should show its letter:" << held_line_errors(held, "  c    ") << " "
                       << keep(held, "restored-c");
    run().release(note_key(2).keysym);
    EXPECT_TRUE(run().running()) << "the piano ended after it was restored";
}

}  // namespace
}  // namespace e2e
