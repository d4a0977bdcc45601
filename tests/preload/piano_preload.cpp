// Preloaded into the piano (LD_PRELOAD) to watch its Allegro calls from
// outside, timestamped, to make one chosen call fail or hang, and to make
// the process's end slow: the program carries no hook of its own.
//
// Environment:
//   PIANO_CALL_LOG       file that receives one line per watched call (none: no log)
//   PIANO_FAIL_FUNCTION  name of the Allegro function to break
//   PIANO_FAIL_CALL      which call of it fails, counting from 1 (default 1)
//   PIANO_EXIT_DELAY_MS  once the display is created, an exit handler is
//                        registered that sleeps this long: a process that
//                        runs its exit handlers lingers in them, which leaves
//                        its other threads time to run into whatever made it
//                        exit (a lost X server) meanwhile
//   PIANO_STALL_FUNCTION name of an Allegro function whose every call from
//                        the program first sleeps PIANO_STALL_MS
//                        milliseconds, as a call stuck on a hung server
//
// Log lines:
//   <begin ns> <end ns> <who> <function> <arguments...> [= <result>] [injected]
// Times are CLOCK_MONOTONIC (std::chrono::steady_clock's clock). <who> is
// "program" when the call comes from the piano binary itself and "library"
// when Allegro calls its own exported function. Only program calls count
// towards PIANO_FAIL_CALL. Pointers are written as 0x<hex>, null as 0x0,
// bools as 0 or 1, seconds (a timeout's) in decimal. Markers, both times the same:
//   <t> <t> start                    this library is loaded
//   <t> <t> exit-delay <ms>          the PIANO_EXIT_DELAY_MS handler starts sleeping
//   <t> <t> stall <function> <ms>    a call of PIANO_STALL_FUNCTION starts sleeping
//   <t> <t> _exit <status>           the program calls _exit: its way out past the
//                                    release (a lost X server, a close past its
//                                    deadline), the last it does
// and one marker with two times:
//   <made> <taken> event <kind> [<keycode>]
//                                    after a wait of the program's that took an
//                                    event: when the library made it (its
//                                    timestamp), and when
//                                    the wait returned with it; <kind> is
//                                    key-down, key-char, key-repeat, key-up, or
//                                    Allegro's number for any other type
//   <t> <t> end                      the process is unloading this library
// The calls made by the ten thousand (creating, attaching and destroying
// sample instances) are kept in memory and written in large pieces; every
// other line goes out at once, with all that came before it, so that a
// reader following the log sees a key's note start as soon as it happens.
// A run killed half-way may lose the tail of such a piece.
// A broken call returns null or false without reaching Allegro.
#include <allegro5/allegro.h>
#include <allegro5/allegro_acodec.h>
#include <allegro5/allegro_audio.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_ttf.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#define CALLER __builtin_return_address(0)

namespace {

long long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

class LogFile {
public:
    void open(const char* path) { fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644); }

    void append(const char* text, size_t length, bool write_now)
    {
        if (fd_ < 0)
            return;
        const std::scoped_lock hold(lock_);
        if (used_ + length > sizeof buffer_)
            flush();
        std::memcpy(buffer_ + used_, text, length);
        used_ += length;
        if (write_now)
            flush();
    }

    // From a signal handler: straight to the file, past the lock and the
    // buffer (whose lines, if any, are lost with the process).
    void append_at_once(const char* text, size_t length)
    {
        if (fd_ >= 0)
            while (length > 0) {
                const ssize_t n = write(fd_, text, length);
                if (n <= 0)
                    return;
                text += n;
                length -= static_cast<size_t>(n);
            }
    }

private:
    void flush()
    {
        for (size_t done = 0; done < used_;) {
            const ssize_t n = write(fd_, buffer_ + done, used_ - done);
            if (n <= 0)
                break;  // nothing sensible to do about a lost log
            done += static_cast<size_t>(n);
        }
        used_ = 0;
    }

    int fd_ = -1;
    std::mutex lock_;
    char buffer_[1 << 20];
    size_t used_ = 0;
};

LogFile log_file;
const char* fault_function = nullptr;
long fault_call = 1;
long fault_calls_seen = 0;
long exit_delay_ms = 0;
const char* stall_function = nullptr;
long stall_ms = 0;
// The process this library was loaded into (not a child forked from it),
// and the C library's own _exit.
pid_t own_pid = 0;
void (*real_exit)(int) = nullptr;

