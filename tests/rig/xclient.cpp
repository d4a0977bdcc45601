// The rig's X connection: the program's window, its pixels, fake keys and the
// window manager's close request.
#include "internal.h"
#include "rig.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <thread>

namespace rig {

namespace {

Display* dpy(void* d)
{
    return static_cast<Display*>(d);
}

// Errors about windows that vanish while being looked at are expected: the
// rig's one X error handler, for every connection of its own.
int ignore_x_errors(Display*, XErrorEvent*)
{
    return 0;
}

// A test may kill the X server under a connection: Xlib's defaults then end
// this process. Returning from both handlers leaves the connection dead and
// the test running.
int server_gone(Display*)
{
    return 0;
}
void outlive_the_server(Display*, void*) {}

std::optional<unsigned long> window_pid(Display* d, Window w)
{
    return window_property(d, w, "_NET_WM_PID", XA_CARDINAL);
}

// Whether a top-level window is one a user sees: mapped, drawn into, more
// than a pixel. A program may keep hidden ones of its own besides (Wine's
// 1x1 "Default IME", unmapped, names the program's process too).
bool shown(Display* d, Window w)
{
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) && a.c_class == InputOutput && a.map_state == IsViewable && a.width > 1 &&
           a.height > 1;
}

// Under a window manager a program's window lies inside the manager's frame,
// a child of the root window's child, or deeper where the frame wraps it.
std::optional<WindowId> framed_window_of(Display* d, Window frame, pid_t pid)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<WindowId> found;
    if (XQueryTree(d, frame, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i)
            if (window_pid(d, children[i]) == static_cast<unsigned long>(pid))
                found = children[i];
        for (unsigned int i = 0; i < count && !found; ++i)
            found = framed_window_of(d, children[i], pid);
        XFree(children);
    }
    return found;
}

// The 8-bit value of a channel given its mask in a pixel.
std::uint8_t channel(unsigned long pixel, unsigned long mask)
{
    if (mask == 0)
        return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

namespace detail {

void* open_display(const std::string& display, pid_t server, milliseconds limit)
{
    Display* d = nullptr;
    poll_until(
        [&] {
            d = XOpenDisplay(display.c_str());
            return d || (server > 0 && !still_running(server));
        },
        limit);
    if (d)
        XSetErrorHandler(ignore_x_errors);
    return d;
}

void set_auto_repeat(void* display, bool on)
{
    XKeyboardControl control{};
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(dpy(display), KBAutoRepeatMode, &control);
    XSync(dpy(display), False);
}

}  // namespace detail

bool window_manager_announced(void* display)
{
    Display* d = dpy(display);
    const auto check = window_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return check && window_property(d, *check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW) == check;
}

bool takes_in_a_window(void* display, milliseconds limit)
{
    Display* d = dpy(display);
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 16, 16, 0, 0, 0);
    // Asked again until it shows: a request the manager receives while it
    // is still starting may be dropped (openbox discards what it has queued).
    const bool shown = poll_until(
        [&] {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, probe, &a) && a.map_state == IsViewable)
                return true;
            XMapWindow(d, probe);
            XSync(d, False);
            return false;
        },
        limit, std::chrono::milliseconds{100});
    XDestroyWindow(d, probe);
    XSync(d, False);
    return shown;
}

std::optional<unsigned long> window_property(void* display, WindowId window, const char* name, unsigned long type)
{
    Display* d = dpy(display);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data) {
        // Xlib hands 32-bit items over as longs.
        if (format == 32 && count == 1)
            value = *reinterpret_cast<unsigned long*>(data);
        XFree(data);
    }
    return value;
}

XClient::XClient(const std::string& display)
{
    display_ = detail::open_display(display, 0, milliseconds{0});
    if (!display_)
        throw std::runtime_error("cannot open X display " + display);
    XSetIOErrorHandler(server_gone);
    XSetIOErrorExitHandler(dpy(display_), outlive_the_server, nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy(display_), &event, &error, &major, &minor))
        throw std::runtime_error("X display " + display + " has no XTest");
}

XClient::~XClient()
{
    if (!display_)
        return;
    release_all();
    if (auto_repeat_)
        set_auto_repeat(false);
    if (own_window_)
        XDestroyWindow(dpy(display_), own_window_);
    XCloseDisplay(dpy(display_));
}

KeyTimes XClient::release_all()
{
    if (!down_.empty())
        return code_events(std::vector<unsigned int>(down_), false);
    const Clock::time_point now = Clock::now();
    return {now, now};
}

