// Quitting: from the moment the piano is asked to end (Q down, or the font
// that failed) to its process's end, in its parts as the call log shows them.
#include "bench.h"
#include "figures.h"

namespace bench {

void release(Bench& bench, const CallLog& log, const std::string& scope, Clock::time_point from, Clock::time_point end)
{
    using namespace figure;
    const auto first_sample = log.first("al_destroy_sample");
    const auto last_instance = log.last("al_destroy_sample_instance");
    const auto display = log.last("al_destroy_display");
    const auto shutdown = log.last("al_uninstall_system");
    const auto unloaded = log.last("end");
    if (first_sample)
        add(bench, scope, TO_RELEASE, ms(first_sample->begin - from));
    if (first_sample && last_instance)
        add(bench, scope, BANK_RELEASE, ms(last_instance->end - first_sample->begin));
    if (last_instance && display)
        add(bench, scope, REST_RELEASE, ms(display->end - last_instance->end));
    if (shutdown)
        add(bench, scope, SHUTDOWN, ms(shutdown->end - shutdown->begin));
    if (unloaded)
        add(bench, scope, EXIT, ms(end - unloaded->begin));
}

}  // namespace bench
