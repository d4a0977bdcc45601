// Start-up: exec to the first frame, in its parts as the call log shows them;
// and a start that fails on a missing font, to the process's end.
#include <stdexcept>

#include "bench.h"
#include "figures.h"

namespace bench {

// Takes the log as already read and never updates it. A figure gets its sample only when the calls
// that bound it are in the log, so a missing call leaves that figure without a sample from this
// run rather than with a false zero.
void startup(Bench& bench, const CallLog& log, Clock::time_point exec)
{
    using namespace figure;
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
        add(bench, "", FIRST_FRAME, ms(frame->end - exec));
    if (start)
        add(bench, "", LIBRARIES, ms(start->begin - exec));
    if (system && addons)
        add(bench, "", ADDONS, ms(addons->end - system->begin));
    if (display)
        add(bench, "", DISPLAY, ms(display->end - display->begin));
    if (voice && chain)
        add(bench, "", OUTPUT, ms(chain->end - voice->begin));
    // The bank spans the first load's beginning to the last attach's end. Decoding is the sum of
    // the loads' own durations, and the remainder goes to INSTANCES: a 300 ms span with loads
    // adding up to 260 ms leaves 40 ms. The three figures therefore always add up, and anything
    // else done between the loads counts in the remainder.
    if (first_sample && last_attach) {
        const double bank = ms(last_attach->end - first_sample->begin);
        double decodes = 0;
        for (const Call& load : log.all("al_load_sample"))
            decodes += ms(load.end - load.begin);
        add(bench, "", BANK, bank);
        add(bench, "", DECODES, decodes);
        add(bench, "", INSTANCES, bank - decodes);
    }
    if (font)
        add(bench, "", FONT, ms(font->end - font->begin));
    if (font && frame)
        add(bench, "", DRAWING, ms(frame->end - font->end));
}

void font_missing(Bench& bench, int run)
{
    using namespace figure;
    const auto working_dir = bench.output / "no-font-working-dir";
    // The directory and its link are kept for later runs. Creating a link that already exists
    // would throw, hence the check.
    if (!std::filesystem::exists(working_dir / "media")) {
        std::filesystem::create_directories(working_dir);
        std::filesystem::create_directory_symlink(rig::build_dir() / "media", working_dir / "media");
    }
    const std::string name = "font-missing run " + std::to_string(run);
    // Taken before the launch, so that the figure from exec covers the creation of the process
    // too.
    const auto exec = Clock::now();
    const LeftoverCheck check{bench, "no-font-" + std::to_string(run)};
    const auto piano = launch(bench, check.name, working_dir);
    CallLog log(piano->artefacts() / preload::LOG_FILE);
    // It starts as far as the font, then ends.
    const rig::ExitResult result = piano->wait_end(rig::READY_LIMIT + rig::END_LIMIT);
    const auto end = Clock::now();
    // An unexpected ending is only remarked on, and the samples are still taken if the log holds
    // the failed font call.
    if (!result.exited || result.status != 1 || piano->stderr_text() != "al_load_ttf_font failed\n")
        remark(bench, name + ": " + result.describe() + ", stderr: " + piano->stderr_text());
    // Read after the process has ended, when it can add no more lines.
    log.update();
    const auto font = log.first("al_load_ttf_font");
    // An outcome of 0 is a failed call. Its end is where the measured stretch begins, so without
    // one there is nothing to measure from.
    if (!font || font->outcome() != 0)
        throw std::runtime_error("no failed al_load_ttf_font in the log");
    add(bench, "", FONT_MISSING, ms(end - font->end));
    add(bench, FONT_MISSING_SCOPE, FONT_MISSING_FROM_EXEC, ms(end - exec));
    release(bench, log, FONT_MISSING_SCOPE, font->end, end);
}

}  // namespace bench
