// The way out when the sound server goes away under a running piano
// (restarted by its user, or crashed) or hangs: the piano goes silent, and
// closing its output chain may wait on the library's mixing thread for a
// long time. Q still ends it within about a second, quietly and with
// status 0; a failed start still ends with its one line and status 1. A
// hung close is planted from outside: the preload makes every
// al_destroy_mixer sleep far past the deadline. Each case keeps a rig of
// its own, as the sound server may be ended for good. As a sound*_test it
// runs under PulseAudio and again under PipeWire.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "call_log.h"
#include "piano.h"
#include "promises.h"
#include "rig.h"
#include "run.h"

namespace e2e {
namespace {

// Far past the deadline: a close that ends by itself would show.
constexpr rig::milliseconds STALL{10000};

struct WayOut {
    const char* name;
    bool server_ended;          // the sound server ended once the piano is ready
    bool close_stalled;         // every al_destroy_mixer sleeps STALL first
    const char* fail_function;  // a start-up call made to fail, or none
    int status;
    std::vector<std::string> error_lines;
};

const WayOut WAYS_OUT[] = {
    {"ServerGoneThenQ", true, false, nullptr, 0, {}},
    {"CloseHangsAfterQ", false, true, nullptr, 0, {}},
    {"CloseHangsAfterFailedStart", false, true, "al_load_sample", 1, {"al_load_sample media/Piano.ff.C3.ogg failed"}},
};

void PrintTo(const WayOut& way, std::ostream* out)
{
    *out << way.name;
}

class WayOutWithSoundGone : public ::testing::TestWithParam<WayOut> {};

TEST_P(WayOutWithSoundGone, EndsWithinTheCloseDeadline)
{
    const WayOut& way = GetParam();
    auto servers = std::make_unique<rig::Rig>();
    rig::RunOptions options(std::string("SoundServerGone.") + way.name);
    const std::filesystem::path log_file = rig::artefacts_dir(options.name) / preload::LOG_FILE;
    options.preload = preload::logging_to(log_file, way.fail_function ? way.fail_function : "");
    if (way.close_stalled) {
        options.preload->environment[preload::STALL_FUNCTION_VARIABLE] = "al_destroy_mixer";
        options.preload->environment[preload::STALL_MS_VARIABLE] = std::to_string(STALL.count());
    }
    rig::PianoRun piano(*servers, options);

    if (way.fail_function) {
        const rig::EndCheck end = rig::check_end(piano, way.status, way.error_lines, rig::RUN_LIMIT);
        EXPECT_EQ(end.faults, "") << "after a failed start; " << piano.report();
    } else {
        ASSERT_EQ(piano.wait_ready(), "") << "the piano did not get ready; " << piano.report();
        if (way.server_ended) {
            servers->sound()->end();
            ASSERT_TRUE(piano.running()) << "the piano ended with its sound server: " << piano.report();
        }
        piano.press(rig::piano::QUIT_KEY);
        // Within about a second, the promise; waited for as long as any
        // other quit may take besides, to tell a late end from a hung one.
        const rig::EndCheck end =
            rig::check_end(piano, way.status, way.error_lines, rig::promise::QUIT_WITH_SOUND_GONE + rig::END_LIMIT);
        std::cout << "[ time     ] " << end.result.describe() << ", " << end.result.elapsed.count()
                  << " ms after Q under " << rig::name_of(rig::sound_server_from_environment()) << "\n";
        ::testing::Test::RecordProperty("end_ms", static_cast<int>(end.result.elapsed.count()));
        EXPECT_EQ(end.faults, "") << "after Q; " << piano.report();
        EXPECT_LE(end.result.elapsed, rig::promise::QUIT_WITH_SOUND_GONE)
            << "Q should end the piano within about a second; it took " << end.result.elapsed.count() << " ms";
    }
    if (way.close_stalled) {
        // The deadline ended the process inside the hung close: the close
        // began and never returned, and nothing after it ran.
        preload::CallLog log(log_file);
        log.update();
        EXPECT_EQ(log.count("stall"), 1u) << "the planted hang never began; log " << log_file;
        EXPECT_EQ(log.count("al_destroy_mixer"), 0u) << "the hung close returned; log " << log_file;
        EXPECT_EQ(log.count("al_destroy_voice"), 0u) << "the release went on after the deadline; log " << log_file;
    }
    if (!HasFailure()) {
        std::error_code ignored;
        std::filesystem::remove_all(piano.artefacts(), ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, WayOutWithSoundGone, ::testing::ValuesIn(WAYS_OUT),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
