// piano_bench: how fast the real piano starts, answers its keys, idles, bears
// heavy playing and quits, measured from outside on the test rig (private
// Xvfb and a sound server's null sink), beside fluidsynth playing the same
// soundfont's piano through the same sound server. Allegro calls are
// timestamped by piano_preload.so, preloaded into the piano.
//
//   piano_bench [--runs N] [--keep]
//   piano_bench --latency default,40,30,25,20 [--seconds 60] [--keep]
//
// Each run is one session of the piano: start-up, 5 s idle, key to ear,
// key to start (single keys, then chords), heavy playing at 50 and at 100
// presses/s, memory, quit; then as many runs that fail on a missing font.
// Under the second sound server a session measures only what the server
// changes: idle, key to ear, heavy playing. Under each server fluidsynth is
// then played as many times, at its smallest period that plays without
// dropouts (searched in its first run). It prints one table: median and
// largest value of each figure, and beside each target whether it was met.
//
// --latency measures instead the sound server latency a launcher could ask
// for (PULSE_LATENCY_MSEC): for each value, under each server, key to ear
// and one long stretch of heavy playing at 50 presses/s with one core kept
// busy, counting dropouts.
//
// Missing a target does not make it fail: it exits 1 only when the rig
// cannot be set up. Each run leaves the piano's call log and output streams
// in <build>/artefacts/bench/ (and its recording, with --keep).
#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "call_log.h"
#include "peer.h"
#include "piano.h"
#include "proc.h"
#include "rig.h"
#include "run.h"
#include "table.h"

namespace {

using namespace std::chrono_literals;
using bench::Samples;
using preload::Call;
using preload::CallLog;
using preload::Clock;

using rig::piano::NOTE_COUNT;
using rig::piano::note_key;

constexpr const char* SET_PLAYING = "al_set_sample_instance_playing";
// Each run's log of the piano's calls, among its artefacts.
constexpr const char* CALL_LOG = "calls.log";

// How much of each phase.
constexpr auto SETTLE = 1s;  // after the first frame, before idling
constexpr auto IDLE = 5s;
constexpr int EAR_PRESSES = 8;
constexpr auto EAR_SPACING = 450ms;
constexpr int SINGLE_PRESSES = 50;
constexpr int CHORDS = 10;
// Heavy playing lasts as long as the longest note and then this much more:
// from then on every press layers onto a full set of soundings, and the
// CPU figures are taken over that stretch.
constexpr auto HEAVY_FULL = 2s;
constexpr auto HEAVY_TAIL = 1s;  // after the last press, still sounding
// The two rates of heavy playing, presses per second spread over the keys:
// the first must play without dropouts.
constexpr int HEAVY_RATES[] = {50, 100};
// The peer: how long it is held and let ring per key-to-ear note, its
// heavy playing, and the periods (-z) tried, smallest first.
constexpr int PEER_EAR_PRESSES = 6;
constexpr auto PEER_HOLD = 300ms;
constexpr auto PEER_HEAVY = 4s;
constexpr int PEER_PERIODS[] = {64, 128, 256, 512, 1024, 2048, 4096};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}
double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

struct Options {
    int runs = 3;
    bool keep = false;
    // --latency: the values of PULSE_LATENCY_MSEC to measure, 0 for none.
    std::vector<int> latencies;
    std::chrono::seconds latency_heavy{60};
};

// The sound servers measured: PulseAudio, and the one Debian 12 desktops
// run, PipeWire with its PulseAudio service.
struct Server {
    const char* name;
    rig::SoundServerKind kind;
};
const std::vector<Server>& servers()
{
    static const std::vector<Server> all = {
        {rig::name_of(rig::SoundServerKind::pulseaudio), rig::SoundServerKind::pulseaudio},
        {rig::name_of(rig::SoundServerKind::pipewire), rig::SoundServerKind::pipewire},
    };
    return all;
}

rig::RigOptions rig_options(const Server& server)
{
    rig::RigOptions options;
    options.sound_server = server.kind;
    return options;
}

// The 1, 5 and 15 minute load averages of the machine.
std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << one << " " << five << " " << fifteen;
    return text.str();
}

// Jiffies the machine's cores spent busy, and in all, since boot.
std::pair<long long, long long> machine_jiffies()
{
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    long long busy = 0, total = 0, value = 0;
    // user nice system idle iowait irq softirq steal
    for (int field = 0; field < 8 && in >> value; ++field) {
        total += value;
        if (field != 3 && field != 4)
            busy += value;
    }
    return {busy, total};
}

// % of the machine's cores busy since an earlier look.
double machine_busy(std::pair<long long, long long> before)
{
    const auto now = machine_jiffies();
    const long long total = now.second - before.second;
    return total > 0 ? 100.0 * static_cast<double>(now.first - before.first) / static_cast<double>(total) : 0;
}

// The share of the busiest thread besides the main one: the one that mixes
// and feeds the sound server.
double busiest_other_thread(const bench::CpuUse& use, pid_t main_thread)
{
    for (const bench::ThreadShare& thread : use.threads) {
        if (thread.tid != main_thread)
            return thread.percent;
    }
    return 0;
}

// Frames the piano showed per second between from and to.
double frames_per_second(const CallLog& log, Clock::time_point from, Clock::time_point to)
{
    const double span = seconds(to - from);
    return span > 0 ? static_cast<double>(log.count_between("al_flip_display", from, to)) / span : 0;
}

