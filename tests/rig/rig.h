// The test rig: a private X server and sound server, any program run under
// them, and the means to drive it (keys, close button) and observe it
// (pixels, recorded sound, exit status, output streams). The piano itself is
// started through run.h (rig::PianoRun), which builds on this; what the
// piano is (keys, notes, window layout) is in piano.h.
//
// Link the CMake target piano_rig to get these headers and their implementation.
// Everything that starts a process stops it again in its destructor, also
// when a test fails half-way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wait_limits.h"

namespace rig {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------- paths

// The piano under test: the build folder's own binary, or the installed
// launcher that PIANO_RIG_PROGRAM names (rig.cpp).
std::filesystem::path piano_binary();
// The build folder: the program's working directory (media/, musicals.ttf),
// or the installed data folder that PIANO_RIG_DATA_DIR names.
std::filesystem::path build_dir();
// <build>/artefacts/<name>/, created (and emptied) on the first call per
// process for that name. Keep a failed run's files here.
std::filesystem::path artefacts_dir(const std::string& name);

// ---------------------------------------------------------------- waiting

// The time left until deadline, none once it has passed.
milliseconds left_until(Clock::time_point deadline);

// Calls done() every interval until it returns true or limit has passed;
// done() is always called once more at the limit. Whether it held.
bool poll_until(const std::function<bool()>& done, milliseconds limit,
                std::chrono::microseconds interval = milliseconds{10});

// ---------------------------------------------------------------- environment

// A set of environment variables for a child process.
class Environment {
public:
    // A copy of this process's own environment.
    static Environment inherited();
    // This process's own, with every place a program keeps its settings,
    // state, caches and runtime files (HOME, the XDG folders) inside dir.
    static Environment homed_in(const std::filesystem::path& dir);
    // No variables at all.
    static Environment empty();

    Environment& set(const std::string& name, const std::string& value);
    Environment& unset(const std::string& name);
    std::optional<std::string> get(const std::string& name) const;
    // "NAME=value" strings, as execve wants them.
    std::vector<std::string> entries() const;

private:
    std::map<std::string, std::string> vars_;
};

// ---------------------------------------------------------------- servers

struct XServerOptions {
    int width = 1600;
    int height = 1000;
    int depth = 24;
    milliseconds start_limit = SERVER_START_LIMIT;
};

// Xvfb on a free display number (chosen by the server, -displayfd), ready
// once the constructor returns; throws std::runtime_error if it does not
// come up within the limit. Keyboard autorepeat is off: a key held down
// through XTest stays down, without repeated presses.
class XServer {
public:
    explicit XServer(XServerOptions options = {});
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    std::string display_;
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

// Sets an X server's keyboard layout as a user's setxkbmap does: layouts
// such as "fr" or "us,ru" (the first group active), a variant such as
// "dvorak" ("" for none). A program that reads the layout at start-up
// sees it from its next start. Throws std::runtime_error if setxkbmap
// fails.
void set_keyboard_layout(const std::string& display, const std::string& layouts, const std::string& variant = "");

// Which sound server the rig runs: what Debian desktops play through.
enum class SoundServerKind {
    pulseaudio,  // PulseAudio itself
    pipewire,    // PipeWire with its PulseAudio service and WirePlumber
};
// From PIANO_RIG_SOUND_SERVER: "pulseaudio" (also when unset) or
// "pipewire"; throws std::runtime_error on anything else.
SoundServerKind sound_server_from_environment();
const char* name_of(SoundServerKind kind);

// A sound server in a private runtime folder with two null sinks, ready
// (answers pactl) once the constructor returns; throws std::runtime_error
// otherwise. Clients talk to either server through the PulseAudio protocol.
// Touches nothing of the user's.
//
// The first sink is the default, where the program under test plays. The
// second holds the control: a steady tone, played by an ordinary client
// (pacat) from the constructor on, through the same server. A gap the
// server makes (its clients' data came too late) shows in both at once; the
// control never misses its data, so a gap it has is the server's own.
class SoundServer {
public:
    explicit SoundServer(SoundServerKind kind = sound_server_from_environment(),
                         milliseconds start_limit = SERVER_START_LIMIT);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // "unix:/.../native", for PULSE_SERVER.
    std::string server() const;
    // What the default sink plays, as a source to record.
    std::string monitor() const { return std::string(SINK) + ".monitor"; }
    // What the control sink plays.
    std::string control_monitor() const { return std::string(CONTROL_SINK) + ".monitor"; }
    // The private folder: the servers' sockets and state.
    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
    // What one of its programs ("pulseaudio"; "pipewire", "wireplumber",
    // "pipewire-pulse") wrote to stderr: its log.
    std::filesystem::path log_file(const std::string& program) const { return runtime_dir_ / (program + ".log"); }
    // The process that mixes: pulseaudio, or pipewire.
    pid_t pid() const { return pids_.front(); }
    // The environment a sound client of this server needs, on top of base.
    Environment client_environment(Environment base) const;
    // Ends every process of the server now, under its clients, as a restart
    // or a crash does: their connections break. Nothing is started again,
    // and pid() may no longer be asked for.
    void end();

private:
    static constexpr const char* SINK = "rig_sink";
    static constexpr const char* CONTROL_SINK = "rig_control";
    struct ControlTone;

