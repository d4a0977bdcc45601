// The piano on Windows: a console program, so that cmd and PowerShell wait
// for it and see its failure line and its exit status; started from
// Explorer, with a console of its own, it lets that console go at once and
// shows a failure line in a message box instead.
//
// It needs no guard of its own for the window system: no other program can
// take its window away or its window system from under it there. (Under
// Wine, what the X server does to the window is Wine's to handle, out of
// this program's reach.)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform.h"

namespace {

// The read end of the pipe that stands for standard error once the console
// is let go; -1 while standard error is where it was.
int failure_pipe = -1;

}  // namespace

// A console that no other process shares is the program's own, made for it
// by a start from Explorer: a window beside the piano that nobody reads, and
// that would close with the failure line in it. Standard error, if it was
// that console, goes to a pipe from here on, read back by finish_platform;
// the few failure lines fit in the pipe's buffer. A console shared with cmd
// or PowerShell, or standard error sent elsewhere, is left as it is.
void start_platform()
{
    DWORD process;
    if (GetConsoleProcessList(&process, 1) != 1)
        return;
    const bool stderr_to_console = GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
    FreeConsole();
    int ends[2];
    if (!stderr_to_console || _pipe(ends, 4096, _O_BINARY) != 0)
        return;
    _dup2(ends[1], _fileno(stderr));
    _close(ends[1]);
    failure_pipe = ends[0];
}

// DirectSound's mixing thread, unlike PulseAudio's, cannot hold up the
// close: it paces itself by the buffer's play cursor, which stands still
// once the device is gone, and between fills it sleeps with the voice's
// lock free. Under Wine the close took 7 to 44 ms, with the sound server
// ended before or while notes sounded. So there is no deadline to keep.
void arm_close_deadline(int) {}

void disarm_close_deadline() {}

// After a failed start, the line written to the pipe, shown to the person
// who started the piano.
void finish_platform(int status)
{
    if (failure_pipe < 0 || status == 0)
        return;
    // Closing the write end lets the read below end at the last byte.
    _close(_fileno(stderr));
    char line[512];
    int length = 0;
    int got;
    while (length < int(sizeof line) - 1 && (got = _read(failure_pipe, line + length, sizeof line - 1 - length)) > 0)
        length += got;
    if (length > 0 && line[length - 1] == '\n')
        --length;
    line[length] = '\0';
    MessageBoxA(nullptr, line, "Piano", MB_OK | MB_ICONERROR);
}
