// Preloaded into the piano by piano_bench (LD_PRELOAD) to timestamp a few of
// its Allegro calls from outside: the program carries no hook of its own.
//
// PIANO_TIMING_LOG names the file that receives the lines, one write() each:
//   <what> <begin ns> <end ns> <value>
// Times are CLOCK_MONOTONIC, the clock of std::chrono::steady_clock.
//   - a call, written when it returns: <value> is its outcome, 1 for true or
//     a handle, 0 otherwise;
//   - calls made by the thousand (creating, attaching and destroying sample
//     instances): one line per unbroken run of them, <value> their count,
//     from the begin of the first to the begin of the next call that has a
//     line of its own (or the end), and written then. Only the first of a
//     run reads the clock, so timing them costs next to nothing;
//   - "start" and "end": this library is loaded, and unloaded at exit.
// Only calls from the piano binary itself are timed: Allegro calling its own
// functions passes straight through. al_uninstall_system, which runs from
// exit(), is the one exception.
#define _GNU_SOURCE
#include <allegro5/allegro.h>
#include <allegro5/allegro_audio.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_ttf.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static int log_fd = -1;

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void put_line(const char* what, long long begin, long long end, long long value)
{
    if (log_fd < 0)
        return;
    char line[128];
    const int n = snprintf(line, sizeof line, "%s %lld %lld %lld\n", what, begin, end, value);
    if (n > 0 && write(log_fd, line, (size_t)n) < 0) {
        // A lost line shows as a missing figure; nothing better to do here.
    }
}

// ---------------------------------------------------------------- runs

enum { RUN_CREATE, RUN_ATTACH, RUN_DESTROY, RUN_KINDS };

static struct {
    const char* what;
    long long begin, count;
} runs[RUN_KINDS] = {
    {"al_create_sample_instance", 0, 0},
    {"al_attach_sample_instance_to_mixer", 0, 0},
    {"al_destroy_sample_instance", 0, 0},
};

// Pending runs, ending at end, go out in the order they began.
static void flush_runs(long long end)
{
    for (;;) {
        int first = -1;
        for (int k = 0; k < RUN_KINDS; ++k) {
            if (runs[k].count > 0 && (first < 0 || runs[k].begin < runs[first].begin))
                first = k;
        }
        if (first < 0)
            return;
        put_line(runs[first].what, runs[first].begin, end, runs[first].count);
        runs[first].count = 0;
    }
}

// ---------------------------------------------------------------- callers

// Address ranges of the piano binary's loaded segments.
static struct {
    uintptr_t begin, end;
} program_ranges[16];
static int program_range_count;

static int note_program_ranges(struct dl_phdr_info* info, size_t size, void* data)
{
    (void)size;
    (void)data;
    for (int i = 0; i < info->dlpi_phnum && program_range_count < 16; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_LOAD) {
            const uintptr_t begin = info->dlpi_addr + ph->p_vaddr;
            program_ranges[program_range_count].begin = begin;
            program_ranges[program_range_count].end = begin + ph->p_memsz;
            ++program_range_count;
        }
    }
    return 1;  // the executable is listed first; the rest are libraries
}

static bool from_program(const void* caller)
{
    const uintptr_t address = (uintptr_t)caller;
    for (int i = 0; i < program_range_count; ++i) {
        if (address >= program_ranges[i].begin && address < program_ranges[i].end)
            return true;
    }
    return false;
}

__attribute__((constructor)) static void timing_start(void)
{
    const long long t = now_ns();
    dl_iterate_phdr(note_program_ranges, NULL);
    const char* path = getenv("PIANO_TIMING_LOG");
    if (path && *path)
        log_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    put_line("start", t, t, 0);
}

__attribute__((destructor)) static void timing_end(void)
{
    const long long t = now_ns();
    flush_runs(t);
    put_line("end", t, t, 0);
}

// ---------------------------------------------------------------- the calls

// How a wrapped call is logged.
enum way { ONE_LINE, ANY_CALLER, IN_RUN_CREATE, IN_RUN_ATTACH, IN_RUN_DESTROY };

static int run_of(enum way way)
{
    switch (way) {
    case IN_RUN_CREATE: return RUN_CREATE;
    case IN_RUN_ATTACH: return RUN_ATTACH;
    case IN_RUN_DESTROY: return RUN_DESTROY;
    default: return -1;
    }
}

static bool timed(enum way way, const void* caller)
{
    return way == ANY_CALLER || from_program(caller);
}

