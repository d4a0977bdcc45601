// The rig's own X client: the program's window, fake keys, and the window
// manager's and other programs' part. One of the headers rig.h gathers.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "basics.h"
#include "image.h"

namespace rig {

// ---------------------------------------------------------------- X client

using WindowId = unsigned long;  // an X Window

// When fake key events reached the server, bracketed: the events cannot have
// been handled before sent (taken just before the XTest requests left) nor
// after handled (taken once the round trip behind them was back). "Not before
// its key" is judged against sent, "began only at" against handled.
struct KeyTimes {
    Clock::time_point sent;
    Clock::time_point handled;
};

// The least time from a key's release, handled by the server, to the next
// press of the same key leaving: no hand lets go of a key and strikes it
// again faster, and the library takes a release followed within 4 ms
// (server time) by a press of the same key for the keyboard's auto-repeat
// and drops both. The rig's presses keep it, waiting when they must; a
// press and the release after it may follow each other at once.
constexpr milliseconds KEY_SPACING{20};

// A window's property that holds one 32-bit value (a window, a process id),
// read from the server: nullopt when unset or of another form. display is an
// Xlib Display*, type the property's type Atom (XA_WINDOW, XA_CARDINAL).
std::optional<unsigned long> window_property(void* display, WindowId window, const char* name, unsigned long type);
// Whether a window manager runs on display: it sets _NET_SUPPORTING_WM_CHECK
// on the root window to a window of its own that names itself the same way.
bool window_manager_announced(void* display);
// Whether the window manager on display takes in a window within limit: a
// small window of the caller's, mapped, shows only once the manager has
// handled its map request. Openbox announces itself on the root window
// before it handles map requests, and drops those that come meanwhile: a
// window mapped then is never shown.
bool takes_in_a_window(void* display, milliseconds limit);

// The rig's own connection to an X display: finds and watches the program's
// window, fakes keys through XTest, acts as a window manager would, and as
// the user's other programs and tools do (a window of its own taking the
// focus, requests to the window manager, the keyboard's auto-repeat).
class XClient {
public:
    explicit XClient(const std::string& display);
    // Destroys its own window, sets auto-repeat off again if it turned it on,
    // lets go of its keys.
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The Xlib Display*, for what the rig does not do itself.
    void* display() const { return display_; }

    // A top-level window of the process pid (by _NET_WM_PID; under a window
    // manager, the one inside its frame) that is shown (mapped, InputOutput,
    // more than 1x1: not a hidden one the program keeps besides, as Wine's
    // "Default IME") or, failing that, without a window manager, the only
    // one shown that names no process, or process 0 (a 64-bit big-endian
    // piano's: the README's known limits).
    // nullopt if none appears within the limit.
    std::optional<WindowId> find_window(pid_t pid, milliseconds limit);
    // The process a window names as its own (_NET_WM_PID); nullopt if none.
    std::optional<unsigned long> named_pid(WindowId window);
    // True once the window is viewable (or, asked for false, no longer
    // viewable: unmapped, iconified), false at the limit.
    bool wait_viewable(WindowId window, milliseconds limit, bool viewable = true);
    // Gives the window the keyboard focus, as a window manager would, and
    // reads it back: true once the server says the focus is there.
    bool focus(WindowId window, milliseconds limit);
    // The window with the keyboard focus, as the server has it now.
    WindowId focused();

    // ---- as another program, or a tool acting for the user
    // A window of this client's own ("another program", 300 x 200), mapped
    // (placed by the window manager, if any) and viewable once this returns;
    // 0 if it never shows within the limit. The same one on every call.
    WindowId own_window(milliseconds limit);
    // An EWMH request to the window manager about a window, as a pager or
    // wmctrl sends it: request ("_NET_ACTIVE_WINDOW", "_NET_CLOSE_WINDOW")
    // with its first two data items.
    void ask_window_manager(const char* request, WindowId about, long first, long second);
    // The window the window manager calls active (_NET_ACTIVE_WINDOW).
    std::optional<WindowId> active_window();
    // Whether the window manager lists window among its clients
    // (_NET_CLIENT_LIST).
    bool managed(WindowId window);
    // The server's keyboard auto-repeat of held keys, which the rig keeps
    // off: on while a test holds a key as a user would. Handled once this
    // returns.
    void set_auto_repeat(bool on);
    // Presses of the keys arriving at window (the piano's), seen by this
    // client too from now on...
    void watch_key_presses(WindowId window);
    // ...and how many of keysym's key arrived since the last look.
    int key_presses(unsigned long keysym);
    // The window's size as the server has it.
    std::pair<int, int> window_size(WindowId window);

    // The window's current pixels (empty Image if it cannot be read).
    Image capture(WindowId window);
    // Captures until done(image) holds or the limit passes; returns the last
    // image and whether done() held for it.
    std::pair<Image, bool> wait_for_image(WindowId window, const std::function<bool(const Image&)>& done,
                                          milliseconds limit);

    // XTest key events by keysym (e.g. XK_a from <X11/keysym.h>); each
    // returns once the server has handled the event. A press leaves no
    // sooner than KEY_SPACING after its key's last release was handled.
    KeyTimes press(unsigned long keysym);
    KeyTimes release(unsigned long keysym);
    // Several presses in one request batch, handled back to back.
    KeyTimes press_together(const std::vector<unsigned long>& keysyms);
    KeyTimes release_together(const std::vector<unsigned long>& keysyms);

    // The same by key code: a key found by its label on the layout set.
    KeyTimes press_key(unsigned int keycode);
    KeyTimes release_key(unsigned int keycode);

    // Releases every key this client pressed and has not released (the
    // destructor does it too, so no key stays down after a failed test).
    KeyTimes release_all();

    // ---- the keyboard layout (set_keyboard_layout)
    // The key whose first level in the layout's first group is keysym: the
    // key labelled with that symbol ("a" on the key left of S on a QWERTY
    // layout, right of Tab on AZERTY), read from the server's keyboard map
    // as it is now. 0 if no key has it there.
    unsigned int key_labelled(unsigned long keysym);
    // Locks the keyboard group (0 the first layout, 1 the second...), as a
    // user's switch between layouts does; returns once the server has it.
    void lock_group(int group);
    int locked_group();

    // A WM_PROTOCOLS / WM_DELETE_WINDOW client message, as a window manager
    // sends when the close button is clicked.
    void send_close(WindowId window);

private:
    void* display_ = nullptr;
    WindowId own_window_ = 0;
    bool auto_repeat_ = false;
    std::vector<unsigned int> down_;  // key codes
    // When the server had handled each key's last release, by key code.
    std::map<unsigned int, Clock::time_point> released_;
    KeyTimes key_events(const std::vector<unsigned long>& keysyms, bool down);
    KeyTimes code_events(const std::vector<unsigned int>& codes, bool down);
};

}  // namespace rig
