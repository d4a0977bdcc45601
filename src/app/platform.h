// What one system alone needs, behind the same calls on every system; the
// build takes one of platform_unix.cpp (the X server's faults, the POSIX
// timer signal) and platform_windows.cpp.
#pragma once

// First, before the library starts: its drivers may meet the system's faults
// from their first call on.
void start_platform();

// Around the close of the output chain, which may hang: should it outlast
// CLOSE_DEADLINE_MS, the process ends with the status given, the one main
// was to return.
void arm_close_deadline(int status);
void disarm_close_deadline();

// Last, with the status main returns.
void finish_platform(int status);
