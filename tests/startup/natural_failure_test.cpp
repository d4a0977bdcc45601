// Start-up failures as they happen on a real machine, with nothing
// preloaded: the program run in a scratch working folder whose data has one
// fault, or with one server out of reach. Each must end with status 1 and
// that step's one line on stderr, nothing on stdout, and nothing of it left
// running.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "runs.h"
#include "trace.h"

namespace startup {
namespace {

using Spoil = std::function<void(const std::filesystem::path& work, rig::RunOptions& options)>;

struct NaturalFault {
    const char* name;
    Spoil spoil;
    const char* line;
    // The system's audio libraries report their own failed tries on stderr
    // before the program writes its line; those are theirs, not the
    // program's, and each release words them its own way: they are what
    // the audio probe gets in the same environment.
    bool audio_libraries_complain = false;
};

void remove_file(const std::filesystem::path& path)
{
    ASSERT_TRUE(std::filesystem::remove(path)) << path;
}

const NaturalFault FAULTS[] = {
    {"no_display", [](const auto&, auto& options) { options.environment["DISPLAY"] = std::nullopt; },
     "al_create_display failed"},
    // Nothing listens at the server named: the client library neither finds
    // another server nor spawns one. These machines have no sound device, so
    // the drivers Allegro tries after PulseAudio (ALSA, OpenAL) find nothing
    // either and al_install_audio fails.
    {"no_sound_server",
     [](const auto& work, auto& options) {
         options.environment["PULSE_SERVER"] = "unix:" + (work / "no-sound-server").string();
     },
     "al_install_audio failed", true},
    {"no_font_file", [](const auto& work, auto&) { remove_file(work / "musicals.ttf"); }, "al_load_ttf_font failed"},
    {"font_file_not_a_font", [](const auto& work, auto&) { write_file(work / "musicals.ttf", "not a font\n"); },
     "al_load_ttf_font failed"},
    {"no_media_folder", [](const auto& work, auto&) { std::filesystem::remove_all(work / "media"); },
     "al_load_sample media/Piano.ff.C3.ogg failed"},
    {"missing_note", [](const auto& work, auto&) { remove_file(work / note_path(2)); },
     "al_load_sample media/Piano.ff.E3.ogg failed"},
    {"note_not_ogg_vorbis",
     [](const auto& work, auto&) { write_file(work / note_path(4), "a text file, not a sound\n"); },
     "al_load_sample media/Piano.ff.G3.ogg failed"},
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const NaturalFault& fault, std::ostream* out)
{
    *out << fault.name;
}

class NaturalFailure : public StartUpSession, public ::testing::WithParamInterface<NaturalFault> {
protected:
    bool starts_ready() const override { return false; }
    // Nothing preloaded; the working folder a scratch copy, spoilt.
    void configure(rig::RunOptions& options) const override
    {
        options.preload.reset();
        options.wrapper = rig::Wrapper::strace;
        options.working_dir = scratch_working_dir(rig::artefacts_dir(options.name));
        GetParam().spoil(options.working_dir, options);
    }
};

TEST_P(NaturalFailure, WritesItsOneLineAndEndsWithStatusOne)
{
    const NaturalFault& fault = GetParam();
    if (!fault.audio_libraries_complain) {
        const rig::EndCheck end = rig::check_end(run(), 1, {fault.line}, rig::RUN_LIMIT);
        report_time(end.result);
        EXPECT_EQ(end.faults, "");
        EXPECT_TRUE(written_at_once(run()));
        return;
    }
    // What the audio libraries say here: the probe starts Allegro's audio
    // as the piano does, with the same options but nothing of its own to say.
    rig::RunOptions probe_options = run_options();
    probe_options.name += "/audio-probe";
    probe_options.binary = AUDIO_PROBE;
    rig::PianoRun probe(the_rig(), probe_options);
    const rig::EndCheck probe_end = rig::check_end(
        probe, 1, [](const std::string&) { return std::string(); }, rig::RUN_LIMIT);
    ASSERT_EQ(probe_end.faults, "") << "the audio probe did not fail to start the audio; " << probe.report();
    // Their lines, then the program's own, last and a line of its own.
    const rig::EndCheck end =
        rig::check_end(run(), 1, after_audio_libraries(probe.stderr_text(), fault.line), rig::RUN_LIMIT);
    report_time(end.result);
    EXPECT_EQ(end.faults, "");
    const std::vector<std::string> writes = run().stderr_writes();
    const auto own_writes = std::count_if(writes.begin(), writes.end(), [&](const std::string& write) {
        return write.find(fault.line) != std::string::npos;
    });
    EXPECT_EQ(own_writes, 1) << "the program's line was not written in one go";
}

INSTANTIATE_TEST_SUITE_P(OneFault, NaturalFailure, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace startup