std::optional<WindowId> XClient::find_window(pid_t pid, milliseconds limit)
{
    Display* d = dpy(display_);
    std::optional<WindowId> found;
    poll_until(
        [&] {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            std::vector<WindowId> other;
            if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
                for (unsigned int i = 0; i < count; ++i) {
                    const auto owner = window_pid(d, children[i]);
                    if (owner && *owner == static_cast<unsigned long>(pid)) {
                        if (shown(d, children[i]))
                            found = children[i];
                    } else if (!owner || *owner == 0) {
                        other.push_back(children[i]);
                    }
                    // A frame may name a process of its own: mutter's are
                    // drawn by a client of their own (mutter-x11-frames).
                    if (!found)
                        found = framed_window_of(d, children[i], pid);
                }
                XFree(children);
            }
            if (found)
                return true;
            // A window manager's own windows name no process either (mutter's
            // come and go as it starts): under one, only the pid will do.
            if (window_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW))
                return false;
            // Without a window manager the program's windows are the root's
            // children; if it names no pid (or 0, no process's), the one
            // shown will do.
            std::vector<WindowId> candidates;
            for (WindowId w : other)
                if (shown(d, w))
                    candidates.push_back(w);
            if (candidates.size() == 1)
                found = candidates.front();
            return found.has_value();
        },
        limit);
    return found;
}

std::optional<unsigned long> XClient::named_pid(WindowId window)
{
    return window_pid(dpy(display_), window);
}

bool XClient::wait_viewable(WindowId window, milliseconds limit, bool viewable)
{
    Display* d = dpy(display_);
    return poll_until(
        [&] {
            XWindowAttributes a{};
            return XGetWindowAttributes(d, window, &a) && (a.map_state == IsViewable) == viewable;
        },
        limit);
}

WindowId XClient::focused()
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy(display_), &focus, &revert);
    return focus;
}

WindowId XClient::own_window(milliseconds limit)
{
    Display* d = dpy(display_);
    if (!own_window_) {
        own_window_ =
            XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 300, 200, 0, BlackPixel(d, 0), WhitePixel(d, 0));
        XStoreName(d, own_window_, "another program");
        XMapWindow(d, own_window_);
        XSync(d, False);
    }
    return wait_viewable(own_window_, limit) ? own_window_ : 0;
}

void XClient::ask_window_manager(const char* request, WindowId about, long first, long second)
{
    Display* d = dpy(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = about;
    event.xclient.message_type = XInternAtom(d, request, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = first;
    event.xclient.data.l[1] = second;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
}

std::optional<WindowId> XClient::active_window()
{
    Display* d = dpy(display_);
    return window_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
}

bool XClient::managed(WindowId window)
{
    Display* d = dpy(display_);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool listed = false;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 1024, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data) {
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        listed = std::find(windows, windows + count, window) != windows + count;
        XFree(data);
    }
    return listed;
}

void XClient::set_auto_repeat(bool on)
{
    detail::set_auto_repeat(display_, on);
    auto_repeat_ = on;
}

void XClient::watch_key_presses(WindowId window)
{
    XSelectInput(dpy(display_), window, KeyPressMask);
    XSync(dpy(display_), False);
}

int XClient::key_presses(unsigned long keysym)
{
    Display* d = dpy(display_);
    const KeyCode code = XKeysymToKeycode(d, keysym);
    int count = 0;
    while (XPending(d)) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == KeyPress && event.xkey.keycode == code)
            ++count;
    }
    return count;
}

bool XClient::focus(WindowId window, milliseconds limit)
{
    Display* d = dpy(display_);
    // Without a window manager nobody else gives it the focus, and keys go
    // where the focus is; with one, the request is as good as a click.
    return poll_until(
        [&] {
            XSetInputFocus(d, window, RevertToParent, CurrentTime);
            XSync(d, False);
            Window focused = 0;
            int revert = 0;
            XGetInputFocus(d, &focused, &revert);
            return focused == window;
        },
        limit);
}

std::pair<int, int> XClient::window_size(WindowId window)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy(display_), window, &a))
        return {0, 0};
    return {a.width, a.height};
}