// One core kept busy for as long as it lives: the machine of a user who
// plays while something else runs.
class BusyCore {
public:
    BusyCore()
        : thread_([this] {
              while (!stop_.load(std::memory_order_relaxed)) {
              }
          })
    {
    }
    ~BusyCore()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each note as its file holds it: its opening, to find it in a recording,
// and its length.
struct Note {
    std::vector<float> attack;
    double seconds = 0;
};

// A stretch of a recording where notes sound and no silence belongs.
struct Sounding {
    double from = 0;
    double to = 0;
};

// What one stretch of playing came to.
struct Gaps {
    int count = 0;
    double longest_ms = 0;
    std::string where;  // "at 1.23 s (4.5 ms);" for each
};

Gaps gaps_in(const rig::Sound& sound, Sounding sounding)
{
    rig::Sound stretch;
    stretch.rate = sound.rate;
    const auto span = sound.between(sounding.from, sounding.to);
    stretch.samples.assign(span.begin(), span.end());
    Gaps gaps;
    std::ostringstream where;
    // The first few are told where; the rest only counted.
    constexpr int TOLD = 5;
    for (const rig::Dropout& gap : rig::dropouts(stretch)) {
        if (++gaps.count <= TOLD)
            where << " at " << std::fixed << std::setprecision(2) << sounding.from + gap.at << " s ("
                  << std::setprecision(1) << gap.seconds * 1000 << " ms);";
        gaps.longest_ms = std::max(gaps.longest_ms, gap.seconds * 1000);
    }
    if (gaps.count > TOLD)
        where << " and " << gaps.count - TOLD << " more;";
    gaps.where = where.str();
    return gaps;
}

std::string latency_name(int msec)
{
    return msec ? std::to_string(msec) + " ms" : std::string("default");
}

class Bench {
public:
    explicit Bench(const Options& options) : options_(options), output_(rig::artefacts_dir("bench"))
    {
        for (int slot = 0; slot < NOTE_COUNT; ++slot) {
            const rig::Sound sound = rig::load_sample_file(rig::build_dir() / note_key(slot).file);
            const auto span = sound.between(0, 0.040);
            notes_[slot].attack.assign(span.begin(), span.end());
            notes_[slot].seconds = sound.seconds();
            longest_note_ = std::max(longest_note_, sound.seconds());
        }
    }

    // Every later measurement runs under this server, until the next call.
    void use_server(const Server& server, bool first)
    {
        rig_.reset();
        rig_ = std::make_unique<rig::Rig>(rig_options(server));
        server_ = server.name;
        first_server_ = first;
    }
    void session(int run);
    void font_missing(int run);
    void peer(int run);
    void latency(int msec);

    const Samples& samples() const { return samples_; }
    const std::vector<std::string>& remarks() const { return remarks_; }
    void remark(const std::string& text) { remarks_.push_back(server_ + ": " + text); }

private:
    Options options_;
    std::filesystem::path output_;
    std::unique_ptr<rig::Rig> rig_;
    std::string server_;              // its name, the prefix of its figures
    bool first_server_ = true;        // the whole session runs under the first only
    rig::PianoRun* piano_ = nullptr;  // the run being measured
    Note notes_[NOTE_COUNT];
    double longest_note_ = 0;
    Samples samples_;
    std::vector<std::string> remarks_;  // printed below the table
    std::mt19937 random_{20240601};
    int lost_ = 0;         // presses of this run that started nothing
    int peer_period_ = 0;  // this server's, once found

    void add(const std::string& key, double value) { samples_[key].push_back(value); }
    // A figure of the sound server in use.
    void add_here(const std::string& key, double value) { add(server_ + "/" + key, value); }
    // The piano with the preload library logging its calls; its artefacts
    // (calls.log, streams, recording) in <output>/<name>.
    std::unique_ptr<rig::PianoRun> launch(const std::string& name, const std::filesystem::path& working_dir,
                                          int latency = 0);
    void pause_between_presses(std::chrono::milliseconds from, std::chrono::milliseconds to);

    void startup_parts(const CallLog& log, Clock::time_point exec);
    void release_parts(const CallLog& log, const std::string& prefix, Clock::time_point from, Clock::time_point end);
    void idle(CallLog& log, pid_t pid, int run);
    struct EarPress {
        int slot;
        Clock::time_point down;
        std::optional<Clock::time_point> started;  // the note's start, from the log
    };
    std::vector<EarPress> ear_presses(CallLog& log);
    void single_presses(CallLog& log);
    void chords(CallLog& log);
    Sounding heavy(CallLog& log, pid_t pid, const rig::Recorder& recorder, int rate, Clock::duration length,
                   const std::string& key);
    void key_to_ear(const rig::Sound& sound, const rig::Recorder& recorder, const std::vector<EarPress>& presses,
                    const std::string& key);
    void dropouts(const rig::Sound& sound, Sounding sounding, const std::string& key, const std::string& what);

    struct PeerRun {
        std::vector<double> ear;
        Gaps gaps;
    };
    PeerRun peer_run(int period, const std::string& name);
};

std::unique_ptr<rig::PianoRun> Bench::launch(const std::string& name, const std::filesystem::path& working_dir,
                                             int latency)
{
    rig::RunOptions options("bench/" + name);
    options.working_dir = working_dir;
    options.preload = preload::logging_to(rig::artefacts_dir(options.name) / CALL_LOG);
    if (latency)
        options.environment["PULSE_LATENCY_MSEC"] = std::to_string(latency);
    else
        options.environment["PULSE_LATENCY_MSEC"] = std::nullopt;
    return std::make_unique<rig::PianoRun>(*rig_, options);
}

void Bench::pause_between_presses(std::chrono::milliseconds from, std::chrono::milliseconds to)
{
    // Uneven pauses, so that presses land anywhere in the frame and mixing cycles.
    std::uniform_int_distribution<int> pause(static_cast<int>(from.count()), static_cast<int>(to.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random_)));
}