    SoundServerKind kind_;
    std::filesystem::path runtime_dir_;
    std::filesystem::path socket_;
    std::vector<pid_t> pids_;
    std::unique_ptr<ControlTone> tone_;
    void start_pulseaudio(const Environment& env);
    void start_pipewire(const Environment& env, milliseconds start_limit);
    void stop();
};

// Debian's openbox, with its default configuration (title bar buttons
// "NLIMC", Alt+F4 closes), managing the windows of an X server; ready (it
// has announced itself on the root window) once the constructor returns.
class WindowManager {
public:
    explicit WindowManager(const XServer& x, milliseconds start_limit = SERVER_START_LIMIT);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

private:
    std::filesystem::path home_;
    pid_t pid_ = -1;
};

enum class DesktopKind;  // desktop.h
class Desktop;

struct RigOptions {
    bool with_window_manager = false;  // on the X server
    // A desktop to run the piano under (desktop.h), started after the sound
    // server: a window manager on the X server, or a compositor with an X
    // server of its own (then no Xvfb is started).
    std::optional<DesktopKind> desktop;
    XServerOptions x;
    SoundServerKind sound_server = sound_server_from_environment();
};

// Both servers, and a window manager when asked for.
class Rig {
public:
    explicit Rig(RigOptions options = {});
    ~Rig();

    // The rig's Xvfb: none under a desktop with an X server of its own.
    XServer* x() const { return x_.get(); }
    SoundServer* sound() const { return sound_.get(); }
    // The desktop asked for in RigOptions::desktop, if any.
    Desktop* desktop() const { return desktop_.get(); }
    // The X display the piano runs on (its Xvfb's, or the desktop's own X
    // server's); empty without one.
    std::string display() const;

