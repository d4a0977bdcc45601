/*
 * Holds the groundwork for the benchmark's measurements: it loads the notes, puts up a rig per
 * sound server, starts the piano or prepares a client's run, and collects values and remarks.
 * Bench carries the shared state, and use_server() must come before anything that touches
 * bench.rig. Each started program gets a mark built from its run's name, by which end_leftovers()
 * later finds what is still running. Failures to start or to be heard throw, while an unclean quit
 * or a leftover process only adds a remark.
 */
#include "bench.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

Bench::Bench(const Options& options) : options(options), output(rig::artefacts_dir("bench"))
{
    for (int slot = 0; slot < NOTE_COUNT; ++slot) {
        const rig::Sound& sound = files[slot] =
            rig::load_sample_file(rig::build_dir() / rig::piano::note_key(slot).file);
        const auto span = sound.between(0, rig::NOTE_ATTACK);
        notes[slot].attack.assign(span.begin(), span.end());
        notes[slot].seconds = sound.seconds();
        longest_note = std::max(longest_note, sound.seconds());
    }
}

void use_server(Bench& bench, rig::SoundServerKind kind, bool first)
{
    // The old rig is destroyed first; assignment alone would build the new one while the old still
    // ran. No run or recorder may still be using it here.
    bench.rig.reset();
    rig::RigOptions options;
    options.sound_server = kind;
    bench.rig = std::make_unique<rig::Rig>(options);
    bench.server = rig::name_of(kind);
    bench.first_server = first;
    // Each server's period is its own.
    bench.peer_period = 0;
}

void add(Bench& bench, const std::string& scope, const Figure& figure, double value)
{
    const std::string key = key_of(scope, figure);
    bench.samples[key].push_back(value);
    // Only the address is kept, so the figure must outlive bench: a temporary would leave a
    // dangling pointer.
    bench.figures[key] = &figure;
}