// ---------------------------------------------------------------- start-up and quitting

void Bench::startup_parts(const CallLog& log, Clock::time_point exec)
{
    const auto start = log.first("start");
    const auto system = log.first("al_install_system");
    const auto addons = log.first("al_init_ttf_addon");
    const auto display = log.first("al_create_display");
    const auto voice = log.first("al_create_voice");
    const auto chain = log.first("al_attach_mixer_to_voice");
    const auto first_sample = log.first("al_load_sample");
    const auto last_attach = log.last("al_attach_sample_instance_to_mixer");
    const auto font = log.first("al_load_ttf_font");
    const auto frame = log.first("al_flip_display");
    if (frame)
        add("first frame", ms(frame->end - exec));
    if (start)
        add("first frame/libraries", ms(start->begin - exec));
    if (system && addons)
        add("first frame/addons", ms(addons->end - system->begin));
    if (display)
        add("first frame/display", ms(display->end - display->begin));
    if (voice && chain)
        add("first frame/output", ms(chain->end - voice->begin));
    if (first_sample && last_attach) {
        const double bank = ms(last_attach->end - first_sample->begin);
        double decodes = 0;
        for (const Call& load : log.all("al_load_sample"))
            decodes += ms(load.end - load.begin);
        add("first frame/bank", bank);
        add("first frame/bank/decodes", decodes);
        add("first frame/bank/instances", bank - decodes);
    }
    if (font)
        add("first frame/font", ms(font->end - font->begin));
    if (font && frame)
        add("first frame/drawing", ms(frame->end - font->end));
}

void Bench::release_parts(const CallLog& log, const std::string& prefix, Clock::time_point from, Clock::time_point end)
{
    const auto first_sample = log.first("al_destroy_sample");
    const auto last_instance = log.last("al_destroy_sample_instance");
    const auto display = log.last("al_destroy_display");
    const auto shutdown = log.last("al_uninstall_system");
    const auto unloaded = log.last("end");
    if (first_sample)
        add(prefix + "/to release", ms(first_sample->begin - from));
    if (first_sample && last_instance)
        add(prefix + "/bank", ms(last_instance->end - first_sample->begin));
    if (last_instance && display)
        add(prefix + "/rest", ms(display->end - last_instance->end));
    if (shutdown)
        add(prefix + "/shutdown", ms(shutdown->end - shutdown->begin));
    if (unloaded)
        add(prefix + "/exit", ms(end - unloaded->begin));
}

// ---------------------------------------------------------------- keys

void Bench::single_presses(CallLog& log)
{
    for (int i = 0; i < SINGLE_PRESSES; ++i) {
        const unsigned long key = note_key(i % NOTE_COUNT).keysym;
        log.update();
        const std::size_t before = log.count(SET_PLAYING);
        const auto sent = Clock::now();
        const auto down = piano_->press(key).handled;
        if (log.wait_for(SET_PLAYING, before + 1, 1000ms)) {
            const Call started = log.all(SET_PLAYING)[before];
            add("key to start", ms(started.end - down));
            add("key to start/from sent", ms(started.end - sent));
            add("key to start/to call", ms(started.begin - down));
            add("key to start/call", ms(started.end - started.begin));
            add("key to start/xtest", ms(down - sent));
        } else {
            ++lost_;
        }
        piano_->release(key);
        pause_between_presses(15ms, 75ms);
    }
}

void Bench::chords(CallLog& log)
{
    const std::vector<unsigned long> keys = rig::piano::note_keysyms();
    for (int i = 0; i < CHORDS; ++i) {
        log.update();
        const std::size_t before = log.count(SET_PLAYING);
        const auto down = piano_->press_together(keys).handled;
        if (log.wait_for(SET_PLAYING, before + NOTE_COUNT, 1000ms)) {
            const auto calls = log.all(SET_PLAYING);
            double slowest = 0;
            for (std::size_t k = before; k < before + NOTE_COUNT; ++k)
                slowest = std::max(slowest, ms(calls[k].end - down));
            add("chord", slowest);
        } else {
            ++lost_;
        }
        piano_->release_together(keys);
        pause_between_presses(150ms, 250ms);
    }
}

std::vector<Bench::EarPress> Bench::ear_presses(CallLog& log)
{
    std::vector<EarPress> presses;
    for (int i = 0; i < EAR_PRESSES; ++i) {
        const int slot = i % NOTE_COUNT;
        log.update();
        const std::size_t before = log.count(SET_PLAYING);
        EarPress press{slot, piano_->press(note_key(slot).keysym).handled, std::nullopt};
        if (log.wait_for(SET_PLAYING, before + 1, 1000ms))
            press.started = log.all(SET_PLAYING)[before].end;
        presses.push_back(press);
        piano_->release(note_key(slot).keysym);
        std::this_thread::sleep_for(EAR_SPACING);
    }
    return presses;
}