    // The inherited environment with DISPLAY and PULSE_SERVER pointing at
    // this rig's servers, the desktop's XAUTHORITY when it has one, and no
    // LD_PRELOAD: what a run of the piano starts from (see run.h).
    Environment program_environment() const;

private:
    std::unique_ptr<XServer> x_;
    std::unique_ptr<SoundServer> sound_;
    std::unique_ptr<WindowManager> window_manager_;
    std::unique_ptr<Desktop> desktop_;
};

// ---------------------------------------------------------------- programs

// Any program: the tools the package tests run, and underneath PianoRun.
struct LaunchOptions {
    // The piano itself is started through PianoRun (run.h) only.
    std::filesystem::path binary;
    std::vector<std::string> args;
    std::filesystem::path working_dir = build_dir();
    Environment environment = Environment::inherited();
    // stdout.txt and stderr.txt go here (created if missing); when empty,
    // into artefacts_dir("unnamed").
    std::filesystem::path output_dir;
};

struct ExitResult {
    bool exited = false;  // ended by exit(); status is valid
    int status = -1;
    int signal = 0;           // ended by this signal (0: it did not)
    bool timed_out = false;   // still running at the limit, so it was killed
    milliseconds elapsed{0};  // from the wait's start to the end seen
    // "exit status 0", "killed by signal 11", "did not end within 1000 ms"...
    std::string describe() const;
};

// One run of a program, its own process group, stdin from /dev/null.
class Program {
public:
    explicit Program(LaunchOptions options);
    ~Program();  // kills the process group if still running
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    // True until the process has ended (reaps it when it has).
    bool running();
    // Waits for the end at most limit; kills and reports timed_out past it.
    ExitResult wait(milliseconds limit);
    // SIGKILL to the whole group, then reap.
    void kill();

    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    std::optional<ExitResult> result_;
    std::filesystem::path stdout_path_;
    std::filesystem::path stderr_path_;
    void reap(int wait_status, Clock::time_point started);
};

// Launches options.binary and returns the running program.
std::unique_ptr<Program> launch(LaunchOptions options);

// ---------------------------------------------------------------- pictures

// 24-bit RGB pixels, row after row.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    bool empty() const { return width == 0 || height == 0; }
    const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
    // Mean of the three channels, 0..255.
    int grey(int x, int y) const;
    // As a PNG file, its pixels deflated at zlib's best compression.
    void save_png(const std::filesystem::path& path) const;
};

// Inclusive pixel rectangle.
struct Box {
    int left = 0;
    int top = 0;
    int right = -1;
    int bottom = -1;

    bool empty() const { return right < left || bottom < top; }
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
    double centre_x() const { return (left + right + 1) / 2.0; }
    std::string describe() const;
};

// The bounding box of the pixels in region whose grey level is at least
// threshold (empty Box if none).
Box bright_box(const Image& image, const Box& region, int threshold = 128);
Box whole(const Image& image);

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
// window, fakes keys through XTest, acts as a window manager would.
class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // A top-level window of the process pid (by _NET_WM_PID; under a window
    // manager, the one inside its frame) or, failing
    // that, the only top-level InputOutput window that names no process.
    // nullopt if none appears within the limit.
    std::optional<WindowId> find_window(pid_t pid, milliseconds limit);
    // True once the window is viewable, false at the limit.
    bool wait_mapped(WindowId window, milliseconds limit);
    // Gives the window the keyboard focus, as a window manager would, and
    // reads it back: true once the server says the focus is there.
    bool focus(WindowId window, milliseconds limit);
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
    std::vector<unsigned int> down_;  // key codes
    // When the server had handled each key's last release, by key code.
    std::map<unsigned int, Clock::time_point> released_;
    KeyTimes key_events(const std::vector<unsigned long>& keysyms, bool down);
    KeyTimes code_events(const std::vector<unsigned int>& codes, bool down);
};

// ---------------------------------------------------------------- sound

// Mono sound: the left and right channels averaged, in [-1, 1].
struct Sound {
    int rate = 44100;
    std::vector<float> samples;

    double seconds() const { return static_cast<double>(samples.size()) / rate; }
    std::size_t index_of(double seconds) const;
    // Samples [from, to) in seconds, clipped to what exists.
    std::span<const float> between(double from, double to) const;
};

struct Dropout;

