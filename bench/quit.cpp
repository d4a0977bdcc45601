// Quitting: from the moment the piano is asked to end (Q down, or the font
// that failed) to its process's end, in its parts as the call log shows them;
// and Q after the sound server went away under the piano, which the
// program's deadline bounds.
#include <cmath>
#include <thread>

#include "bench.h"
#include "figures.h"
#include "promises.h"

namespace bench {

namespace {

// How long the mixing thread is watched once the server has gone.
constexpr auto SERVER_GONE_LOOK = 2s;

}  // namespace

void release(Bench& bench, const CallLog& log, const std::string& scope, Clock::time_point from, Clock::time_point end)
{
    using namespace figure;
    const auto mixer = log.first("al_destroy_mixer");
    const auto voice = log.last("al_destroy_voice");
    const auto first_sample = log.first("al_destroy_sample");
    const auto last_instance = log.last("al_destroy_sample_instance");
    const auto display = log.last("al_destroy_display");
    const auto shutdown = log.last("al_uninstall_system");
    const auto unloaded = log.last("end");
    if (mixer)
        add(bench, scope, TO_RELEASE, ms(mixer->begin - from));
    if (mixer && voice)
        add(bench, scope, OUTPUT_RELEASE, ms(voice->end - mixer->begin));
    if (first_sample && last_instance)
        add(bench, scope, BANK_RELEASE, ms(last_instance->end - first_sample->begin));
    if (last_instance && display)
        add(bench, scope, REST_RELEASE, ms(display->end - last_instance->end));
    if (shutdown)
        add(bench, scope, SHUTDOWN, ms(shutdown->end - shutdown->begin));
    if (unloaded)
        add(bench, scope, EXIT, ms(end - unloaded->begin));
}

void quit_server_gone(Bench& bench, int run)
{
    using namespace figure;
    const std::string scope = server_gone_scope(bench.server);
    const std::string name = "server gone, run " + std::to_string(run);
    const LeftoverCheck check{bench, bench.server + "-server-gone-" + std::to_string(run)};
    const auto piano = launch(bench, check.name, rig::build_dir());
    CallLog log(piano->artefacts() / preload::LOG_FILE);
    wait_idle(*piano, log);
    bench.rig->sound()->end();
    const pid_t pid = piano->pid();
    const auto from = Clock::now();
    const auto before = thread_times(pid);
    std::this_thread::sleep_for(SERVER_GONE_LOOK);
    const auto use = cpu_use(pid, before, thread_times(pid), Clock::now() - from);
    add(bench, scope, SERVER_GONE_BUSIEST, busiest_other_thread(use, pid));
    // Past the promise, the ordinary quit's hang guard: a run killed then is
    // one the deadline did not end.
    const Quit times = quit(bench, *piano, name, rig::promise::QUIT_WITH_SOUND_GONE + rig::END_LIMIT);
    add(bench, scope, SERVER_GONE_QUIT, ms(times.end - times.down));
    log.update();
    release(bench, log, scope, times.down, times.end);
    // The deadline's way out is the program's _exit, which the preload
    // library marks.
    const std::optional<preload::Call> last_act = log.last_act();
    const bool cut = last_act && last_act->who == "_exit";
    add(bench, scope, SERVER_GONE_CUT, cut ? 1 : 0);
    if (cut)
        remark(bench, name + ": ended by the deadline " + std::to_string(std::lround(ms(times.end - times.down))) +
                          " ms after Q" + (log.last("al_destroy_voice") ? "" : ", the output chain not closed"));
    if (!piano->stderr_text().empty())
        remark(bench, name + ": stderr: " + piano->stderr_text());
}

}  // namespace bench