void Bench::key_to_ear(const rig::Sound& sound, const rig::Recorder& recorder, const std::vector<EarPress>& presses,
                       const std::string& key)
{
    int unmatched = 0;
    for (const EarPress& press : presses) {
        if (!press.started) {
            ++unmatched;
            continue;
        }
        // The note's own opening, looked for from just before its start.
        // The notes before it still ring, so even the true place matches
        // only about 0.8-0.9; elsewhere a different pitch matches far less.
        const double at = recorder.position_at(*press.started);
        const auto from = static_cast<long>(sound.index_of(at - 0.005));
        const auto to = static_cast<long>(sound.index_of(at + 0.400));
        const auto [found, match] = rig::best_match(sound.samples, notes_[press.slot].attack, from, to);
        if (match < 0.6) {
            ++unmatched;
            continue;
        }
        const double heard = static_cast<double>(found) / sound.rate;
        add(key, (heard - at) * 1000);
        add(key + "/from key-down", (heard - recorder.position_at(press.down)) * 1000);
    }
    if (unmatched)
        remark(std::to_string(unmatched) + " key-to-ear presses not found in the recording");
}

// ---------------------------------------------------------------- CPU

void Bench::idle(CallLog& log, pid_t pid, int run)
{
    // The servers work for the piano too: every frame goes to the X server,
    // every buffer through the sound server.
    const pid_t x_server = rig_->x()->pid();
    const pid_t sound_server = rig_->sound()->pid();
    const auto from = Clock::now();
    const auto machine_before = machine_jiffies();
    const auto before = bench::thread_times(pid);
    const auto x_before = bench::thread_times(x_server);
    const auto sound_before = bench::thread_times(sound_server);
    std::this_thread::sleep_for(IDLE);
    const auto to = Clock::now();
    const auto wall = to - from;
    const auto use = bench::cpu_use(pid, before, bench::thread_times(pid), wall);
    const double x_use = bench::cpu_use(x_server, x_before, bench::thread_times(x_server), wall).process;
    const double sound_use =
        bench::cpu_use(sound_server, sound_before, bench::thread_times(sound_server), wall).process;
    // While the benchmark sleeps, what keeps the cores busy besides these.
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    const double others = machine_busy(machine_before) - (use.process + x_use + sound_use) / cores;

    add_here("idle/process", use.process);
    add_here("idle/sound server", sound_use);
    add_here("idle/others", std::max(0.0, others));
    if (!first_server_)
        return;
    add("idle/process", use.process);
    add("idle/main", use.main_thread);
    add("idle/busiest", busiest_other_thread(use, pid));
    log.update();
    add("idle/frames", frames_per_second(log, from, to));
    add("idle/x server", x_use);
    add("idle/sound server", sound_use);
    add("idle/others", std::max(0.0, others));
    if (run == options_.runs) {
        std::ostringstream text;
        text << "threads while idle, last run (% of one core):";
        for (const auto& thread : use.threads)
            text << " " << thread.name << "[" << thread.tid << (thread.tid == pid ? ", main" : "") << "] " << std::fixed
                 << std::setprecision(2) << thread.percent << ";";
        remark(text.str());
    }
}

// Presses at rate per second, spread over the keys, for length; figures
// under key. Returns where in the recording the notes sound together.
Sounding Bench::heavy(CallLog& log, pid_t pid, const rig::Recorder& recorder, int rate, Clock::duration length,
                      const std::string& key)
{
    log.update();
    const std::size_t before = log.count(SET_PLAYING);
    std::vector<std::pair<int, Clock::time_point>> presses;
    std::vector<bench::ThreadTime> cpu_before, sound_before;
    const pid_t sound_server = rig_->sound()->pid();
    Clock::time_point cpu_from;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    // From here on every press layers onto a full set of soundings.
    const auto full = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(longest_note_));
    const auto start = Clock::now();
    auto next = start;
    for (int i = 0; next < start + length; ++i, next += interval) {
        std::this_thread::sleep_until(next);
        if (cpu_before.empty() && Clock::now() >= start + std::min(full, length / 2)) {
            cpu_from = Clock::now();
            cpu_before = bench::thread_times(pid);
            sound_before = bench::thread_times(sound_server);
        }
        // Spread over the keys, no key twice in a row.
        const int slot = (i * 3) % NOTE_COUNT;
        presses.emplace_back(slot, piano_->press(note_key(slot).keysym).handled);
        piano_->release(note_key(slot).keysym);
    }
    const auto cpu_to = Clock::now();
    const auto use = bench::cpu_use(pid, cpu_before, bench::thread_times(pid), cpu_to - cpu_from);
    add_here(key + "/process", use.process);
    add_here(key + "/main", use.main_thread);
    add_here(key + "/busiest", busiest_other_thread(use, pid));
    add_here(key + "/sound server",
             bench::cpu_use(sound_server, sound_before, bench::thread_times(sound_server), cpu_to - cpu_from).process);
    log.update();
    add_here(key + "/frames", frames_per_second(log, cpu_from, cpu_to));
    const Sounding sounding = {recorder.position_at(presses.front().second) + 0.1,
                               recorder.position_at(presses.back().second) + seconds(HEAVY_TAIL)};

    const bool all_started = log.wait_for(SET_PLAYING, before + presses.size(), 2000ms);
    const auto calls = log.all(SET_PLAYING);
    const std::size_t started = calls.size() - before;
    if (!all_started)
        remark(key + ": " + std::to_string(started) + " of " + std::to_string(presses.size()) +
               " presses started a note");
    // Presses and starts pair up in order while none was lost.
    std::size_t most = 0;
    std::size_t first_sounding = 0;  // the oldest press whose note may still sound
    for (std::size_t i = 0; i < std::min(started, presses.size()); ++i) {
        const Call& call = calls[before + i];
        if (all_started)
            add_here(key + "/key to start", ms(call.end - presses[i].second));
        std::size_t playing = 0;
        for (std::size_t j = first_sounding; j <= i; ++j) {
            const auto note = std::chrono::duration<double>(notes_[presses[j].first].seconds);
            const bool sounds = call.end - calls[before + j].end < note;
            playing += sounds;
            if (!sounds && j == first_sounding && seconds(call.end - calls[before + j].end) > longest_note_)
                ++first_sounding;
        }
        most = std::max(most, playing);
    }
    add_here(key + "/soundings", static_cast<double>(most));
    return sounding;
}