// Records the sound server's sink monitor (parec, s16le 44100 stereo) from
// construction until stop(), timestamping what arrives so that a wall clock
// time can be turned into a position in the recording; and beside it, the
// same way, the server's control sink (SoundServer), whose gaps are the
// server's own.
class Recorder {
public:
    // The raw stream goes to raw_file (s16le, 2 channels, 44100 Hz), the
    // control's beside it (<stem>-control.raw).
    Recorder(const SoundServer& server, std::filesystem::path raw_file);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // True once sound data has been flowing for a little while.
    bool wait_started(milliseconds limit);
    // Position (seconds from the recording's first frame) the sink was
    // playing at wall clock time t. Never later than the true position: the
    // first frame is dated by the earliest arrival seen, and a frame arrives
    // only after it was played. Error: a few milliseconds.
    double position_at(Clock::time_point t) const;
    // Seconds recorded so far.
    double recorded_seconds() const;
    // What has been recorded so far, as mono.
    Sound snapshot() const;
    // Snapshots until done(sound) holds, on a snapshot taken while the
    // server runs (server_sounding), or the limit passes.
    std::pair<Sound, bool> wait_for(const std::function<bool(const Sound&)>& done, milliseconds limit) const;
    // Whether the control tone sounds at the end of its recording so far:
    // false while the server is stalled (true before the control has
    // recorded anything).
    bool server_sounding() const;
    // The control recorded so far, as mono: the steady tone, on its own
    // timeline.
    Sound control_snapshot() const;
    // The control's dropouts so far, placed on the sink recording's timeline
    // by the wall clock (each recording dated as position_at says, so the
    // two agree to a few milliseconds): the gaps the server made.
    std::vector<Dropout> server_dropouts() const;
    // Stops recording; returns everything recorded. The first stop also
    // writes WAV copies next to the raw files (same names, .wav) for
    // listening.
    Sound stop();

    const std::filesystem::path& raw_file() const { return raw_file_; }
    // The control's raw stream, beside raw_file (name-control.raw).
    const std::filesystem::path& control_raw_file() const { return control_raw_file_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::filesystem::path raw_file_;
    std::filesystem::path control_raw_file_;
};

// An Ogg Vorbis sample file (e.g. media/Piano.ff.C3.ogg) decoded to 16 bits
// as the program's loader does, every channel kept: frames interleaved, in
// [-1, 1].
struct SampleFile {
    int rate = 44100;
    int channels = 1;
    std::vector<float> interleaved;

