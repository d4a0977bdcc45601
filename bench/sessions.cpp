// One session of the piano under the sound server in use: start-up, idle,
// key to ear, the key path, heavy playing at each rate, memory, quit. Under
// the second server only what the server changes: idle, key to ear, heavy
// playing. And --latency: key to ear and one long stretch of heavy playing
// with one core kept busy, at a latency asked of the sound server.
#include <atomic>
#include <thread>

#include "bench.h"
#include "figures.h"

namespace bench {

namespace {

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

}  // namespace

void session(Bench& bench, int run)
{
    using namespace figure;
    const std::string name = bench.server + "-run-" + std::to_string(run);
    const auto exec = Clock::now();
    const LeftoverCheck check{bench, name};
    const auto piano = launch(bench, name, rig::build_dir());
    CallLog log(piano->artefacts() / preload::LOG_FILE);
    wait_idle(*piano, log);
    if (bench.first_server)
        startup(bench, log, exec);
    idle(bench, log, piano->pid(), run == bench.options.runs);

    rig::Recorder& recorder = piano->record();
    const auto ear = ear_presses(*piano, log);
    const Chords chords = bench.first_server ? key_path(bench, *piano, log) : Chords{};
    std::vector<std::pair<int, Sounding>> heavy_playing;
    for (const int rate : HEAVY_RATES)
        heavy_playing.emplace_back(
            rate, heavy(bench, *piano, log, recorder, rate, heavy_length(bench), heavy_scope(bench.server, rate)));
    if (bench.first_server) {
        if (const auto kib = peak_resident_kib(piano->pid()))
            add(bench, "", MEMORY, static_cast<double>(*kib) / 1024);
    }
    const rig::Sound sound = finish_recording(bench, recorder, heavy_playing.back().second.to);
    const std::vector<rig::Placed> sounding = key_to_ear(bench, sound, recorder, ear, bench.server);
    if (bench.first_server)
        chords_heard(bench, sound, recorder, sounding, chords, run);
    for (const auto& [rate, sounding] : heavy_playing) {
        const Gaps gaps = dropouts(bench, sound, recorder.server_dropouts(), sounding, heavy_scope(bench.server, rate),
                                   "run " + std::to_string(run) + ", " + std::to_string(rate) + " presses/s");
        if (gaps.count)
            remark(bench, gaps.where);
    }

    // Quit with the last heavy notes still sounding.
    const Quit times = quit(bench, *piano, "run " + std::to_string(run));
    if (!bench.first_server)
        return;
    add(bench, "", QUIT, ms(times.end - times.down));
    log.update();
    release(bench, log, QUIT_SCOPE, times.down, times.end);
}

void latency(Bench& bench, int msec)
{
    const std::string name = bench.server + "-latency-" + latency_name(msec);
    const std::string scope = latency_scope(bench.server, msec);
    const LeftoverCheck check{bench, name};
    const auto piano = launch(bench, name, rig::build_dir(), msec);
    CallLog log(piano->artefacts() / preload::LOG_FILE);
    wait_idle(*piano, log);
    rig::Recorder& recorder = piano->record();
    const auto ear = ear_presses(*piano, log);
    const Clock::duration length =
        bench.options.latency_heavy ? Clock::duration(*bench.options.latency_heavy) : heavy_length(bench);
    std::vector<std::pair<int, Sounding>> heavy_playing;
    {
        const BusyCore busy;
        for (const int rate : HEAVY_RATES)
            heavy_playing.emplace_back(
                rate, heavy(bench, *piano, log, recorder, rate, length, latency_heavy_scope(bench.server, msec, rate)));
    }
    const rig::Sound sound = finish_recording(bench, recorder, heavy_playing.back().second.to);
    key_to_ear(bench, sound, recorder, ear, scope);
    for (const auto& [rate, sounding] : heavy_playing)
        if (const Gaps gaps = dropouts(
                bench, sound, recorder.server_dropouts(), sounding, latency_heavy_scope(bench.server, msec, rate),
                "PULSE_LATENCY_MSEC " + latency_name(msec) + ", " + std::to_string(rate) + " presses/s");
            gaps.count)
            remark(bench, gaps.where);
    quit(bench, *piano, name);
}

}  // namespace bench
