// The way out when the sound server goes away under a running piano
// (restarted by its user, or crashed) or hangs: the piano goes silent, and
// closing its output chain may wait on the library's mixing thread for a
// long time. Q still ends it within about a second, quietly and with
// status 0; a failed start still ends with its one line and status 1. A
// hung close is planted from outside: the preload makes every
// al_destroy_mixer sleep far past the deadline. Each case has a rig of its
// own, as the sound server may be ended for good. As a sound*_test it runs
// under PulseAudio and again under PipeWire.
#include <iostream>
#include <string>
#include <vector>

#include "promises.h"
#include "session.h"

namespace e2e {
namespace {

// Far past the deadline: a close that ends by itself would show.
constexpr rig::milliseconds CLOSE_HANG{10000};

// Every al_destroy_mixer of the program's sleeps CLOSE_HANG first.
void hang_the_close(rig::RunOptions& options)
{
    options.preload->environment[preload::STALL_FUNCTION_VARIABLE] = "al_destroy_mixer";
    options.preload->environment[preload::STALL_MS_VARIABLE] = std::to_string(CLOSE_HANG.count());
}

// The deadline ended the process inside the hung close: the close began and
// never returned, and nothing after it ran.
void expect_ended_inside_the_hung_close(preload::CallLog& calls)
{
    calls.update();
    EXPECT_EQ(calls.count("stall"), 1u) << "the planted hang never began; log " << calls.file();
    EXPECT_EQ(calls.count("al_destroy_mixer"), 0u) << "the hung close returned; log " << calls.file();
    EXPECT_EQ(calls.count("al_destroy_voice"), 0u) << "the release went on after the deadline; log " << calls.file();
}

// ---------------------------------------------------------------- Q

struct QuitCase {
    const char* name;
    bool server_ended;  // the sound server ended once the piano is ready
    bool close_hung;    // the close hangs (hang_the_close)
};

const QuitCase QUITS[] = {
    {"ServerGoneThenQ", true, false},
    {"CloseHangsAfterQ", false, true},
};

void PrintTo(const QuitCase& quit, std::ostream* out)
{
    *out << quit.name;
}

class QWithSoundGone : public PianoSession, public ::testing::WithParamInterface<QuitCase> {
protected:
    bool spends_its_rig() const override { return true; }
    void configure(rig::RunOptions& options) const override
    {
        if (GetParam().close_hung)
            hang_the_close(options);
    }
};

TEST_P(QWithSoundGone, EndsCleanlyWithinAboutASecond)
{
    if (GetParam().server_ended) {
        the_rig().sound()->end();
        ASSERT_TRUE(run().running()) << "the piano ended with its sound server";
    }
    run().press(rig::piano::QUIT_KEY);
    // Waited for as long as any quit may take, to tell a late end from a
    // hung one.
    const rig::EndCheck end =
        rig::check_end(run(), 0, std::vector<std::string>{}, rig::promise::QUIT_WITH_SOUND_GONE + rig::END_LIMIT);
    EXPECT_EQ(end.faults, "") << "after Q";
    // Within about a second, the promise, judged by the program's own part:
    // from taking Q to its last act. The system's teardown of the process
    // after that is shown, not judged: a busy machine drew it out by up to
    // 740 ms.
    calls().update();
    const std::optional<preload::Call> q = calls().last("event");
    const std::optional<preload::Call> last_act = calls().last_act();
    ASSERT_TRUE(q && last_act) << "the log holds no Q taken, or no end of the program; log " << calls().file();
    const auto ms = [](rig::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const rig::Clock::duration quit = last_act->begin - q->end;
    std::cout << "[ time     ] " << end.result.describe() << " under "
              << rig::name_of(rig::sound_server_from_environment()) << ": Q taken to the program's last act "
              << ms(quit) << " ms (" << last_act->who << "), to its end seen " << ms(end.result.ended - q->end)
              << " ms\n";
    EXPECT_LE(quit, rig::promise::QUIT_WITH_SOUND_GONE)
        << "Q should end the piano within about a second; from taking Q to its " << last_act->who << " it took "
        << ms(quit) << " ms; log " << calls().file();
    if (GetParam().close_hung)
        expect_ended_inside_the_hung_close(calls());
}

INSTANTIATE_TEST_SUITE_P(Ways, QWithSoundGone, ::testing::ValuesIn(QUITS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a failed start

// A start-up that fails releases what it made on the same way out, its
// close bounded by the same deadline.
class CloseHangsAfterFailedStart : public PianoSession {
protected:
    bool spends_its_rig() const override { return true; }
    bool starts_ready() const override { return false; }
    void configure(rig::RunOptions& options) const override
    {
        options.preload = preload::logging_to(rig::artefacts_dir(options.name) / preload::LOG_FILE, "al_load_sample");
        hang_the_close(options);
    }
};

TEST_F(CloseHangsAfterFailedStart, EndsWithItsLineAndStatusOne)
{
    const rig::EndCheck end = rig::check_end(run(), 1, {"al_load_sample media/Piano.ff.C3.ogg failed"}, rig::RUN_LIMIT);
    EXPECT_EQ(end.faults, "") << "after a failed start";
    expect_ended_inside_the_hung_close(calls());
}

}  // namespace
}  // namespace e2e