void Bench::dropouts(const rig::Sound& sound, Sounding sounding, const std::string& key, const std::string& what)
{
    const Gaps gaps = gaps_in(sound, sounding);
    add_here(key + "/gaps", gaps.count);
    add_here(key + "/longest gap", gaps.longest_ms);
    if (gaps.count)
        remark(what + ": dropouts (seconds of its recording)" + gaps.where + " load average " + load_average());
    if (sounding.to > sound.seconds())
        remark(what + ": the recording ended before the playing's notes did");
}

// ---------------------------------------------------------------- runs

void Bench::session(int run)
{
    const std::string name = server_ + "-run-" + std::to_string(run);
    const auto exec = Clock::now();
    const auto piano = launch(name, rig::build_dir());
    piano_ = piano.get();
    const pid_t pid = piano->pid();
    CallLog log(piano->artefacts() / CALL_LOG);
    if (const std::string missing = piano->wait_ready(60000ms); !missing.empty())
        throw std::runtime_error("not ready within 60 s: " + missing + "; " + piano->report());
    if (!log.wait_for("al_flip_display", 1, 5000ms))
        throw std::runtime_error("a frame on screen but none in the call log; " + piano->report());
    if (first_server_)
        startup_parts(log, exec);

    std::this_thread::sleep_for(SETTLE);
    idle(log, pid, run);

    rig::Recorder& recorder = piano->record();
    const auto ear = ear_presses(log);
    if (first_server_) {
        lost_ = 0;
        single_presses(log);
        chords(log);
        add("key to start/lost", lost_);
    }
    std::vector<std::pair<std::string, Sounding>> heavy_playing;
    const auto length =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(longest_note_)) + HEAVY_FULL;
    for (const int rate : HEAVY_RATES) {
        const std::string key = "heavy " + std::to_string(rate);
        heavy_playing.emplace_back(key, heavy(log, pid, recorder, rate, length, key));
    }
    if (first_server_) {
        if (const auto kib = bench::peak_resident_kib(pid))
            add("memory", static_cast<double>(*kib) / 1024);
    }
    // Until the recording holds the end of the last heavy playing's window.
    const double until = heavy_playing.back().second.to;
    rig::poll_until([&] { return recorder.recorded_seconds() > until; }, HEAVY_TAIL + 2s, 20ms);
    const rig::Sound sound = recorder.stop();
    key_to_ear(sound, recorder, ear, server_ + "/ear");
    for (const auto& [key, sounding] : heavy_playing)
        dropouts(sound, sounding, key, "run " + std::to_string(run) + ", " + key + " presses/s");
    if (!options_.keep) {
        std::filesystem::remove(recorder.raw_file());
        std::filesystem::remove(std::filesystem::path(recorder.raw_file()).replace_extension(".wav"));
    }

    // Quit with the last heavy notes still sounding.
    const auto down = piano->press(rig::piano::QUIT_KEY).handled;
    const rig::ExitResult result = piano->wait_end(10000ms);
    const auto end = Clock::now();
    // The X server outlives the piano: a key left down would make the next
    // run's press of it a repeat.
    piano->release(rig::piano::QUIT_KEY);
    piano_ = nullptr;
    if (!result.exited || result.status != 0)
        remark("run " + std::to_string(run) + ": quitting ended in " + result.describe());
    if (!first_server_)
        return;
    add("quit", ms(end - down));
    log.update();
    release_parts(log, "quit", down, end);
}

void Bench::font_missing(int run)
{
    const auto working_dir = output_ / "no-font-working-dir";
    if (!std::filesystem::exists(working_dir / "media")) {
        std::filesystem::create_directories(working_dir);
        std::filesystem::create_directory_symlink(rig::build_dir() / "media", working_dir / "media");
    }
    const auto exec = Clock::now();
    const auto piano = launch("no-font-" + std::to_string(run), working_dir);
    CallLog log(piano->artefacts() / CALL_LOG);
    const rig::ExitResult result = piano->wait_end(60000ms);
    const auto end = Clock::now();
    if (!result.exited || result.status != 1 || piano->stderr_text() != "al_load_ttf_font failed\n")
        remark("font-missing run " + std::to_string(run) + ": " + result.describe() +
               ", stderr: " + piano->stderr_text());
    log.update();
    const auto font = log.first("al_load_ttf_font");
    if (!font || font->outcome() != 0) {
        remark("font-missing run " + std::to_string(run) + ": no failed al_load_ttf_font in the log");
        return;
    }
    add("font missing", ms(end - font->end));
    add("font missing/from exec", ms(end - exec));
    release_parts(log, "font missing", font->end, end);
}

// ---------------------------------------------------------------- the peer

