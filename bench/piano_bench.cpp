// piano_bench: how fast the real piano starts, answers its keys, idles, bears
// heavy playing and quits, measured from outside on the test rig (private
// Xvfb and PulseAudio null sink). Allegro calls are timestamped by
// piano_preload.so, preloaded into the piano.
//
//   piano_bench [--runs N] [--keep]
//
// Each run is one session of the piano: start-up, 5 s idle, key to sound,
// key to start (single keys, then chords), heavy playing, memory, quit; then
// as many runs that fail on a missing font. It prints one table: median and
// largest value of each figure, and beside each target whether it was met.
// Missing a target does not make it fail: it exits 1 only when the rig
// cannot be set up. Each run leaves the piano's call log and output streams
// in <build>/artefacts/bench/ (and its recording, with --keep).
#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "call_log.h"
#include "piano.h"
#include "proc.h"
#include "rig.h"
#include "run.h"
#include "table.h"

namespace {

using namespace std::chrono_literals;
using preload::Clock;
using bench::Samples;
using preload::Call;
using preload::CallLog;

using rig::piano::NOTE_COUNT;
using rig::piano::note_key;

constexpr const char* SET_PLAYING = "al_set_sample_instance_playing";
// Each run's log of the piano's calls, among its artefacts.
constexpr const char* CALL_LOG = "calls.log";

// How much of each phase; together they keep a run near 25 s.
constexpr auto SETTLE = 1s;                 // after the first frame, before idling
constexpr auto IDLE = 5s;
constexpr int SOUND_PRESSES = 8;
constexpr auto SOUND_SPACING = 450ms;
constexpr int SINGLE_PRESSES = 50;
constexpr int CHORDS = 10;
constexpr auto HEAVY = 6500ms;
constexpr auto HEAVY_INTERVAL = 10ms;       // one press every 10 ms: 100 per second
constexpr auto HEAVY_CPU_FROM = 3300ms;     // once the first presses' notes would end
constexpr auto HEAVY_TAIL = 1s;             // after the last press, still sounding

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Options {
    int runs = 5;
    bool keep = false;
};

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
    const double seconds = std::chrono::duration<double>(to - from).count();
    return seconds > 0 ? static_cast<double>(log.count_between("al_flip_display", from, to)) / seconds : 0;
}

// Each note as its file holds it: its opening, to find it in a recording,
// and its length.
struct Note {
    std::vector<float> attack;
    double seconds = 0;
};

class Bench {
public:
    explicit Bench(const Options& options) : options_(options), output_(rig::artefacts_dir("bench"))
    {
        for (int slot = 0; slot < NOTE_COUNT; ++slot) {
            const rig::Sound sound = rig::load_sample_file(rig::build_dir() / note_key(slot).file);
            const auto span = sound.between(0, 0.040);
            notes_[slot].attack.assign(span.begin(), span.end());
            notes_[slot].seconds = sound.seconds();
        }
    }

    void session(int run);
    void font_missing(int run);

    const Samples& samples() const { return samples_; }
    const std::vector<std::string>& remarks() const { return remarks_; }
    void remark(const std::string& text) { remarks_.push_back(text); }

private:
    Options options_;
    std::filesystem::path output_;
    rig::Rig rig_;
    rig::PianoRun* piano_ = nullptr;  // the run being measured
    Note notes_[NOTE_COUNT];
    Samples samples_;
    std::vector<std::string> remarks_;  // printed below the table
    std::mt19937 random_{20240601};
    int lost_ = 0;  // presses of this run that started nothing

    void add(const std::string& key, double value) { samples_[key].push_back(value); }
    // The piano with the preload library logging its calls; its artefacts
    // (calls.log, streams, recording) in <output>/<name>.
    std::unique_ptr<rig::PianoRun> launch(const std::string& name, const std::filesystem::path& working_dir);
    void pause_between_presses(std::chrono::milliseconds from, std::chrono::milliseconds to);

