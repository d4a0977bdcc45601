// What the parts of the benchmark share: its options, the sound server in
// use, the samples gathered, and the means of playing the piano and
// listening to it. Each part (start-up, quit, idle, key path, key to ear,
// heavy playing, the peer) is a few free functions in a file of its own.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "call_log.h"
#include "hearing.h"
#include "piano.h"
#include "proc.h"
#include "rig.h"
#include "run.h"
#include "table.h"

namespace bench {

using namespace std::chrono_literals;
using preload::Call;
using preload::CallLog;
using preload::Clock;
using rig::piano::NOTE_COUNT;

// The two rates of heavy playing, presses per second spread over the keys:
// the first must play without dropouts, and it is the one the peer's period
// is chosen by.
constexpr int HEAVY_RATES[] = {50, 100};

struct Options {
    int runs = 3;
    bool keep = false;  // the recordings too
    // --latency: the values of PULSE_LATENCY_MSEC to measure, 0 for none.
    std::vector<int> latencies;
    // --seconds: the length of each stretch of heavy playing with a latency;
    // none: the longest note and HEAVY_FULL more, as in a session.
    std::optional<std::chrono::seconds> latency_heavy;
    // Where the samples go; empty: a new file in <build>/bench-samples/.
    std::filesystem::path samples_file;
};

// Each note as its file holds it: its opening, to find it in a recording,
// and its length.
struct Note {
    std::vector<float> attack;
    double seconds = 0;
};

// The benchmark's state over all runs.
struct Bench {
    explicit Bench(const Options& options);

    Options options;
    std::filesystem::path output;  // <build>/artefacts/bench
    std::unique_ptr<rig::Rig> rig;
    std::string server;        // the name of the one in use: its figures' scope
    bool first_server = true;  // the whole session runs under the first only
    std::array<Note, NOTE_COUNT> notes;
    std::array<rig::Sound, NOTE_COUNT> files;  // each note's whole file
    double longest_note = 0;
    Samples samples;
    std::map<std::string, const Figure*> figures;  // each sample key's
    std::vector<std::string> remarks;              // printed below the table
    std::mt19937 random{20240601};
    int peer_period = 0;  // the server in use's, once found
};

// Every later measurement runs under this server, until the next call.
void use_server(Bench& bench, rig::SoundServerKind kind, bool first);
void add(Bench& bench, const std::string& scope, const Figure& figure, double value);
// A remark about the server in use.
void remark(Bench& bench, const std::string& text);

double ms(Clock::duration d);
double seconds(Clock::duration d);
Clock::duration duration_of(double seconds);
// The 1, 5 and 15 minute load averages of the machine.
std::string load_average();
// Jiffies the machine's cores spent busy, and in all, since boot.
std::pair<long long, long long> machine_jiffies();
// % of the machine's cores busy since an earlier look.
double machine_busy(std::pair<long long, long long> before);
// A PULSE_LATENCY_MSEC asked for: "default", or "40 ms".
std::string latency_name(int msec);

// The share of the busiest thread besides the main one: the one that mixes
// and feeds the sound server (idle.cpp, as the next).
double busiest_other_thread(const CpuUse& use, pid_t main_thread);
// Frames the piano showed per second between from and to.
double frames_per_second(const CallLog& log, Clock::time_point from, Clock::time_point to);

// ---- what a run leaves behind

// Every program a run starts (the piano, fluidsynth, pacat) carries
// RUN_MARK=run_mark(name) in its environment, name being the run's
// artefacts name: what it leaves running can be found by that, whatever its
// parent is now.
constexpr const char* RUN_MARK = "PIANO_BENCH_RUN";
std::string run_mark(const std::string& name);
// Remarks on, and ends, every process still running with the run's mark.
void end_leftovers(Bench& bench, const std::string& name);
// Held over a run, before what it starts: once that has ended (this goes out
// of scope, also when the run throws), nothing of it may be left running.
struct LeftoverCheck {
    Bench& bench;
    std::string name;
    ~LeftoverCheck();
};
// A session bus address where no bus is, for a program that would ask one:
// with none set, libdbus autolaunches a bus on the rig's X display, a daemon
// that outlives the run.
std::string no_session_bus(const std::filesystem::path& dir);
// The environment of a sound client the run named name starts under the
// rig (fluidsynth, pacat): marked, no session bus, and PULSE_LATENCY_MSEC
// as asked (0: unset). dir is the run's artefacts folder.
rig::Environment client_environment(const Bench& bench, const std::string& name, const std::filesystem::path& dir,
                                    int latency = 0);
// A run of a sound client under the rig (fluidsynth, pacat), named name:
// its artefacts in <output>/<name>, what it leaves running looked for once
// the run is over, and the sink's recording started before the client is
// (constructed after this, so that it ends first). Throws if the recording
// gets no sound.
struct ClientRun {
    ClientRun(Bench& bench, const std::string& name);
    std::filesystem::path dir;
    LeftoverCheck check;
    rig::Recorder recorder;