Image XClient::capture(WindowId window)
{
    Display* d = dpy(display_);
    Image image;
    const auto [width, height] = window_size(window);
    if (width <= 0 || height <= 0)
        return image;
    XImage* x = XGetImage(d, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!x)
        return image;
    image.width = width;
    image.height = height;
    image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    std::uint8_t* out = image.rgb.data();
    const bool direct = x->bits_per_pixel == 32 && x->byte_order == LSBFirst && x->red_mask == 0xff0000 &&
                        x->green_mask == 0xff00 && x->blue_mask == 0xff;
    for (int y = 0; y < height; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint8_t*>(x->data + static_cast<std::ptrdiff_t>(y) * x->bytes_per_line);
        for (int xx = 0; xx < width; ++xx) {
            if (direct) {
                // The common TrueColor layout, read without a call per pixel.
                *out++ = row[xx * 4 + 2];
                *out++ = row[xx * 4 + 1];
                *out++ = row[xx * 4];
                continue;
            }
            const unsigned long p = XGetPixel(x, xx, y);
            *out++ = channel(p, x->red_mask);
            *out++ = channel(p, x->green_mask);
            *out++ = channel(p, x->blue_mask);
        }
    }
    XDestroyImage(x);
    return image;
}

std::pair<Image, bool> XClient::wait_for_image(WindowId window, const std::function<bool(const Image&)>& done,
                                               milliseconds limit)
{
    Image image;
    const bool ok = poll_until(
        [&] {
            image = capture(window);
            return !image.empty() && done(image);
        },
        limit, milliseconds{15});
    return {std::move(image), ok};
}

KeyTimes XClient::key_events(const std::vector<unsigned long>& keysyms, bool down)
{
    // The key codes first: looking one up may itself ask the server.
    std::vector<unsigned int> codes;
    for (unsigned long keysym : keysyms) {
        codes.push_back(XKeysymToKeycode(dpy(display_), keysym));
        if (codes.back() == 0)
            throw std::runtime_error("no keycode for keysym " + std::to_string(keysym));
    }
    return code_events(codes, down);
}

KeyTimes XClient::code_events(const std::vector<unsigned int>& codes, bool down)
{
    Display* d = dpy(display_);
    if (down) {
        Clock::time_point free = {};
        for (unsigned int code : codes)
            if (const auto released = released_.find(code); released != released_.end())
                free = std::max(free, released->second + KEY_SPACING);
        std::this_thread::sleep_until(free);
    }
    KeyTimes times;
    times.sent = Clock::now();
    for (unsigned int code : codes) {
        XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
        std::erase(down_, code);
        if (down)
            down_.push_back(code);
    }
    // The requests leave with the sync; the server has handled them once
    // its reply is back.
    XSync(d, False);
    times.handled = Clock::now();
    if (!down)
        for (unsigned int code : codes)
            released_[code] = times.handled;
    return times;
}

KeyTimes XClient::press(unsigned long keysym)
{
    return key_events({keysym}, true);
}
KeyTimes XClient::release(unsigned long keysym)
{
    return key_events({keysym}, false);
}

KeyTimes XClient::press_together(const std::vector<unsigned long>& keysyms)
{
    return key_events(keysyms, true);
}

KeyTimes XClient::release_together(const std::vector<unsigned long>& keysyms)
{
    return key_events(keysyms, false);
}

KeyTimes XClient::press_key(unsigned int keycode)
{
    return code_events({keycode}, true);
}
KeyTimes XClient::release_key(unsigned int keycode)
{
    return code_events({keycode}, false);
}

unsigned int XClient::key_labelled(unsigned long keysym)
{
    Display* d = dpy(display_);
    // Read afresh: Xlib's own copy follows a new layout only once this
    // client has taken the server's notice of it from its queue.
    XkbDescPtr keyboard = XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!keyboard)
        throw std::runtime_error("cannot read the X server's keyboard map");
    unsigned int found = 0;
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && !found; ++code)
        if (XkbKeyNumGroups(keyboard, code) > 0 && XkbKeySymEntry(keyboard, code, 0, 0) == keysym)
            found = static_cast<unsigned int>(code);
    XkbFreeKeyboard(keyboard, 0, True);
    return found;
}

void XClient::lock_group(int group)
{
    XkbLockGroup(dpy(display_), XkbUseCoreKbd, static_cast<unsigned int>(group));
    XSync(dpy(display_), False);
}

int XClient::locked_group()
{
    XkbStateRec state{};
    XkbGetState(dpy(display_), XkbUseCoreKbd, &state);
    return state.locked_group;
}

void XClient::send_close(WindowId window)
{
    Display* d = dpy(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XSync(d, False);
}

}  // namespace rig