    void startup_parts(const CallLog& log, Clock::time_point exec);
    void release_parts(const CallLog& log, const std::string& prefix, Clock::time_point from,
                       Clock::time_point end);
    void idle(CallLog& log, pid_t pid, int run);
    std::vector<std::pair<int, Clock::time_point>> sound_presses();
    void single_presses(CallLog& log);
    void chords(CallLog& log);
    std::pair<double, double> heavy(CallLog& log, pid_t pid, const rig::Recorder& recorder);
    void key_to_sound(const rig::Sound& sound, const rig::Recorder& recorder,
                      const std::vector<std::pair<int, Clock::time_point>>& presses);
    void gaps(const rig::Sound& sound, std::pair<double, double> sounding, int run);
};

std::unique_ptr<rig::PianoRun> Bench::launch(const std::string& name, const std::filesystem::path& working_dir)
{
    rig::RunOptions options("bench/" + name);
    options.working_dir = working_dir;
    options.preload = preload::logging_to(rig::artefacts_dir(options.name) / CALL_LOG);
    return std::make_unique<rig::PianoRun>(rig_, options);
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

void Bench::release_parts(const CallLog& log, const std::string& prefix, Clock::time_point from,
                          Clock::time_point end)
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
        const auto down = piano_->press(key);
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
        const auto down = piano_->press_together(keys);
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

std::vector<std::pair<int, Clock::time_point>> Bench::sound_presses()
{
    std::vector<std::pair<int, Clock::time_point>> presses;
    for (int i = 0; i < SOUND_PRESSES; ++i) {
        const int slot = i % NOTE_COUNT;
        presses.emplace_back(slot, piano_->press(note_key(slot).keysym));
        piano_->release(note_key(slot).keysym);
        std::this_thread::sleep_for(SOUND_SPACING);
    }
    return presses;
}

void Bench::key_to_sound(const rig::Sound& sound, const rig::Recorder& recorder,
                         const std::vector<std::pair<int, Clock::time_point>>& presses)
{
    int unmatched = 0;
    for (const auto& [slot, down] : presses) {
        // The note's own opening, looked for from just before the key-down.
        // The notes before it still ring, so even the true place matches
        // only about 0.8-0.9; elsewhere a different pitch matches far less.
        const double at = recorder.position_at(down);
        const auto from = static_cast<long>(sound.index_of(at - 0.005));
        const auto to = static_cast<long>(sound.index_of(at + 0.400));
        const auto [found, match] = rig::best_match(sound.samples, notes_[slot].attack, from, to);
        if (match < 0.6) {
            ++unmatched;
            continue;
        }
        add("key to sound", (static_cast<double>(found) / sound.rate - at) * 1000);
    }
    if (unmatched)
        remark(std::to_string(unmatched) + " key-to-sound presses not found in the recording");
}

// ---------------------------------------------------------------- CPU

void Bench::idle(CallLog& log, pid_t pid, int run)
{
    // The servers work for the piano too: every frame goes to the X server,
    // every buffer through the sound server.
    const pid_t x_server = rig_.x()->pid();
    const pid_t sound_server = rig_.sound()->pid();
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
            text << " " << thread.name << "[" << thread.tid << (thread.tid == pid ? ", main" : "") << "] "
                 << std::fixed << std::setprecision(2) << thread.percent << ";";
        remark(text.str());
    }
}