// True while the recording's last 50 ms are digital silence: every note has
// rung out (fluidsynth renders exact zeros once no voice is left).
bool rung_out(const rig::Sound& sound)
{
    const auto tail = sound.between(sound.seconds() - 0.050, sound.seconds());
    return sound.seconds() > 0.1 && std::all_of(tail.begin(), tail.end(), [](float x) { return x == 0.0f; });
}

Bench::PeerRun Bench::peer_run(int period, const std::string& name)
{
    const auto dir = rig::artefacts_dir("bench/" + name);
    bench::Peer peer(*rig_, period, dir);
    rig::Recorder recorder(*rig_->sound(), dir / "sound.raw");
    if (!recorder.wait_started(rig::READY_LIMIT))
        throw std::runtime_error("the recorder got no sound data from the sink");
    const int first_key = bench::midi_key(note_key(0).hz);
    // Ready once a first note is heard: the soundfont loaded, the stream
    // connected.
    const double warm_up = recorder.position_at(peer.note_on(first_key));
    const auto [heard, ok] = recorder.wait_for(
        [&](const rig::Sound& sound) { return rig::first_sound(sound, 1e-4, warm_up).has_value(); }, 30000ms);
    if (!ok)
        throw std::runtime_error("fluidsynth -z " + std::to_string(period) +
                                 " played nothing within 30 s: " + peer.stderr_text());
    peer.note_off(first_key);

    PeerRun result;
    std::vector<double> starts;
    for (int i = 0; i < PEER_EAR_PRESSES; ++i) {
        recorder.wait_for(rung_out, 5000ms);
        const int key = bench::midi_key(note_key(i % NOTE_COUNT).hz);
        starts.push_back(recorder.position_at(peer.note_on(key)));
        std::this_thread::sleep_for(PEER_HOLD);
        peer.note_off(key);
    }
    recorder.wait_for(rung_out, 5000ms);

    // Heavy playing as the piano's first rate; the notes are never let go,
    // as the piano's ring to their end.
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / HEAVY_RATES[0]));
    const auto start = Clock::now();
    auto next = start;
    Clock::time_point first, last;
    for (int i = 0; next < start + PEER_HEAVY; ++i, next += interval) {
        std::this_thread::sleep_until(next);
        last = peer.note_on(bench::midi_key(note_key((i * 3) % NOTE_COUNT).hz));
        if (i == 0)
            first = last;
    }
    const Sounding heavy = {recorder.position_at(first) + 0.1, recorder.position_at(last) + seconds(HEAVY_TAIL)};
    rig::poll_until([&] { return recorder.recorded_seconds() > heavy.to; }, HEAVY_TAIL + 2s, 20ms);
    const rig::Sound sound = recorder.stop();
    if (!peer.running())
        throw std::runtime_error("fluidsynth -z " + std::to_string(period) + " ended: " + peer.stderr_text());

    for (const double at : starts) {
        // After digital silence, the first sound is the note's start.
        if (const auto onset = rig::first_sound(sound, 1e-4, at - 0.005); onset && *onset < at + 0.5)
            result.ear.push_back((*onset - at) * 1000);
    }
    // Dropouts anywhere the notes sound: the key-to-ear notes too.
    result.gaps = gaps_in(sound, {starts.front() + 0.1, heavy.to});
    if (!options_.keep) {
        std::filesystem::remove(recorder.raw_file());
        std::filesystem::remove(std::filesystem::path(recorder.raw_file()).replace_extension(".wav"));
    }
    return result;
}

void Bench::peer(int run)
{
    const std::string name = server_ + "-fluidsynth-" + std::to_string(run) + "-z";
    PeerRun result;
    if (!peer_period_) {
        // The smallest period that plays without dropouts; failing that,
        // the largest, with the dropouts it had.
        std::ostringstream tried;
        for (const int period : PEER_PERIODS) {
            result = peer_run(period, name + std::to_string(period));
            peer_period_ = period;
            tried << " -z " << period << ": " << result.gaps.count << " dropouts, key to ear " << std::fixed
                  << std::setprecision(1) << bench::median(result.ear) << " ms;";
            if (result.gaps.count == 0)
                break;
        }
        remark("fluidsynth's periods tried:" + tried.str() + (result.gaps.count ? " none without dropouts;" : "") +
               " load average " + load_average());
    } else {
        result = peer_run(peer_period_, name + std::to_string(peer_period_));
        if (result.gaps.count)
            remark("fluidsynth run " + std::to_string(run) + ": dropouts" + result.gaps.where);
    }
    add_here("peer/period", peer_period_);
    for (const double ear : result.ear)
        add_here("peer/ear", ear);
    add_here("peer/gaps", result.gaps.count);
}

// ---------------------------------------------------------------- latency

