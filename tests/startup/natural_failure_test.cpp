// Start-up failures as they happen on a real machine, with nothing
// preloaded: the program run in a scratch working folder whose data has one
// fault, or with one server out of reach. Each must end with status 1 and
// that step's one line on stderr, nothing on stdout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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

// The lines of text, sorted: the audio libraries' lines compared whatever
// order they come in, which is theirs.
std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

void remove_file(const std::filesystem::path& path)
{
    ASSERT_TRUE(std::filesystem::remove(path)) << path;
}

const NaturalFault FAULTS[] = {
    {"no_display", [](const auto&, auto& options) { options.environment["DISPLAY"] = std::nullopt; },
     "al_create_display failed\n"},
    // Nothing listens at the server named: the client library neither finds
    // another server nor spawns one. These machines have no sound device, so
    // the drivers Allegro tries after PulseAudio (ALSA, OpenAL) find nothing
    // either and al_install_audio fails.
    {"no_sound_server",
     [](const auto& work, auto& options) {
         options.environment["PULSE_SERVER"] = "unix:" + (work / "no-sound-server").string();
     },
     "al_install_audio failed\n", true},
    {"no_font_file", [](const auto& work, auto&) { remove_file(work / "musicals.ttf"); }, "al_load_ttf_font failed\n"},
    {"font_file_not_a_font", [](const auto& work, auto&) { write_file(work / "musicals.ttf", "not a font\n"); },
     "al_load_ttf_font failed\n"},
    {"no_media_folder", [](const auto& work, auto&) { std::filesystem::remove_all(work / "media"); },
     "al_load_sample media/Piano.ff.C3.ogg failed\n"},
    {"missing_note", [](const auto& work, auto&) { remove_file(work / note_path(2)); },
     "al_load_sample media/Piano.ff.E3.ogg failed\n"},
    {"note_not_ogg_vorbis",
     [](const auto& work, auto&) { write_file(work / note_path(4), "a text file, not a sound\n"); },
     "al_load_sample media/Piano.ff.G3.ogg failed\n"},
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const NaturalFault& fault, std::ostream* out)
{
    *out << fault.name;
}

class NaturalFailure : public ::testing::TestWithParam<NaturalFault> {};

TEST_P(NaturalFailure, WritesItsOneLineAndEndsWithStatusOne)
{
    const NaturalFault& fault = GetParam();
    ASSERT_EQ(missing_data(), "") << "the build folder lacks data";
    rig::RunOptions options(std::string("startup-natural-") + fault.name);
    options.wrapper = rig::Wrapper::strace;
    options.working_dir = scratch_working_dir(rig::artefacts_dir(options.name));
    fault.spoil(options.working_dir, options);
    if (HasFatalFailure())
        return;

    const Finished run = run_to_end(options);
    report_time(run.exit);

    ASSERT_TRUE(run.exit.exited) << run.report;
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.out, "");
    if (!fault.audio_libraries_complain) {
        EXPECT_EQ(run.err, fault.line);
        EXPECT_TRUE(written_at_once(run));
        return;
    }
    // What the audio libraries say here: the probe starts Allegro's audio
    // as the piano does, with the same options but nothing of its own to say.
    rig::RunOptions probe_options = options;
    probe_options.name += "-audio-probe";
    probe_options.binary = AUDIO_PROBE;
    const Finished probe = run_to_end(probe_options);
    ASSERT_TRUE(probe.exit.exited && probe.exit.status == 1)
        << "the audio probe did not fail to start the audio; " << probe.report;
    EXPECT_EQ(probe.out, "");
    // Their lines, then the program's own, last and a line of its own.
    ASSERT_TRUE(run.err.ends_with(fault.line)) << run.err;
    const std::string theirs = run.err.substr(0, run.err.size() - std::strlen(fault.line));
    EXPECT_TRUE(theirs.empty() || theirs.ends_with('\n')) << run.err;
    EXPECT_EQ(sorted_lines(theirs), sorted_lines(probe.err))
        << "the piano's stderr:\n"
        << run.err << "the audio libraries', as the probe got them:\n"
        << probe.err;
    const std::string own_text(fault.line, std::strlen(fault.line) - 1);  // strace shows "\\n"
    const auto own_writes = std::count_if(run.err_writes.begin(), run.err_writes.end(), [&](const std::string& write) {
        return write.find(own_text) != std::string::npos;
    });
    EXPECT_EQ(own_writes, 1) << "the program's line was not written in one go";
}

INSTANTIATE_TEST_SUITE_P(OneFault, NaturalFailure, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace startup