// Returns where in the recording the notes of the heavy playing sound
// together, in seconds.
std::pair<double, double> Bench::heavy(CallLog& log, pid_t pid, const rig::Recorder& recorder)
{
    log.update();
    const std::size_t before = log.count(SET_PLAYING);
    std::vector<std::pair<int, Clock::time_point>> presses;
    std::vector<bench::ThreadTime> cpu_before;
    Clock::time_point cpu_from;
    const auto start = Clock::now();
    auto next = start;
    for (int i = 0; next < start + HEAVY; ++i, next += HEAVY_INTERVAL) {
        std::this_thread::sleep_until(next);
        if (cpu_before.empty() && Clock::now() >= start + HEAVY_CPU_FROM) {
            cpu_from = Clock::now();
            cpu_before = bench::thread_times(pid);
        }
        const int slot = i % NOTE_COUNT;
        presses.emplace_back(slot, piano_->press(note_key(slot).keysym));
        piano_->release(note_key(slot).keysym);
    }
    const auto cpu_to = Clock::now();
    const auto use = bench::cpu_use(pid, cpu_before, bench::thread_times(pid), cpu_to - cpu_from);
    add("heavy/process", use.process);
    add("heavy/main", use.main_thread);
    add("heavy/busiest", busiest_other_thread(use, pid));
    log.update();
    add("heavy/frames", frames_per_second(log, cpu_from, cpu_to));
    const std::pair<double, double> sounding = {
        recorder.position_at(presses.front().second) + 0.1,
        recorder.position_at(presses.back().second) + std::chrono::duration<double>(HEAVY_TAIL).count()};

    const bool all_started = log.wait_for(SET_PLAYING, before + presses.size(), 2000ms);
    const auto calls = log.all(SET_PLAYING);
    const std::size_t started = calls.size() - before;
    if (!all_started)
        remark("heavy playing: " + std::to_string(started) + " of " + std::to_string(presses.size()) +
               " presses started a note");
    // Presses and starts pair up in order while none was lost.
    std::size_t most = 0;
    for (std::size_t i = 0; i < std::min(started, presses.size()); ++i) {
        const Call& call = calls[before + i];
        if (all_started)
            add("heavy/key to start", ms(call.end - presses[i].second));
        std::size_t playing = 0;
        for (std::size_t j = 0; j <= i; ++j) {
            const auto length = std::chrono::duration<double>(notes_[presses[j].first].seconds);
            playing += call.end - calls[before + j].end < length;
        }
        most = std::max(most, playing);
    }
    add("heavy/soundings", static_cast<double>(most));
    return sounding;
}

void Bench::gaps(const rig::Sound& sound, std::pair<double, double> sounding, int run)
{
    rig::Sound heavy;
    heavy.rate = sound.rate;
    const auto span = sound.between(sounding.first, sounding.second);
    heavy.samples.assign(span.begin(), span.end());
    const auto found = rig::dropouts(heavy);
    double longest = 0;
    std::ostringstream where;
    for (const rig::Dropout& gap : found) {
        longest = std::max(longest, gap.seconds);
        where << " " << std::fixed << std::setprecision(2) << sounding.first + gap.at << " s ("
              << std::setprecision(1) << gap.seconds * 1000 << " ms);";
    }
    add("heavy/gaps", static_cast<double>(found.size()));
    add("heavy/longest gap", longest * 1000);
    if (!found.empty())
        remark("run " + std::to_string(run) + ": dropouts at (seconds of its recording)" + where.str() +
               " load average " + load_average());
    if (sounding.second > sound.seconds())
        remark("run " + std::to_string(run) + ": the recording ended before the heavy playing's notes did");
}

// ---------------------------------------------------------------- runs

