// Preloaded into a big-endian piano run by qemu-user on a little-endian
// machine (emulated.sh), and into every program of a big-endian package
// build run so (native_build.sh): every mutex made without priority
// inheritance.
// A priority-inheriting mutex is a PI futex, whose word holds its owner's
// thread id; the emulator hands it to the host kernel as it is, in the
// guest's byte order, so the kernel finds no such thread (FUTEX_LOCK_PI:
// ESRCH, FUTEX_UNLOCK_PI: EPERM) and PulseAudio's threaded main loop, under
// Allegro's sound output, waits forever, as fluidsynth does when it
// renders the notes. Nothing else changes.
#include <pthread.h>

extern "C" int pthread_mutexattr_setprotocol(pthread_mutexattr_t*, int)
{
    return 0;
}
