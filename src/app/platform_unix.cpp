// The piano's guards on Linux: the X server gone or refusing a request ends
// the process at once with one line, and a close of the sound output that
// outlasts its deadline ends it with the status already decided.
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "platform.h"
#include "quit_deadline.h"

// After every other header: Xlib's macros (None, Bool, Status) would clash.
#include <X11/Xlib.h>

namespace {

// Taken by the first thread that ends the process for its X server's sake.
std::atomic_flag ending_for_x_server = ATOMIC_FLAG_INIT;

// Xlib's own handlers call exit(1) in every thread that meets the fault, and
// two exits at once run the exit handlers twice and crash, or the second
// waits for the first while it holds the display lock that the first one's
// GL teardown waits for, for good. The library offers no way around that, so
// the program ends the process itself: the first thread here writes its line
// and ends it at once, exit handlers unrun (with the X server gone or the
// window taken away there is nothing left for them to do); any other waits
// for that end.
[[noreturn]] void end_for_x_server(const char* line)
{
    if (!ending_for_x_server.test_and_set()) {
        std::fputs(line, stderr);
        _exit(1);
    }
    for (;;)
        pause();
}

// Xlib calls this in every thread that finds the X server gone (the session
// ended, the server died): the library's event thread, and the main thread
// inside a frame.
int end_on_lost_x_server(Display* x_display)
{
    char line[128];
    std::snprintf(line, sizeof line, "lost the connection to X server %s\n", DisplayString(x_display));
    end_for_x_server(line);
}

// Xlib calls this for a request the X server refused. When a compositor
// ends (as at logout) it destroys the window before the connection drops,
// and both threads then meet such errors (BadWindow, BadDrawable). Like
// Xlib's, this ends the process on any error.
int end_on_x_error(Display* x_display, XErrorEvent* error)
{
    char text[80];
    XGetErrorText(x_display, error->error_code, text, sizeof text);
    char line[192];
    std::snprintf(line, sizeof line, "X error %s on X server %s\n", text, DisplayString(x_display));
    end_for_x_server(line);
}

// The exit status of the way out, for the close deadline's handler.
volatile std::sig_atomic_t decided_status = 1;

void end_with_decided_status(int)
{
    _exit(decided_status);
}

}  // namespace

// Before the library opens any connection to the X server.
void start_platform()
{
    XSetIOErrorHandler(end_on_lost_x_server);
    XSetErrorHandler(end_on_x_error);
}

// Closing the output chain waits for the library's mixing thread to let go
// of the voice's lock. With the sound server gone that thread spins, holding
// the lock nearly all the time, and the close can take a minute. Past the
// deadline the process ends with the status already decided, leaving the
// rest to the system: it takes back the memory and the connections, and
// there is nothing else to lose. A one-shot timer signal, not a thread.
void arm_close_deadline(int status)
{
    decided_status = status;
    struct sigaction action = {};
    action.sa_handler = end_with_decided_status;
    sigaction(SIGALRM, &action, nullptr);
    itimerval deadline = {};
    deadline.it_value.tv_sec = CLOSE_DEADLINE_MS / 1000;
    deadline.it_value.tv_usec = CLOSE_DEADLINE_MS % 1000 * 1000;
    setitimer(ITIMER_REAL, &deadline, nullptr);
}

void disarm_close_deadline()
{
    const itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
}

// The failure lines went to standard error, where the person who started
// the piano sees them: nothing is left to do.
void finish_platform(int) {}
