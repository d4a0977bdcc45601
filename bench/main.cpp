// piano_bench: how fast the real piano starts, answers its keys, idles, bears
// heavy playing and quits, measured from outside on the test rig (private
// Xvfb and a sound server's null sink), beside fluidsynth playing the same
// soundfont's piano through the same sound server. Allegro calls are
// timestamped by piano_preload.so, preloaded into the piano.
//
//   piano_bench [--runs N] [--keep] [--samples FILE]
//   piano_bench --latency default,40,30,25,20 [--runs N] [--seconds S] [--keep] [--samples FILE]
//   piano_bench --compare BEFORE.csv AFTER.csv
//
// Each run is one session of the piano (sessions.cpp); then as many runs that
// fail on a missing font. Under the second sound server a session measures
// only what the server changes: idle, key to ear, heavy playing. Under each
// server a plain tone is then played by pacat as many times, in the
// library's blocks and buffer, for the server's own part of key to ear
// (tone.cpp), and fluidsynth as many times, at its own period
// (peer_runs.cpp). It prints one table: median and largest value of each
// figure, and beside each target whether it was met; every sample goes to a
// CSV file (samples.h), and --compare sets two such files side by side.
// A chord's target is that no chord is split across a mixer block
// (chord_blocks.h): its notes are heard at the mixer's next block, so the
// time its calls take counts only where the mixer's pass falls between them.
//
// --latency measures instead the sound server latency a launcher could ask
// for (PULSE_LATENCY_MSEC): for each value, under each server, in each run,
// key to ear (the piano's and the tone's) and heavy playing at each rate (as
// long as in a session, or --seconds) with one core kept busy, counting the
// piano's dropouts beside the control's.
//
// Missing a target does not make it fail: it exits 1 only when the rig
// cannot be set up or a samples file cannot be read or written. Each run
// leaves the piano's call log and output streams in <build>/artefacts/bench/
// (and its recording, with --keep), and nothing running: a process a run
// started that outlives it is remarked on and ended (bench.h, LeftoverCheck).
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include "bench.h"
#include "figures.h"
#include "promises.h"
#include "samples.h"

namespace {

using bench::Clock;

std::vector<int> parse_latencies(const std::string& list)
{
    std::vector<int> values;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        values.push_back(item == "default" ? 0 : std::max(1, std::atoi(item.c_str())));
    return values;
}

[[noreturn]] void usage(const char* program)
{
    std::cerr << "usage: " << program << " [--runs N] [--keep] [--samples FILE]\n"
              << "       " << program
              << " --latency default,40,30,25,20 [--runs N] [--seconds S] [--keep] [--samples FILE]\n"
              << "       " << program << " --compare BEFORE.csv AFTER.csv\n";
    std::exit(2);
}

bench::Options parse(int argc, char** argv)
{
    bench::Options options;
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
        } else if (arg == "--samples" && i + 1 < argc) {
            options.samples_file = argv[++i];
        } else {
            usage(argv[0]);
        }
    }
    return options;
}