    std::size_t frames() const { return interleaved.size() / static_cast<std::size_t>(channels); }
    // The channels averaged.
    Sound mono() const;
};
SampleFile decode_sample_file(const std::filesystem::path& path);
// The same, mixed down to mono.
Sound load_sample_file(const std::filesystem::path& path);
// A 16-bit PCM WAV file: a mono sound, or interleaved frames of any channels.
void save_wav(const Sound& sound, const std::filesystem::path& path);
void save_wav(std::span<const std::int16_t> interleaved, int channels, int rate, const std::filesystem::path& path);

// ---------------------------------------------------------------- analysis

// The one silence level of the tests, the benchmark and the tools: sound
// whose magnitude (a sample, or a stretch's RMS) stays below it counts as
// silence. About -60 dBFS, where one note peaks near -18 dBFS; a note's
// first sample above it lies within a few samples of its true start.
constexpr double SILENCE = 1e-3;

// A note's opening, its first this many seconds: long enough to tell it
// from the other notes, and to place it in a recording to the sample.
constexpr double NOTE_ATTACK = 0.05;

// Root mean square of a stretch.
double rms(std::span<const float> samples);

// The time (seconds) of the first sample at or after from whose magnitude
// exceeds level: the exact start of a sound that follows silence.
std::optional<double> first_sound(const Sound& sound, double level = SILENCE, double from = 0.0);

struct OnsetOptions {
    double window = 0.005;     // envelope window, seconds
    double min_level = 0.003;  // an onset's envelope exceeds this (RMS)
    double rise = 4.0;         // ...and is this many times the level just before it
    double lookback = 0.030;   // "just before": this long ago
    double min_gap = 0.030;    // onsets closer than this merge
};
// A stretch of digital silence inside a sound: the player fell behind (an
// underrun on a busy machine) and the sink played nothing until it caught
// up. Sinks do one of two things then, and one recording may hold both:
// play on with what they were given, late by the gap (the gap delayed the
// sound), or keep to their clock, so that the gap stands in for sound that
// was due then and never heard (the gap replaced it). Either may be off by
// a few milliseconds: sinks step in periods of their own, and resampling
// smears sound into the gap's edges.
struct Dropout {
    double at;       // seconds into the sound
    double seconds;  // its length
};
// Runs of exact zeros at least min_length long with sound (a sample above
// level within 5 ms) on both sides: a gap may come a few samples into a
// note. Sound that loud crosses zero in a sample or two (a stereo sound
// summed to one channel, in up to four where its sides are opposite); a
// sink that fell behind leaves longer runs, seen here as short as 11
// samples.
std::vector<Dropout> dropouts(const Sound& sound, double min_length = 0.0002, double level = 1e-3);
// True while the sound ends in zeros that began right after sound above
// level, less than max_length ago: a dropout that may not be over yet.
bool ends_in_dropout(const Sound& sound, double level = 1e-3, double max_length = 0.5);

// A recording lined up again with what was played: the sound after each
// dropout moved to where it belongs on the played sound's timeline, which
// the recording's start keeps. Played sound never heard is silence there,
// and so is the sound within JOIN_MARGIN of each join: a resampling sink
// rings into its gaps' edges.
constexpr double JOIN_MARGIN = 0.0015;
// Around a gap the server made (the control stream has it too), more is left
// unjudged: the server stepped past it in a period of its own, 1024 frames
// at 48 kHz under the rig's PipeWire, and the sound a period either side of
// it says nothing of the program.
constexpr double SERVER_GAP_MARGIN = 1024 / 48000.0;
// A gap in the recording is the server's when the control has one within
// this of it: the two recordings are dated by their own recorders, each to
// within the 5 ms its recorder asks the server for.
constexpr double CONTROL_ALIGNMENT = 0.005;
struct Mended {
    // How late the sound after a dropout came, against the sound before it:
    // the gap's length if it only delayed the sound, none if it replaced
    // sound, less than none if the sink stepped on past what it silenced.
    struct Reading {
        Dropout dropout;  // on the recording's timeline
        double late;      // seconds
        bool by_server;   // the control had it too
    };
    Sound sound;
    std::vector<Reading> readings;
    std::vector<Dropout> unheard;  // on the mended sound's timeline
    // model with the unheard stretches silenced, as the recording has them.
    std::vector<float> as_heard(std::vector<float> model) const;
    // onsets(sound) less the sound coming back after an unheard stretch,
    // which starts no note.
    std::vector<double> note_starts() const;
    // How many gaps the server made, of readings.size().
    std::size_t by_server() const;
    // For failure messages: each dropout and how it was read, or "no
    // dropouts".
    std::string describe() const;
};
// With nothing to compare it with, every dropout is read as a delay: its
// gap is cut out. server_gaps (the control's, Recorder::server_dropouts)
// say which gaps were the server's.
Mended cut_out_dropouts(const Sound& recording, const std::vector<Dropout>& server_gaps = {});
// Each dropout read against what was played (on the recording's timeline
// up to the first dropout): the sound after it is placed where it best
// matches played, from late by the gap to not late at all, give or take a
// few milliseconds.
Mended line_up_with_played(const Sound& recording, std::span<const float> played,
                           const std::vector<Dropout>& server_gaps = {});

// Times (seconds) where the envelope rises sharply from low or from a lower
// level: the starts of notes, to within the envelope window.
std::vector<double> onsets(const Sound& sound, const OnsetOptions& options = {});

// Fundamental frequency of a stretch of sound, searched in [min_hz, max_hz]
// (normalised difference function, parabolic interpolation). nullopt when
// the stretch is not periodic.
std::optional<double> pitch_hz(std::span<const float> samples, int rate, double min_hz = 60.0, double max_hz = 1000.0);

// Offset (in samples, may be negative) at which pattern best matches
// signal, searched within [from, to] sample positions of signal: the
// maximum normalised cross-correlation. Returns position and correlation.
// Stretches [from, to) of signal in unheard (a mended recording's) say
// nothing: the part of the pattern that falls in them is left out of the
// match, as the model of a recording is silenced there (Mended::as_heard).
std::pair<long, double> best_match(std::span<const float> signal, std::span<const float> pattern, long from, long to,
                                   const std::vector<std::pair<long, long>>& unheard = {});

}  // namespace rig