    // The client's environment, as client_environment().
    rig::Environment environment(int latency = 0) const;
    // Ready once the first sound it was asked for (at asked) is heard: the
    // client started and its stream connected and playing. Throws "<what>
    // played nothing (<said>)" if it is not heard within limit.
    void wait_heard(Clock::time_point asked, std::chrono::milliseconds limit, const std::string& what,
                    const std::function<std::string()>& said) const;
};

// ---- the piano

// The piano with the preload library logging its calls; its artefacts
// (calls.log, streams, recording) in <output>/<name>.
std::unique_ptr<rig::PianoRun> launch(Bench& bench, const std::string& name, const std::filesystem::path& working_dir,
                                      int latency = 0);
// Ready, and its start-up over: waits for the window and title, then for
// the piano to redraw by itself (its loop idles). Throws if it does not.
void wait_idle(rig::PianoRun& piano, CallLog& log);
// Q, and the time to the process's end, killed past limit; remarks on an
// unclean end.
struct Quit {
    Clock::time_point down;
    Clock::time_point end;
    rig::ExitResult result;
};
Quit quit(Bench& bench, rig::PianoRun& piano, const std::string& name,
          std::chrono::milliseconds limit = rig::END_LIMIT);
void pause_between_presses(Bench& bench, std::chrono::milliseconds from, std::chrono::milliseconds to);

// ---- recordings

// Stops the recording and returns it once it holds the sound up to
// position (seconds); its files go unless --keep.
rig::Sound finish_recording(const Bench& bench, rig::Recorder& recorder, double until);

// ---- the parts

// startup.cpp: the start-up's parts from the call log of a run started
// at exec; a run that fails on a missing font.
void startup(Bench& bench, const CallLog& log, Clock::time_point exec);
void font_missing(Bench& bench, int run);
// quit.cpp: the release's parts, in scope, from the moment it was asked for.
void release(Bench& bench, const CallLog& log, const std::string& scope, Clock::time_point from, Clock::time_point end);
// The rig's sound server ended under the idle piano: its mixing thread, then
// Q. The rig is left without its sound server.
void quit_server_gone(Bench& bench, int run);
// idle.cpp: CPU of the piano, the X server and the sound server while
// nothing is played.
void idle(Bench& bench, CallLog& log, pid_t pid, bool last_run);
// key_path.cpp: key-down to note start, chords and single presses. The
// chords come first, while only the key-to-ear notes sound before them:
// each chord's calls, in the order called, how many frames the piano drew
// amid them (between its first and last note's start, as
// rig::started_together counts them), and the moment the last chord's pause
// was over, before anything else was played.
struct Chords {
    std::vector<std::vector<Call>> calls;
    std::vector<int> frames_inside;
    Clock::time_point over;
};
Chords key_path(Bench& bench, rig::PianoRun& piano, CallLog& log);
// Which mixer blocks each chord's notes were heard in, from the recording
// of the run and the notes placed in it before the chords (key_to_ear's);
// how many were split, per run, with a remark on each split.
void chords_heard(Bench& bench, const rig::Sound& sound, const rig::Recorder& recorder,
                  const std::vector<rig::Placed>& sounding, const Chords& chords, int run);

// key_to_ear.cpp: notes played, each found in the recording from the moment
// it was due (the piano's logged start, the moment the peer was told).
struct EarNote {
    int slot;
    std::optional<Clock::time_point> due;       // none: it never started
    std::optional<Clock::time_point> key_down;  // the piano's only
};
constexpr int EAR_PRESSES = 8;
constexpr auto EAR_SPACING = 450ms;
// Where a note's onset is looked for: from just before it was due, as the
// recording's timing is a few milliseconds uncertain, to well after.
constexpr double EAR_LOOK_BEFORE = 0.005;
constexpr double EAR_LOOK_AFTER = 0.400;
std::vector<EarNote> ear_presses(rig::PianoRun& piano, CallLog& log);
// Returns where the notes found lie in the recording.
std::vector<rig::Placed> key_to_ear(Bench& bench, const rig::Sound& sound, const rig::Recorder& recorder,
                                    const std::vector<EarNote>& notes, const std::string& scope);

// tone.cpp: key to ear of a plain tone played by pacat, written in the
// library's blocks into a stream that asks for the library's buffer, in
// scope beside the piano's; latency: PULSE_LATENCY_MSEC as the piano's was
// set (0: none). The run's artefacts go to <output>/<name>.
void tone_to_ear(Bench& bench, const std::string& name, const std::string& scope, int latency);

// heavy.cpp: heavy playing, and the dropouts in the recording of it.
struct Sounding {  // where the notes sound together in a recording
    double from = 0;
    double to = 0;
};
// How long heavy playing lasts: the longest note, and then a stretch
// where every press layers onto a full set of soundings.
Clock::duration heavy_length(const Bench& bench);
// Presses at rate per second for length, spread over the keys (no key twice
// in a row): press(slot) plays one and returns when it was played;
// built_up() is called once, when the notes have built up to a full set
// (the longest note's length in, or halfway). Where they sound together in
// the recording.
Sounding play_heavily(const Bench& bench, const rig::Recorder& recorder, int rate, Clock::duration length,
                      const std::function<Clock::time_point(int slot)>& press,
                      const std::function<void()>& built_up = {});
// The piano's heavy playing: its CPU, frames, key to start and soundings at
// once, in scope.
Sounding heavy(Bench& bench, rig::PianoRun& piano, CallLog& log, const rig::Recorder& recorder, int rate,
               Clock::duration length, const std::string& scope);
// The dropouts in a stretch of a recording, counted in scope beside the
// control's in the same stretch (server_gaps, Recorder::server_dropouts:
// the gaps the sound server made for every client); where tells them, the
// stretch named by what, for a remark.
struct Gaps {
    int count = 0;
    std::string where;
};
Gaps dropouts(Bench& bench, const rig::Sound& sound, const std::vector<rig::Dropout>& server_gaps, Sounding sounding,
              const std::string& scope, const std::string& what);

// sessions.cpp: one run of the piano under the server in use; --latency.
void session(Bench& bench, int run);
void latency(Bench& bench, int msec);

// peer_runs.cpp: fluidsynth under the server in use, its period searched in
// its first run under each server.
void peer(Bench& bench, int run);

}  // namespace bench