void Bench::session(int run)
{
    const std::string name = "run-" + std::to_string(run);
    const auto exec = Clock::now();
    const auto piano = launch(name, rig::build_dir());
    piano_ = piano.get();
    const pid_t pid = piano->pid();
    CallLog log(piano->artefacts() / CALL_LOG);
    if (const std::string missing = piano->wait_ready(60000ms); !missing.empty())
        throw std::runtime_error("not ready within 60 s: " + missing + "; " + piano->report());
    if (!log.wait_for("al_flip_display", 1, 5000ms))
        throw std::runtime_error("a frame on screen but none in the call log; " + piano->report());
    startup_parts(log, exec);

    std::this_thread::sleep_for(SETTLE);
    idle(log, pid, run);

    rig::Recorder& recorder = piano->record();
    const auto sound_keys = sound_presses();
    lost_ = 0;
    single_presses(log);
    chords(log);
    add("key to start/lost", lost_);
    const auto sounding = heavy(log, pid, recorder);
    if (const auto kib = bench::peak_resident_kib(pid))
        add("memory", static_cast<double>(*kib) / 1024);
    // Until the recording holds the end of the heavy playing's window.
    rig::poll_until([&] { return recorder.recorded_seconds() > sounding.second; }, HEAVY_TAIL + 2s, 20ms);
    const rig::Sound sound = recorder.stop();
    key_to_sound(sound, recorder, sound_keys);
    gaps(sound, sounding, run);
    if (!options_.keep) {
        std::filesystem::remove(recorder.raw_file());
        std::filesystem::remove(std::filesystem::path(recorder.raw_file()).replace_extension(".wav"));
    }

    // Quit with the last heavy notes still sounding.
    const auto down = piano->press(rig::piano::QUIT_KEY);
    const rig::ExitResult result = piano->wait_end(10000ms);
    const auto end = Clock::now();
    // The X server outlives the piano: a key left down would make the next
    // run's press of it a repeat.
    piano->release(rig::piano::QUIT_KEY);
    piano_ = nullptr;
    if (!result.exited || result.status != 0)
        remark("run " + std::to_string(run) + ": quitting ended in " + result.describe());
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
        remark("font-missing run " + std::to_string(run) + ": " + result.describe() + ", stderr: " +
               piano->stderr_text());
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

// ---------------------------------------------------------------- the table

const std::vector<bench::Row>& rows()
{
    using bench::Target;
    static const std::vector<bench::Row> table = {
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
        {"idle/sound server", "  meanwhile, the sound server (PulseAudio)", "%", 2, {}},
        {"idle/others", "  meanwhile, other programs' load (% of all cores)", "%", 0, {}},
        {"key to start", "key to start, single presses", "ms", 3, Target{1}},
        {"key to start", "  the same, largest", "ms", 3, Target{3, Target::Of::max}},
        {"key to start/to call", "  key-down to the call", "ms", 3, {}},
        {"key to start/call", "  inside al_set_sample_instance_playing", "ms", 3, {}},
        {"key to start/xtest", "  XTest round trip (uncertainty of key-down)", "ms", 3, {}},
        {"key to start/from sent", "  from the XTest request sent (upper bound)", "ms", 3, {}},
        {"key to start/lost", "  presses that started nothing", "", 0, {}},
        {"chord", "chord of seven, the last of its notes to start", "ms", 3, Target{3, Target::Of::max}},
        {"key to sound", "key to sound (onset in the recording)", "ms", 1, {}},
        {"heavy/soundings", "heavy playing (100 presses/s): soundings at once", "", 0, {}},
        {"heavy/process", "  CPU, whole process", "%", 1, {}},
        {"heavy/main", "  CPU, main thread", "%", 1, {}},
        {"heavy/busiest", "  CPU, busiest other thread (mixing)", "%", 1, {}},
        {"heavy/frames", "  frames drawn per second", "", 0, {}},
        {"heavy/key to start", "  key to start", "ms", 3, {}},
        {"heavy/gaps", "  dropouts (digital silence amid the notes)", "", 0, Target{0, Target::Of::max}},
        {"heavy/longest gap", "  longest dropout", "ms", 1, {}},
        {"memory", "peak resident memory (VmHWM)", "MiB", 1, {}},
    };
    return table;
}

void print_header(std::ostream& out, const Options& options, Clock::duration took, const std::string& load_before,
                  std::pair<long long, long long> jiffies_before)
{
    out << std::fixed << std::setprecision(0) << "piano_bench: " << options.runs
        << " runs of the piano on Xvfb and a PulseAudio null sink, " << std::thread::hardware_concurrency()
        << " cores, " << std::chrono::duration<double>(took).count() << " s\n"
        << "machine: " << machine_busy(jiffies_before)
        << "% of all cores busy meanwhile (this benchmark and the piano included); load average (1, 5, 15 min) "
        << load_before << " before, " << load_average() << " after\n"
        << "CPU % is of one core unless it says otherwise. Targets hold the median over runs, or the largest\n"
        << "value where they say max; key-to-start figures pool every press of every run.\n\n";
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
        } else {
            std::cerr << "usage: " << argv[0] << " [--runs N] [--keep]\n";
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
        const auto each_run = [&](const char* what, void (Bench::*measure)(int)) {
            for (int run = 1; run <= options.runs; ++run) {
                std::cerr << what << " " << run << " of " << options.runs << "\n";
                try {
                    (bench.*measure)(run);
                } catch (const std::exception& error) {
                    bench.remark(std::string(what) + " " + std::to_string(run) + " not measured: " + error.what());
                }
            }
        };
        each_run("run", &Bench::session);
        each_run("font-missing run", &Bench::font_missing);

        print_header(std::cout, options, Clock::now() - began, load_before, jiffies_before);
        const int missed = bench::print_table(std::cout, rows(), bench.samples());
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