void remark(Bench& bench, const std::string& text)
{
    bench.remarks.push_back(bench.server + ": " + text);
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

Clock::duration duration_of(double seconds)
{
    // The cast truncates toward zero, dropping whatever is smaller than one clock tick.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    // If the file cannot be read, these stay 0 and the text is "0.00 0.00 0.00".
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << one << " " << five << " " << fifteen;
    return text.str();
}

std::pair<long long, long long> machine_jiffies()
{
    // The first line, "cpu", adds up all cores. The guest fields after the eighth are left out
    // because Linux already counts them in user and nice.
    std::ifstream in("/proc/stat");
    std::string cpu;
    in >> cpu;
    long long busy = 0, total = 0, value = 0;
    // user nice system idle iowait irq softirq steal
    for (int field = 0; field < 8 && in >> value; ++field) {
        total += value;
        // Fields 3 and 4 are idle and iowait. With user 10, system 5, idle 80, iowait 5 and the
        // rest 0, the result is {15, 100}.
        if (field != 3 && field != 4)
            busy += value;
    }
    return {busy, total};
}

double machine_busy(std::pair<long long, long long> before)
{
    const auto now = machine_jiffies();
    const long long total = now.second - before.second;
    // From {100, 1000} to {150, 1200}, 50 of 200 jiffies were busy: 25 %. Two looks within the
    // same jiffy give 0 instead of a division by zero.
    return total > 0 ? 100.0 * static_cast<double>(now.first - before.first) / static_cast<double>(total) : 0;
}

std::string run_mark(const std::string& name)
{
    // The benchmark's own process id keeps two benchmarks' runs apart.
    return name + "@" + std::to_string(getpid());
}

void end_leftovers(Bench& bench, const std::string& name)
{
    const std::string entry = std::string(RUN_MARK) + "=" + run_mark(name);
    // What the run's end killed may take a moment to go.
    std::vector<Process> left;
    // Each poll refreshes left, so after a timeout it holds the processes seen last, and those are
    // the ones named and killed below.
    rig::poll_until([&] { return (left = processes_with_environment(entry)).empty(); }, rig::LEFTOVER_LIMIT, 50ms);
    if (left.empty())
        return;
    std::string text = name + ": left running after it:";
    for (const Process& process : left) {
        text += " " + process.name + " (pid " + std::to_string(process.pid) + ")";
        kill(process.pid, SIGKILL);
    }
    remark(bench, text + "; ended");
}

LeftoverCheck::~LeftoverCheck()
{
    // An exception leaving a destructor would end the benchmark through std::terminate, even when
    // no other error is under way, so a failed search becomes a remark.
    try {
        end_leftovers(bench, name);
    } catch (const std::exception& error) {
        remark(bench, name + ": what it left running could not be looked for: " + error.what());
    }
}

std::string no_session_bus(const std::filesystem::path& dir)
{
    // A path that does not exist: the connection fails at once, on every
    // libdbus; Debian 12's takes "disabled:" for an unknown transport.
    return "unix:path=" + (dir / "no-session-bus").string();
}

rig::Environment client_environment(const Bench& bench, const std::string& name, const std::filesystem::path& dir,
                                    int latency)
{
    rig::Environment environment = bench.rig->program_environment();
    environment.set(RUN_MARK, run_mark(name)).set("DBUS_SESSION_BUS_ADDRESS", no_session_bus(dir));
    // With 0 the variable is removed, not just left alone: a value already in the rig's
    // environment would otherwise be measured as the default.
    if (latency)
        environment.set("PULSE_LATENCY_MSEC", std::to_string(latency));
    else
        environment.unset("PULSE_LATENCY_MSEC");
    return environment;
}

ClientRun::ClientRun(Bench& bench, const std::string& name)
    : dir(rig::artefacts_dir("bench/" + name)), check{bench, name}, recorder(*bench.rig->sound(), dir / "sound.raw")
{
    // On this throw the finished members are still destroyed in reverse order, the recorder before
    // check, so the search for leftovers takes place even though no ClientRun comes into being.
    if (!recorder.wait_started(rig::READY_LIMIT))
        throw std::runtime_error("the recorder got no sound data from the sink");
}

rig::Environment ClientRun::environment(int latency) const
{
    return client_environment(check.bench, check.name, dir, latency);
}

void ClientRun::wait_heard(Clock::time_point asked, std::chrono::milliseconds limit, const std::string& what,
                           const std::function<std::string()>& said) const
{
    // Searching from the moment of the request keeps earlier sound in the recording from passing
    // for the answer.
    const double from = recorder.position_at(asked);
    const auto heard = [&](const rig::Sound& sound) { return rig::first_sound(sound, rig::SILENCE, from).has_value(); };
    // said() is called only on failure, so it can report what the client has put out by then.
    if (!recorder.wait_for(heard, limit).second)
        throw std::runtime_error(what + " played nothing (" + said() + ")");
}

std::unique_ptr<rig::PianoRun> launch(Bench& bench, const std::string& name, const std::filesystem::path& working_dir,
                                      int latency)
{
    rig::RunOptions options("bench/" + name);
    options.working_dir = working_dir;
    options.preload = preload::logging_to(rig::artefacts_dir(options.name) / preload::LOG_FILE);
    // The mark uses the bare name, without "bench/". A LeftoverCheck for this run needs the same
    // name, and must be created before the returned run so that it is destroyed after it.
    options.environment[RUN_MARK] = run_mark(name);
    if (latency)
        options.environment["PULSE_LATENCY_MSEC"] = std::to_string(latency);
    else
        options.environment["PULSE_LATENCY_MSEC"] = std::nullopt;
    return std::make_unique<rig::PianoRun>(*bench.rig, options);
}

void wait_idle(rig::PianoRun& piano, CallLog& log)
{
    // wait_ready() returns what is missing, and an empty string means ready.
    if (const std::string missing = piano.wait_ready(); !missing.empty())
        throw std::runtime_error("not ready: " + missing + "; " + piano.report());
    // Its loop redraws at least every 60 ms while nothing happens: once it
    // has twice after the first frame, the start-up's work is behind it.
    constexpr std::size_t FRAMES = 3;
    if (!log.wait_for("al_flip_display", FRAMES, rig::CALL_LOG_LIMIT))
        throw std::runtime_error("fewer than " + std::to_string(FRAMES) + " frames in the call log; " + piano.report());
}

Quit quit(Bench& bench, rig::PianoRun& piano, const std::string& name, std::chrono::milliseconds limit)
{
    Quit times;
    times.down = piano.press(rig::piano::QUIT_KEY).handled;
    times.result = piano.wait_end(limit);
    // Read right after the wait, so that releasing the key and writing a remark do not count
    // toward the quitting time.
    times.end = Clock::now();
    // The X server outlives the piano: a key left down would make the next
    // run's press of it a repeat.
    piano.release(rig::piano::QUIT_KEY);
    // The times are returned after an unclean end too; a caller that wants only proper quits must
    // look at result.
    if (!times.result.exited || times.result.status != 0)
        remark(bench, name + ": quitting ended in " + times.result.describe());
    return times;
}

void pause_between_presses(Bench& bench, std::chrono::milliseconds from, std::chrono::milliseconds to)
{
    // Uneven pauses, so that presses land anywhere in the frame and mixing cycles.
    std::uniform_int_distribution<int> pause(static_cast<int>(from.count()), static_cast<int>(to.count()));
    // Both bounds can be drawn, and from must not exceed to. The generator has a fixed seed, so
    // the same order of draws repeats the same pauses.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(bench.random)));
}

rig::Sound finish_recording(const Bench& bench, rig::Recorder& recorder, double until)
{
    // The recording trails the playing by the server's latency: a hang
    // guard only.
    rig::poll_until([&] { return recorder.recorded_seconds() > until; }, rig::RECORDING_LIMIT, 20ms);
    // The poll's outcome is ignored: after a timeout the sound may end before until.
    rig::Sound sound = recorder.stop();
    if (!bench.options.keep)
        for (const std::filesystem::path& raw : {recorder.raw_file(), recorder.control_raw_file()}) {
            std::filesystem::remove(raw);
            // replace_extension() alters the path it is called on, hence the copy. Removing a file
            // that does not exist is no error, so a missing .wav does no harm.
            std::filesystem::remove(std::filesystem::path(raw).replace_extension(".wav"));
        }
    return sound;
}

std::string latency_name(int msec)
{
    return msec ? std::to_string(msec) + " ms" : std::string("default");
}

}  // namespace bench
