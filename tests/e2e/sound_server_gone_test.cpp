// The sound server going away under a running piano (restarted by its user,
// or crashed): the piano goes silent and its mixing thread, whose writes now
// fail at once, spins; Q still ends it at once, quietly and with status 0.
// The sound server is ended for good, so the test keeps a rig of its own.
// As a sound*_test it runs under PulseAudio and again under PipeWire.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "piano.h"
#include "rig.h"
#include "run.h"

namespace e2e {
namespace {

TEST(SoundServerGone, QEndsThePianoAtOnce)
{
    auto servers = std::make_unique<rig::Rig>();
    rig::PianoRun piano(*servers, rig::RunOptions("SoundServerGone"));
    ASSERT_EQ(piano.wait_ready(), "") << "the piano did not get ready; " << piano.report();

    servers->sound()->end();
    ASSERT_TRUE(piano.running()) << "the piano ended with its sound server: " << piano.report();
    piano.press(rig::piano::QUIT_KEY);
    // A hang guard: how fast it quits is the benchmark's business.
    const rig::EndCheck end = rig::check_end(piano, 0);
    std::cout << "[ time     ] " << end.result.describe() << ", " << end.result.elapsed.count() << " ms after Q under "
              << rig::name_of(rig::sound_server_from_environment()) << "\n";
    ::testing::Test::RecordProperty("end_ms", static_cast<int>(end.result.elapsed.count()));
    EXPECT_EQ(end.faults, "") << "Q should end the program quietly with status 0 once the sound server is gone; "
                              << piano.report();
    if (!HasFailure()) {
        std::error_code ignored;
        std::filesystem::remove_all(piano.artefacts(), ignored);
    }
}

}  // namespace
}  // namespace e2e
