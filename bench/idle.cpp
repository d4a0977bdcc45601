// Idle cost: CPU of the piano, and of the servers that work for it, while
// nothing is played.
#include <iomanip>
#include <sstream>
#include <thread>

#include "bench.h"
#include "figures.h"
#include "proc.h"

namespace bench {

// Takes the first thread that is not the main one, so the answer is the busiest only as long as
// use.threads comes sorted by falling percent. A process with no thread but the main one gives 0.
double busiest_other_thread(const CpuUse& use, pid_t main_thread)
{
    for (const ThreadShare& thread : use.threads) {
        if (thread.tid != main_thread)
            return thread.percent;
    }
    return 0;
}

double frames_per_second(const CallLog& log, Clock::time_point from, Clock::time_point to)
{
    const double span = seconds(to - from);
    // An empty or backward stretch gives 0 rather than a division by zero; 120 flips in 4 s give
    // 30.
    return span > 0 ? static_cast<double>(log.count_between("al_flip_display", from, to)) / span : 0;
}

void idle(Bench& bench, CallLog& log, pid_t pid, bool last_run)
{
    using namespace figure;
    // The servers work for the piano too: every frame goes to the X server,
    // every buffer through the sound server.
    const pid_t x_server = bench.rig->x()->pid();
    const pid_t sound_server = bench.rig->sound()->pid();
    const auto from = Clock::now();
    const auto machine_before = machine_jiffies();
    const auto before = thread_times(pid);
    const auto x_before = thread_times(x_server);
    const auto sound_before = thread_times(sound_server);
    std::this_thread::sleep_for(figure::IDLE_STRETCH);
    const auto to = Clock::now();
    const auto wall = to - from;
    const auto use = cpu_use(pid, before, thread_times(pid), wall);
    const double x_use = cpu_use(x_server, x_before, thread_times(x_server), wall).process;
    const double sound_use = cpu_use(sound_server, sound_before, thread_times(sound_server), wall).process;
    // While the benchmark sleeps, what keeps the cores busy besides these.
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    // machine_busy is a share of all cores, the three uses are shares of one, so their sum is
    // divided first: with 4 cores, 10 busy and uses of 6, 8 and 2, 10 - 16 / 4 leaves 6. The
    // readings are taken moments apart, so the difference can dip below zero and is clamped.
    const double others = std::max(0.0, machine_busy(machine_before) - (use.process + x_use + sound_use) / cores);

    add(bench, bench.server, IDLE_PROCESS, use.process);
    add(bench, bench.server, IDLE_SOUND_SERVER, sound_use);
    add(bench, bench.server, IDLE_OTHERS, others);
    // What follows goes under the empty scope, which gets its idle figures under the first server
    // only and so does not mix two servers.
    if (!bench.first_server)
        return;
    add(bench, "", IDLE_PROCESS, use.process);
    add(bench, "", IDLE_MAIN, use.main_thread);
    add(bench, "", IDLE_BUSIEST, busiest_other_thread(use, pid));
    // Reads in the calls logged during the sleep, which the frame count below needs.
    log.update();
    add(bench, "", IDLE_FRAMES, frames_per_second(log, from, to));
    add(bench, "", IDLE_X_SERVER, x_use);
    add(bench, "", IDLE_SOUND_SERVER, sound_use);
    add(bench, "", IDLE_OTHERS, others);
    if (last_run) {
        std::ostringstream text;
        text << "threads while idle, last run (% of one core):";
        for (const auto& thread : use.threads)
            text << " " << thread.name << "[" << thread.tid << (thread.tid == pid ? ", main" : "") << "] " << std::fixed
                 << std::setprecision(2) << thread.percent << ";";
        remark(bench, text.str());
    }
}

}  // namespace bench