// Address ranges of the piano binary's loaded segments, to tell its calls
// from the ones Allegro makes to itself.
struct Range {
    uintptr_t begin, end;
};
Range program_ranges[16];
int program_range_count = 0;

int note_program_ranges(dl_phdr_info* info, size_t, void*)
{
    for (int i = 0; i < info->dlpi_phnum && program_range_count < 16; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
            program_ranges[program_range_count++] = {begin, begin + ph.p_memsz};
        }
    }
    return 1;  // the first object listed is the executable; stop there
}

bool from_program(const void* caller)
{
    const auto address = reinterpret_cast<uintptr_t>(caller);
    for (int i = 0; i < program_range_count; ++i) {
        if (address >= program_ranges[i].begin && address < program_ranges[i].end)
            return true;
    }
    return false;
}

// The calls made by the ten thousand, whose lines may wait in the buffer.
bool made_in_bulk(const char* function)
{
    for (const char* bulk :
         {"al_create_sample_instance", "al_attach_sample_instance_to_mixer", "al_destroy_sample_instance"}) {
        if (std::strcmp(function, bulk) == 0)
            return true;
    }
    return false;
}

// One log line, built in place and logged when it goes out of scope; its
// end time is taken then, unless set before.
class Line {
public:
    // A marker.
    explicit Line(const char* marker) : Line(marker, now_ns(), 0) {}
    // A marker for what began and ended at the times given.
    Line(const char* marker, long long begin, long long end) : begin_(begin), end_(end ? end : begin), write_now_(true)
    {
        word(marker);
    }
    Line(const void* caller, const char* function) : begin_(now_ns()), write_now_(!made_in_bulk(function))
    {
        word(from_program(caller) ? "program" : "library");
        word(function);
    }

    void word(const char* text) { add(" %s", text ? text : "(null)"); }
    void value(const char* text) { word(text); }
    void value(bool flag) { word(flag ? "1" : "0"); }
    void value(double number) { add(" %.9f", number); }
    template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
    void value(T number) { add(" %lld", static_cast<long long>(number)); }
    template <typename T>
    void value(T* pointer)
    {
        add(" 0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
    }
    void ended() { end_ = now_ns(); }

    ~Line()
    {
        if (end_ == 0)
            ended();
        char line[sizeof text_ + 48];
        const int n = std::snprintf(line, sizeof line, "%lld %lld%s\n", begin_, end_, text_);
        if (n > 0)
            log_file.append(line, std::min(static_cast<size_t>(n), sizeof line - 1), write_now_);
    }

private:
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text_ + length_, sizeof text_ - length_, format, args);
        va_end(args);
        if (n > 0)
            length_ = std::min(length_ + static_cast<size_t>(n), sizeof text_ - 1);
    }

    long long begin_;
    long long end_ = 0;
    bool write_now_;
    char text_[512] = {};
    size_t length_ = 0;
};

void sleep_ms(long ms)
{
    const timespec delay{ms / 1000, ms % 1000 * 1000000};
    nanosleep(&delay, nullptr);
}

bool fault_due(const char* function)
{
    return fault_function && std::strcmp(function, fault_function) == 0 && ++fault_calls_seen == fault_call;
}