// The time now in UTC, as text of the given strftime format.
std::string utc_now(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

std::string debian_version()
{
    std::ifstream in("/etc/debian_version");
    std::string version;
    std::getline(in, version);
    return version.empty() ? "unknown" : version;
}

std::string what_was_measured(const bench::Options& options)
{
    std::ostringstream text;
    if (options.latencies.empty()) {
        text << options.runs << " runs of the piano";
    } else {
        text << options.runs << " runs of the piano with each sound server latency, heavy playing at";
        for (const int rate : bench::HEAVY_RATES)
            text << " " << rate;
        text << " presses/s for "
             << (options.latency_heavy ? std::to_string(options.latency_heavy->count()) + " s"
                                       : std::string("the longest note and 2 s more"))
             << " with one core kept busy,";
    }
    text << " on Xvfb and";
    for (const rig::SoundServerKind kind : rig::all_sound_servers())
        text << " " << rig::name_of(kind) << (kind == rig::all_sound_servers().back() ? "" : " and");
    text << " (null sinks)";
    return text.str();
}

// How the machine stood while the benchmark ran.
struct Conditions {
    std::string started = utc_now("%Y-%m-%dT%H:%M:%SZ");
    Clock::time_point began = Clock::now();
    std::string load_before = bench::load_average();
    std::pair<long long, long long> jiffies_before = bench::machine_jiffies();
    // Once it has measured:
    double took = 0;
    double busy = 0;  // % of all cores
    std::string load_after;

    void end()
    {
        took = bench::seconds(Clock::now() - began);
        busy = bench::machine_busy(jiffies_before);
        load_after = bench::load_average();
    }
};

// Every run the options ask for, under each server.
void measure(bench::Bench& state, const bench::Options& options)
{
    // A run that cannot be measured is remarked on; the others still count.
    const auto each = [&](const std::string& what, int count, const std::function<void(int)>& run_one) {
        for (int run = 1; run <= count; ++run) {
            std::cerr << what << " " << run << " of " << count << "\n";
            try {
                run_one(run);
            } catch (const std::exception& error) {
                bench::remark(state, what + " " + std::to_string(run) + " not measured: " + error.what());
            }
        }
    };
    for (const rig::SoundServerKind kind : rig::all_sound_servers()) {
        const bool first = kind == rig::all_sound_servers().front();
        bench::use_server(state, kind, first);
        const std::string name = state.server;
        if (!options.latencies.empty()) {
            for (const int msec : options.latencies) {
                const std::string latency = "PULSE_LATENCY_MSEC " + bench::latency_name(msec);
                each(name + ", " + latency, options.runs, [&](int) { bench::latency(state, msec); });
                each(name + ", pacat tone, " + latency, options.runs, [&](int) {
                    bench::tone_to_ear(state, name + "-tone-latency-" + bench::latency_name(msec),
                                       bench::latency_scope(name, msec), msec);
                });
            }
            continue;
        }
        each(name + ", run", options.runs, [&](int run) { bench::session(state, run); });
        each(name + ", pacat tone run", options.runs,
             [&](int run) { bench::tone_to_ear(state, name + "-tone-" + std::to_string(run), name, 0); });
        if (first)
            each(name + ", font-missing run", options.runs, [&](int run) { bench::font_missing(state, run); });
        each(name + ", fluidsynth run", options.runs, [&](int run) { bench::peer(state, run); });
        // Each of these ends the rig's sound server: a fresh rig for each.
        each(name + ", server-gone run", options.runs, [&](int run) {
            bench::use_server(state, kind, first);
            bench::quit_server_gone(state, run);
        });
    }
    state.rig.reset();
}

void print_header(std::ostream& out, const bench::Options& options, const Conditions& machine)
{
    out << std::fixed << std::setprecision(0) << "piano_bench: " << what_was_measured(options) << ", "
        << std::thread::hardware_concurrency() << " cores, " << machine.took << " s\n"
        << "machine: " << machine.busy
        << "% of all cores busy meanwhile (this benchmark and the piano included); load average (1, 5, 15 min) "
        << machine.load_before << " before, " << machine.load_after << " after\n"
        << "CPU % is of one core unless it says otherwise. Targets hold the median over runs, or the largest\n"
        << "value where they say max; key-to-start and key-to-ear figures pool every press of every run.\n";
    if (options.latencies.empty())
        out << "A chord's notes are heard at the mixer's next block (1024 frames): its target is that no chord is\n"
            << "split across two blocks; the time its calls take is a figure, not the target. After a sound\n"
            << "server went away, Q ends the piano within about a second, as it promises: the target is the whole\n"
            << "quit within " << rig::promise::QUIT_WITH_SOUND_GONE.count() << " ms in every run.\n";
    out << "\n";
}

std::vector<bench::Setting> settings(const bench::Options& options, const Conditions& machine)
{
    std::ostringstream latencies;
    for (const int msec : options.latencies)
        latencies << (latencies.tellp() ? "," : "") << (msec ? std::to_string(msec) : "default");
    return {
        {"what", what_was_measured(options)},
        {"started", machine.started},
        {"seconds", std::to_string(static_cast<long>(machine.took))},
        {"runs", std::to_string(options.runs)},
        {"latencies", latencies.str()},
        {"heavy playing with a latency, seconds",
         options.latencies.empty() || !options.latency_heavy ? "" : std::to_string(options.latency_heavy->count())},
        {"cores", std::to_string(std::thread::hardware_concurrency())},
        {"cores busy meanwhile, %", std::to_string(static_cast<long>(machine.busy))},
        {"load average before", machine.load_before},
        {"load average after", machine.load_after},
        {"debian", debian_version()},
    };
}

// --samples, or a new file in <build>/bench-samples/ named for the time.
std::filesystem::path samples_file(const bench::Options& options)
{
    if (!options.samples_file.empty())
        return options.samples_file;
    return rig::build_dir() / "bench-samples" /
           ("piano_bench-" + utc_now("%Y%m%d-%H%M%S") + (options.latencies.empty() ? "" : "-latency") + ".csv");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "--compare") {
        if (argc != 4)
            usage(argv[0]);
        try {
            bench::compare(std::cout, argv[2], argv[3]);
        } catch (const std::exception& error) {
            std::cerr << "piano_bench: " << error.what() << "\n";
            return 1;
        }
        return 0;
    }
    const bench::Options options = parse(argc, argv);
    Conditions machine;
    try {
        bench::Bench state(options);
        measure(state, options);
        machine.end();

        const auto rows = options.latencies.empty() ? bench::session_rows() : bench::latency_rows(options.latencies);
        print_header(std::cout, options, machine);
        const int missed = bench::print_table(std::cout, rows, state.samples);
        std::cout << "\n";
        for (const std::string& text : state.remarks)
            std::cout << "note: " << text << "\n";
        const std::filesystem::path file = samples_file(options);
        bench::write_samples(file, settings(options, machine), rows, state.samples, state.figures);
        std::cout << "samples: " << file.string() << "\n"
                  << (missed ? std::to_string(missed) + " target(s) missed" : std::string("all targets met")) << "\n";
    } catch (const std::exception& error) {
        std::cerr << "piano_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