// The begin of a call: now, except inside a run that has begun already.
static long long begin_call(enum way way)
{
    const int run = run_of(way);
    if (run >= 0)
        return runs[run].count > 0 ? 0 : now_ns();
    const long long begin = now_ns();
    flush_runs(begin);
    return begin;
}

static void end_call(enum way way, const char* what, long long begin, long long value)
{
    const int run = run_of(way);
    if (run < 0) {
        put_line(what, begin, now_ns(), value);
    } else if (runs[run].count++ == 0) {
        runs[run].begin = begin;
    }
}

#define REAL(name)                                                          \
    static __typeof__(&name) real;                                          \
    if (!real)                                                              \
        real = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

#define TIMED(way, type, name, params, args)                                \
    type name params                                                        \
    {                                                                       \
        REAL(name);                                                         \
        if (!timed(way, __builtin_return_address(0)))                      \
            return real args;                                               \
        const long long begin = begin_call(way);                            \
        type result = real args;                                            \
        end_call(way, #name, begin, !!result);                              \
        return result;                                                      \
    }

#define TIMED_VOID(way, name, params, args)                                 \
    void name params                                                        \
    {                                                                       \
        REAL(name);                                                         \
        if (!timed(way, __builtin_return_address(0))) {                    \
            real args;                                                      \
            return;                                                         \
        }                                                                   \
        const long long begin = begin_call(way);                            \
        real args;                                                          \
        end_call(way, #name, begin, 1);                                     \
    }

typedef int (*exit_registrar)(void (*)(void));

// Start-up, in the order the piano makes these calls.
TIMED(ONE_LINE, bool, al_install_system, (int version, exit_registrar atexit_ptr), (version, atexit_ptr))
TIMED(ONE_LINE, bool, al_init_ttf_addon, (void), ())
TIMED(ONE_LINE, ALLEGRO_DISPLAY*, al_create_display, (int w, int h), (w, h))
TIMED(ONE_LINE, ALLEGRO_EVENT_QUEUE*, al_create_event_queue, (void), ())
TIMED(ONE_LINE, ALLEGRO_VOICE*, al_create_voice,
      (unsigned int freq, ALLEGRO_AUDIO_DEPTH depth, ALLEGRO_CHANNEL_CONF conf), (freq, depth, conf))
TIMED(ONE_LINE, bool, al_attach_mixer_to_voice, (ALLEGRO_MIXER* mixer, ALLEGRO_VOICE* voice), (mixer, voice))
TIMED(ONE_LINE, ALLEGRO_SAMPLE*, al_load_sample, (const char* filename), (filename))
TIMED(IN_RUN_CREATE, ALLEGRO_SAMPLE_INSTANCE*, al_create_sample_instance, (ALLEGRO_SAMPLE* data), (data))
TIMED(IN_RUN_ATTACH, bool, al_attach_sample_instance_to_mixer,
      (ALLEGRO_SAMPLE_INSTANCE* stream, ALLEGRO_MIXER* mixer), (stream, mixer))
TIMED(ONE_LINE, ALLEGRO_FONT*, al_load_ttf_font, (const char* filename, int size, int flags),
      (filename, size, flags))

// Playing and drawing.
TIMED(ONE_LINE, bool, al_set_sample_instance_playing, (ALLEGRO_SAMPLE_INSTANCE* spl, bool val), (spl, val))
TIMED_VOID(ONE_LINE, al_flip_display, (void), ())

// The release path, and the library's own shutdown after main.
TIMED_VOID(ONE_LINE, al_destroy_sample, (ALLEGRO_SAMPLE* spl), (spl))
TIMED_VOID(IN_RUN_DESTROY, al_destroy_sample_instance, (ALLEGRO_SAMPLE_INSTANCE* spl), (spl))
TIMED_VOID(ONE_LINE, al_destroy_font, (ALLEGRO_FONT* f), (f))
TIMED_VOID(ONE_LINE, al_destroy_mixer, (ALLEGRO_MIXER* mixer), (mixer))
TIMED_VOID(ONE_LINE, al_destroy_voice, (ALLEGRO_VOICE* voice), (voice))
TIMED_VOID(ONE_LINE, al_destroy_event_queue, (ALLEGRO_EVENT_QUEUE* queue), (queue))
TIMED_VOID(ONE_LINE, al_destroy_display, (ALLEGRO_DISPLAY* display), (display))
TIMED_VOID(ANY_CALLER, al_uninstall_system, (void), ())
