// Every step of start-up made to fail in turn by piano_preload, each case
// naming the call that fails. The program must write that step's one line,
// nothing else, release exactly what the calls before it created (each object
// once, in the one release order), shut the library down as its last call,
// draw nothing and end with status 1. The normal quit is the case where
// nothing fails.
#include <gtest/gtest.h>

#include "call_log.h"
#include "runs.h"
#include "trace.h"

namespace startup {
namespace {

struct Fault {
    const char* name;
    const char* call;  // how the failing call's line in the full start-up begins
    const char* line;  // all the program writes to stderr
};

const Fault FAULTS[] = {
    {"al_init", "al_install_system", "al_init failed\n"},
    {"keyboard", "al_install_keyboard", "al_install_keyboard failed\n"},
    {"audio", "al_install_audio", "al_install_audio failed\n"},
    {"acodec", "al_init_acodec_addon", "al_init_acodec_addon failed\n"},
    {"font_addon", "al_init_font_addon", "al_init_font_addon failed\n"},
    {"ttf_addon", "al_init_ttf_addon", "al_init_ttf_addon failed\n"},
    {"display", "al_create_display", "al_create_display failed\n"},
    {"event_queue", "al_create_event_queue", "al_create_event_queue failed\n"},
    {"voice", "al_create_voice", "al_create_voice failed\n"},
    {"mixer", "al_create_mixer", "al_create_mixer failed\n"},
    {"mixer_attachment", "al_attach_mixer_to_voice", "al_attach_mixer_to_voice failed\n"},
    {"sample_0", "al_load_sample media/Piano.ff.C3.ogg", "al_load_sample media/Piano.ff.C3.ogg failed\n"},
    {"sample_3", "al_load_sample media/Piano.ff.F3.ogg", "al_load_sample media/Piano.ff.F3.ogg failed\n"},
    {"sample_6", "al_load_sample media/Piano.ff.B3.ogg", "al_load_sample media/Piano.ff.B3.ogg failed\n"},
    {"instance_0_0", "al_create_sample_instance sample[0] = instance[0][0]",
     "al_create_sample_instance media/Piano.ff.C3.ogg[0] failed\n"},
    {"instance_0_5000", "al_create_sample_instance sample[0] = instance[0][5000]",
     "al_create_sample_instance media/Piano.ff.C3.ogg[5000] failed\n"},
    {"instance_6_9999", "al_create_sample_instance sample[6] = instance[6][9999]",
     "al_create_sample_instance media/Piano.ff.B3.ogg[9999] failed\n"},
    // An instance whose attachment fails exists: it is released with its row.
    {"attachment_0_0", "al_attach_sample_instance_to_mixer instance[0][0]",
     "al_attach_sample_instance_to_mixer media/Piano.ff.C3.ogg[0] failed\n"},
    {"attachment_2_0", "al_attach_sample_instance_to_mixer instance[2][0]",
     "al_attach_sample_instance_to_mixer media/Piano.ff.E3.ogg[0] failed\n"},
    {"attachment_6_9999", "al_attach_sample_instance_to_mixer instance[6][9999]",
     "al_attach_sample_instance_to_mixer media/Piano.ff.B3.ogg[9999] failed\n"},
    {"font", "al_load_ttf_font", "al_load_ttf_font failed\n"},
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.name;
}

// A full start-up logs some 15 MB: worth keeping only to explain a failure.
void keep_log_only_on_failure(const std::filesystem::path& log)
{
    if (!::testing::Test::HasFailure())
        std::filesystem::remove(log);
}

class InjectedFailure : public ::testing::TestWithParam<Fault> {};

TEST_P(InjectedFailure, WritesItsLineReleasesWhatItHoldsAndEnds)
{
    const Fault& fault = GetParam();
    ASSERT_EQ(missing_data(), "") << "the build folder lacks data";
    const std::string name = std::string("startup-injected-") + fault.name;
    const auto log = rig::artefacts_dir(name) / preload::LOG_FILE;
    const FailingCall failing = failing_call(fault.call);
    ASSERT_GT(failing.number, 0);

    rig::RunOptions options(name);
    options.preload = preload::logging_to(log, failing.function, failing.number);
    options.wrapper = rig::Wrapper::strace;

    const Finished run = run_to_end(options);
    report_time(run.exit);

    ASSERT_TRUE(run.exit.exited) << run.report;
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.err, fault.line);
    EXPECT_TRUE(written_at_once(run));
    EXPECT_EQ(run.out, "");

    // Start-up in order up to the failing call, then the release and nothing
    // else: no frame, no second destroy, the library's shutdown last.
    const RunTrace calls = read_run_trace(log);
    std::vector<std::string> expected = failing.trace;
    const std::vector<std::string> release = release_after(failing.trace);
    expected.insert(expected.end(), release.begin(), release.end());
    EXPECT_TRUE(same_trace(expected, calls.program)) << "log: " << log;
    // Nothing is left to the process's exit handlers.
    EXPECT_EQ(calls.exit_handlers, std::vector<std::string>{});
    EXPECT_FALSE(calls.shutdown_started);
    EXPECT_EQ(calls.program_after_main, std::vector<std::string>{});
    EXPECT_TRUE(calls.complete) << "the process did not reach its normal end";
    keep_log_only_on_failure(log);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, InjectedFailure, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NormalQuit, QReleasesEverythingInOrderAndEndsWithStatusZero)
{
    ASSERT_EQ(missing_data(), "") << "the build folder lacks data";
    const auto log = rig::artefacts_dir("startup-normal-quit") / preload::LOG_FILE;

    rig::RunOptions options("startup-normal-quit");
    options.preload = preload::logging_to(log);

    const Finished run = quit_with_q(options, rig::READY_LIMIT, rig::END_LIMIT);
    report_time(run.exit, "Q");

    ASSERT_TRUE(run.exit.exited) << run.report;
    EXPECT_EQ(run.exit.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");

    const RunTrace calls = read_run_trace(log);
    const std::vector<std::string> start_up = full_start_up();
    std::vector<std::string> expected = start_up;
    expected.push_back(LOOP);
    const std::vector<std::string> release = release_after(start_up);
    expected.insert(expected.end(), release.begin(), release.end());
    EXPECT_TRUE(same_trace(expected, fold_loop(calls.program))) << "log: " << log;
    EXPECT_EQ(calls.exit_handlers, std::vector<std::string>{});
    EXPECT_FALSE(calls.shutdown_started);
    EXPECT_EQ(calls.program_after_main, std::vector<std::string>{});
    EXPECT_TRUE(calls.complete) << "the process did not reach its normal end";
    keep_log_only_on_failure(log);
}

}  // namespace
}  // namespace startup