void Bench::latency(int msec)
{
    const std::string name = server_ + "-latency-" + latency_name(msec);
    const auto piano = launch(name, rig::build_dir(), msec);
    piano_ = piano.get();
    CallLog log(piano->artefacts() / CALL_LOG);
    if (const std::string missing = piano->wait_ready(60000ms); !missing.empty())
        throw std::runtime_error("not ready within 60 s: " + missing + "; " + piano->report());
    std::this_thread::sleep_for(SETTLE);
    const std::string key = "latency " + std::to_string(msec);
    rig::Recorder& recorder = piano->record();
    const auto ear = ear_presses(log);
    Sounding sounding;
    {
        const BusyCore busy;
        sounding = heavy(log, piano->pid(), recorder, HEAVY_RATES[0], options_.latency_heavy, key);
    }
    rig::poll_until([&] { return recorder.recorded_seconds() > sounding.to; }, HEAVY_TAIL + 2s, 20ms);
    const rig::Sound sound = recorder.stop();
    key_to_ear(sound, recorder, ear, server_ + "/" + key + "/ear");
    dropouts(sound, sounding, key, "PULSE_LATENCY_MSEC " + latency_name(msec));
    if (!options_.keep) {
        std::filesystem::remove(recorder.raw_file());
        std::filesystem::remove(std::filesystem::path(recorder.raw_file()).replace_extension(".wav"));
    }
    piano->press(rig::piano::QUIT_KEY);
    const rig::ExitResult result = piano->wait_end(10000ms);
    piano->release(rig::piano::QUIT_KEY);
    piano_ = nullptr;
    if (!result.exited || result.status != 0)
        remark(name + ": quitting ended in " + result.describe());
}

// ---------------------------------------------------------------- the table

std::vector<bench::Row> rows()
{
    using bench::Target;
    std::vector<bench::Row> table = {
        {"first frame", "first frame, from exec", "ms", 0, Target{1000}},
        {"first frame/libraries", "  loading the libraries (exec to preload)", "ms", 1, {}},
        {"first frame/addons", "  library and addons (al_install_system to ttf addon)", "ms", 1, {}},
        {"first frame/display", "  display", "ms", 1, {}},
        {"first frame/output", "  sound output (voice, mixer)", "ms", 1, {}},
        {"first frame/bank", "  note bank", "ms", 0, {}},
        {"first frame/bank/decodes", "    seven decodes", "ms", 1, {}},
        {"first frame/bank/instances", "    70,000 instances, created and attached", "ms", 0, {}},
        {"first frame/font", "  font", "ms", 1, {}},
        {"first frame/drawing", "  font loaded to first frame shown", "ms", 1, {}},
        {"quit", "quit, Q key-down to process end", "ms", 0, Target{300}},
        {"quit/to release", "  key-down to release start", "ms", 1, {}},
        {"quit/bank", "  note bank release", "ms", 1, {}},
        {"quit/rest", "  font, output chain, queue, display", "ms", 1, {}},
        {"quit/shutdown", "  library shutdown (al_uninstall_system)", "ms", 1, {}},
        {"quit/exit", "  unloading and process end", "ms", 1, {}},
        {"font missing", "font-missing exit, failure to process end", "ms", 0, Target{1000}},
        {"font missing/from exec", "  from exec", "ms", 0, {}},
        {"font missing/bank", "  note bank release", "ms", 1, {}},
        {"font missing/rest", "  output chain, queue, display", "ms", 1, {}},
        {"font missing/shutdown", "  library shutdown (al_uninstall_system)", "ms", 1, {}},
        {"font missing/exit", "  unloading and process end", "ms", 1, {}},
        {"idle/process", "idle CPU over 5 s, whole process", "%", 2, Target{15}},
        {"idle/main", "idle CPU over 5 s, main thread", "%", 2, Target{1}},
        {"idle/busiest", "  busiest other thread (mixing)", "%", 2, {}},
        {"idle/frames", "  frames drawn per second", "", 1, {}},
        {"idle/x server", "  meanwhile, the X server (Xvfb)", "%", 2, {}},
        {"idle/sound server", "  meanwhile, the sound server", "%", 2, {}},
        {"idle/others", "  meanwhile, other programs' load (% of all cores)", "%", 0, {}},
        {"key to start", "key to start, single presses", "ms", 3, Target{1}},
        {"key to start", "  the same, largest", "ms", 3, Target{3, Target::Of::max}},
        {"key to start/to call", "  key-down to the call", "ms", 3, {}},
        {"key to start/call", "  inside al_set_sample_instance_playing", "ms", 3, {}},
        {"key to start/xtest", "  XTest round trip (uncertainty of key-down)", "ms", 3, {}},
        {"key to start/from sent", "  from the XTest request sent (upper bound)", "ms", 3, {}},
        {"key to start/lost", "  presses that started nothing", "", 0, {}},
        {"chord", "chord of seven, the last of its notes to start", "ms", 3, Target{3, Target::Of::max}},
        {"memory", "peak resident memory (VmHWM)", "MiB", 1, {}},
    };
    for (const Server& server : servers()) {
        const std::string s = server.name;
        table.push_back({"", "under " + s + ":", "", 0, {}});
        table.push_back({s + "/ear", "  key to ear (note start to onset in the recording)", "ms", 1, {}});
        table.push_back({s + "/ear/from key-down", "    from the key-down", "ms", 1, {}});
        table.push_back({s + "/idle/process", "  idle CPU, whole process", "%", 2, {}});
        table.push_back({s + "/idle/sound server", "    meanwhile, the sound server", "%", 2, {}});
        table.push_back({s + "/idle/others", "    meanwhile, other programs' load (% of all cores)", "%", 0, {}});
        for (const int rate : HEAVY_RATES) {
            const std::string h = s + "/heavy " + std::to_string(rate);
            const bool must = rate == HEAVY_RATES[0];
            table.push_back({h + "/soundings",
                             "  heavy playing (" + std::to_string(rate) + " presses/s): soundings at once",
                             "",
                             0,
                             {}});
            table.push_back({h + "/process", "    CPU, whole process", "%", 1, {}});
            table.push_back({h + "/main", "    CPU, main thread", "%", 1, {}});
            table.push_back({h + "/busiest", "    CPU, busiest other thread (mixing)", "%", 1, {}});
            table.push_back({h + "/sound server", "    CPU, the sound server", "%", 1, {}});
            table.push_back({h + "/frames", "    frames drawn per second", "", 0, {}});
            table.push_back({h + "/key to start", "    key to start", "ms", 3, {}});
            table.push_back({h + "/gaps", "    dropouts (digital silence amid the notes)", "", 0,
                             must ? std::optional<Target>(Target{0, Target::Of::max}) : std::nullopt});
            table.push_back({h + "/longest gap", "    longest dropout", "ms", 1, {}});
        }
        table.push_back({s + "/peer/ear", "  fluidsynth, same piano (peer): key to ear", "ms", 1, {}});
        table.push_back({s + "/peer/period", "    its period (-z), smallest clean or else largest", "", 0, {}});
        table.push_back({s + "/peer/gaps", "    dropouts, 50 presses/s", "", 0, {}});
    }
    return table;
}