template <typename F>
F* next(F&, const char* name)
{
    void* real = dlsym(RTLD_NEXT, name);
    if (!real) {
        std::fprintf(stderr, "piano_preload: %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<F*>(real);
}

// Calls the real function, or fails in its stead when this call is the one
// chosen; logs either way. A broken call fails the way Allegro reports it:
// null or false. A stalled one is marked at once, since the process may end
// before the call returns and its line is written.
template <typename R, typename... A>
R pass(const char* name, const void* caller, R (*real)(A...), std::type_identity_t<A>... args)
{
    if (stall_function && std::strcmp(name, stall_function) == 0 && from_program(caller)) {
        {
            Line marker("stall");
            marker.word(name);
            marker.value(stall_ms);
        }
        sleep_ms(stall_ms);
    }
    Line line(caller, name);
    (line.value(args), ...);
    if constexpr (std::is_void_v<R>) {
        real(args...);
    } else {
        const bool inject = from_program(caller) && fault_due(name);
        const R result = inject ? R{} : real(args...);
        line.ended();
        line.word("=");
        line.value(result);
        if (inject)
            line.word("injected");
        return result;
    }
}

// The event a wait took, and when the library made it: the event's
// timestamp is the library's clock (al_get_time) at that moment, turned into
// this log's clock through the two clocks read together (again, should this
// thread be held up between the readings).
void log_taken_event(const ALLEGRO_EVENT& event)
{
    static const auto library_time = reinterpret_cast<double (*)()>(dlsym(RTLD_NEXT, "al_get_time"));
    long long before = 0, after = 0;
    double library_now = event.any.timestamp;
    for (int tries = 0; tries < 5 && library_time; ++tries) {
        before = now_ns();
        library_now = library_time();
        after = now_ns();
        if (after - before < 20000)
            break;
    }
    const long long taken = after ? before + (after - before) / 2 : now_ns();
    Line line("event", taken - std::llround((library_now - event.any.timestamp) * 1e9), taken);
    switch (event.type) {
        case ALLEGRO_EVENT_KEY_DOWN:
            line.word("key-down");
            break;
        case ALLEGRO_EVENT_KEY_CHAR:
            line.word(event.keyboard.repeat ? "key-repeat" : "key-char");
            break;
        case ALLEGRO_EVENT_KEY_UP:
            line.word("key-up");
            break;
        default:
            line.value(event.type);
            return;
    }
    line.value(event.keyboard.keycode);
}

// Registered from within main, so that it runs before the loaded libraries'
// own teardown, which the exit handlers registered earlier end with.
void linger_at_exit()
{
    Line("exit-delay").value(exit_delay_ms);
    sleep_ms(exit_delay_ms);
}

// al_create_display's: the slow exit handler, when asked for, is registered
// as the display is about to be created.
ALLEGRO_DISPLAY* pass_creating_display(const char* name, const void* caller, ALLEGRO_DISPLAY* (*real)(int, int), int w,
                                       int h)
{
    if (exit_delay_ms > 0)
        std::atexit(linger_at_exit);
    return pass(name, caller, real, w, h);
}

// al_wait_for_event_until's: an event the program's wait took is marked
// after the call's line.
bool pass_taking_event(const char* name, const void* caller,
                       bool (*real)(ALLEGRO_EVENT_QUEUE*, ALLEGRO_EVENT*, ALLEGRO_TIMEOUT*), ALLEGRO_EVENT_QUEUE* queue,
                       ALLEGRO_EVENT* event, ALLEGRO_TIMEOUT* timeout)
{
    const bool taken = pass(name, caller, real, queue, event, timeout);
    if (taken && from_program(caller))
        log_taken_event(*event);
    return taken;
}

// Read when the library is loaded, before the program's main; after
// log_file, which is set up first, being declared first.
struct Setup {
    Setup()
    {
        dl_iterate_phdr(note_program_ranges, nullptr);
        fault_function = std::getenv("PIANO_FAIL_FUNCTION");
        if (const char* call = std::getenv("PIANO_FAIL_CALL"))
            fault_call = std::strtol(call, nullptr, 10);
        if (const char* delay = std::getenv("PIANO_EXIT_DELAY_MS"))
            exit_delay_ms = std::strtol(delay, nullptr, 10);
        stall_function = std::getenv("PIANO_STALL_FUNCTION");
        if (const char* stall = std::getenv("PIANO_STALL_MS"))
            stall_ms = std::strtol(stall, nullptr, 10);
        if (const char* path = std::getenv("PIANO_CALL_LOG"))
            log_file.open(path);
        own_pid = getpid();
        real_exit = reinterpret_cast<void (*)(int)>(dlsym(RTLD_NEXT, "_exit"));
        Line("start");
    }
} setup;

__attribute__((destructor)) void finish()
{
    Line("end");
}

// Writes number in decimal at out; returns the end. Async-signal-safe.
char* put_decimal(char* out, long long number)
{
    char digits[24];
    int count = 0;
    const bool negative = number < 0;
    unsigned long long rest = negative ? 0ULL - static_cast<unsigned long long>(number) : number;
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    if (negative)
        *out++ = '-';
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

}  // namespace

extern "C" {

// The program calls _exit from signal handlers: the marker is made with
// async-signal-safe calls alone.
[[noreturn]] void _exit(int status)
{
    if (getpid() == own_pid) {
        char line[96];
        const long long t = now_ns();
        char* end = put_decimal(line, t);
        *end++ = ' ';
        end = put_decimal(end, t);
        const char word[] = " _exit ";
        std::memcpy(end, word, sizeof word - 1);
        end = put_decimal(end + sizeof word - 1, status);
        *end++ = '\n';
        log_file.append_at_once(line, static_cast<size_t>(end - line));
    }
    real_exit(status);
    __builtin_unreachable();
}

// Each wrapper below is one WRAP: the function's result, its name (written
// once), its parameters as Allegro's header declares them, named, and those
// names passed on to pass, or to a function of pass's form that does more
// around the call (WRAP_THROUGH).
#define WRAP_THROUGH(through, result, function, parameters, ...)            \
    result function parameters                                              \
    {                                                                       \
        static const auto real = next(function, #function);                 \
        return through(#function, CALLER, real __VA_OPT__(, ) __VA_ARGS__); \
    }
#define WRAP(result, function, parameters, ...) WRAP_THROUGH(pass, result, function, parameters, __VA_ARGS__)

// Off: a parameter list as a macro's argument reads to clang-format as a
// product ("ALLEGRO_MIXER * mixer").
// clang-format off
WRAP(bool, al_install_system, (int version, int (*atexit_ptr)(void (*)(void))), version, atexit_ptr)
WRAP(void, al_uninstall_system, ())
WRAP(bool, al_install_keyboard, ())
WRAP(void, al_uninstall_keyboard, ())
WRAP(bool, al_install_audio, ())
WRAP(void, al_uninstall_audio, ())
WRAP(bool, al_init_acodec_addon, ())
WRAP(bool, al_init_font_addon, ())
WRAP(void, al_shutdown_font_addon, ())
WRAP(bool, al_init_ttf_addon, ())
WRAP(void, al_shutdown_ttf_addon, ())
WRAP_THROUGH(pass_creating_display, ALLEGRO_DISPLAY*, al_create_display, (int w, int h), w, h)
WRAP(void, al_destroy_display, (ALLEGRO_DISPLAY* display), display)
WRAP(void, al_flip_display, ())
WRAP(void, al_init_timeout, (ALLEGRO_TIMEOUT* timeout, double seconds), timeout, seconds)
WRAP_THROUGH(pass_taking_event, bool, al_wait_for_event_until,
             (ALLEGRO_EVENT_QUEUE* queue, ALLEGRO_EVENT* event, ALLEGRO_TIMEOUT* timeout), queue, event, timeout)
WRAP(ALLEGRO_EVENT_QUEUE*, al_create_event_queue, ())
WRAP(void, al_destroy_event_queue, (ALLEGRO_EVENT_QUEUE* queue), queue)
WRAP(ALLEGRO_VOICE*, al_create_voice, (unsigned int freq, ALLEGRO_AUDIO_DEPTH depth, ALLEGRO_CHANNEL_CONF chan_conf),
     freq, depth, chan_conf)
WRAP(void, al_destroy_voice, (ALLEGRO_VOICE* voice), voice)
WRAP(ALLEGRO_MIXER*, al_create_mixer, (unsigned int freq, ALLEGRO_AUDIO_DEPTH depth, ALLEGRO_CHANNEL_CONF chan_conf),
     freq, depth, chan_conf)
WRAP(void, al_destroy_mixer, (ALLEGRO_MIXER* mixer), mixer)
WRAP(bool, al_attach_mixer_to_voice, (ALLEGRO_MIXER* mixer, ALLEGRO_VOICE* voice), mixer, voice)
WRAP(ALLEGRO_SAMPLE*, al_load_sample, (const char* filename), filename)
WRAP(void, al_destroy_sample, (ALLEGRO_SAMPLE* sample), sample)
WRAP(ALLEGRO_SAMPLE_INSTANCE*, al_create_sample_instance, (ALLEGRO_SAMPLE* data), data)
WRAP(bool, al_attach_sample_instance_to_mixer, (ALLEGRO_SAMPLE_INSTANCE* instance, ALLEGRO_MIXER* mixer),
     instance, mixer)
WRAP(bool, al_set_sample_instance_playing, (ALLEGRO_SAMPLE_INSTANCE* instance, bool playing), instance, playing)
WRAP(void, al_destroy_sample_instance, (ALLEGRO_SAMPLE_INSTANCE* instance), instance)
WRAP(ALLEGRO_FONT*, al_load_ttf_font, (const char* filename, int size, int flags), filename, size, flags)
WRAP(void, al_destroy_font, (ALLEGRO_FONT* font), font)
// clang-format on

}  // extern "C"