std::vector<bench::Row> latency_rows(const Options& options)
{
    std::vector<bench::Row> table;
    for (const Server& server : servers()) {
        for (const int msec : options.latencies) {
            const std::string k = std::string(server.name) + "/latency " + std::to_string(msec);
            table.push_back({k + "/ear",
                             std::string(server.name) + ", PULSE_LATENCY_MSEC " + latency_name(msec) + ": key to ear",
                             "ms",
                             1,
                             {}});
            table.push_back({k + "/gaps", "  dropouts", "", 0, {}});
            table.push_back({k + "/longest gap", "  longest dropout", "ms", 1, {}});
            table.push_back({k + "/soundings", "  soundings at once", "", 0, {}});
            table.push_back({k + "/process", "  CPU, whole process", "%", 1, {}});
            table.push_back({k + "/sound server", "  CPU, the sound server", "%", 1, {}});
        }
    }
    return table;
}

void print_header(std::ostream& out, const Options& options, Clock::duration took, const std::string& load_before,
                  std::pair<long long, long long> jiffies_before)
{
    out << std::fixed << std::setprecision(0) << "piano_bench: ";
    if (options.latencies.empty())
        out << options.runs << " runs of the piano";
    else
        out << "the piano with each sound server latency, " << options.latency_heavy.count()
            << " s of heavy playing with one core kept busy,";
    out << " on Xvfb and";
    for (const Server& server : servers())
        out << " " << server.name << (&server == &servers().back() ? "" : " and");
    out << " (null sinks), " << std::thread::hardware_concurrency() << " cores, " << seconds(took) << " s\n"
        << "machine: " << machine_busy(jiffies_before)
        << "% of all cores busy meanwhile (this benchmark and the piano included); load average (1, 5, 15 min) "
        << load_before << " before, " << load_average() << " after\n"
        << "CPU % is of one core unless it says otherwise. Targets hold the median over runs, or the largest\n"
        << "value where they say max; key-to-start and key-to-ear figures pool every press of every run.\n\n";
}

std::vector<int> parse_latencies(const std::string& list)
{
    std::vector<int> values;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        values.push_back(item == "default" ? 0 : std::max(1, std::atoi(item.c_str())));
    return values;
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            options.runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (arg == "--latency" && i + 1 < argc) {
            options.latencies = parse_latencies(argv[++i]);
        } else if (arg == "--seconds" && i + 1 < argc) {
            options.latency_heavy = std::chrono::seconds(std::max(1, std::atoi(argv[++i])));
        } else {
            std::cerr << "usage: " << argv[0] << " [--runs N] [--keep]\n"
                      << "       " << argv[0] << " --latency default,40,30,25,20 [--seconds 60] [--keep]\n";
            std::exit(2);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    const auto began = Clock::now();
    const std::string load_before = load_average();
    const auto jiffies_before = machine_jiffies();
    try {
        Bench bench(options);
        // A run that cannot be measured is reported; the others still count.
        const auto each = [&](const std::string& what, int count, const std::function<void(int)>& measure) {
            for (int run = 1; run <= count; ++run) {
                std::cerr << what << " " << run << " of " << count << "\n";
                try {
                    measure(run);
                } catch (const std::exception& error) {
                    bench.remark(what + " " + std::to_string(run) + " not measured: " + error.what());
                }
            }
        };
        for (const Server& server : servers()) {
            bench.use_server(server, &server == &servers().front());
            const std::string name = server.name;
            if (!options.latencies.empty()) {
                for (const int msec : options.latencies)
                    each(name + ", PULSE_LATENCY_MSEC " + latency_name(msec), 1, [&](int) { bench.latency(msec); });
                continue;
            }
            each(name + ", run", options.runs, [&](int run) { bench.session(run); });
            if (&server == &servers().front())
                each(name + ", font-missing run", options.runs, [&](int run) { bench.font_missing(run); });
            each(name + ", fluidsynth run", options.runs, [&](int run) { bench.peer(run); });
        }

        print_header(std::cout, options, Clock::now() - began, load_before, jiffies_before);
        const int missed =
            bench::print_table(std::cout, options.latencies.empty() ? rows() : latency_rows(options), bench.samples());
        std::cout << "\n";
        for (const std::string& text : bench.remarks())
            std::cout << "note: " << text << "\n";
        std::cout << (missed ? std::to_string(missed) + " target(s) missed" : std::string("all targets met")) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "piano_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
