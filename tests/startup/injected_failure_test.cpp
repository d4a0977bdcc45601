// Every step of start-up made to fail in turn by allegro_fault, each case
// naming the call that fails and what the program holds at that moment. The
// program must write that step's one line, nothing else, release exactly what
// it holds (each object once, in the one release order), draw nothing and end
// with status 1. The normal quit is the case where nothing fails.
#include <gtest/gtest.h>

#include "runs.h"
#include "trace.h"

namespace startup {
namespace {

struct Fault {
    const char* name;
    const char* function;  // the function whose call fails
    long call;             // which of its calls, from 1
    const char* line;      // all the program writes to stderr
    Held held;             // what it holds then
};

constexpr Held CHAIN = {.display = true, .queue = true, .voice = true, .mixer = true};

constexpr Held bank(int samples, int instances)
{
    Held held = CHAIN;
    held.samples = samples;
    held.instances = instances;
    return held;
}

const Fault FAULTS[] = {
    {"al_init", "al_install_system", 1, "al_init failed\n", {}},
    {"keyboard", "al_install_keyboard", 1, "al_install_keyboard failed\n", {}},
    {"audio", "al_install_audio", 1, "al_install_audio failed\n", {}},
    {"acodec", "al_init_acodec_addon", 1, "al_init_acodec_addon failed\n", {}},
    {"font_addon", "al_init_font_addon", 1, "al_init_font_addon failed\n", {}},
    {"ttf_addon", "al_init_ttf_addon", 1, "al_init_ttf_addon failed\n", {}},
    {"display", "al_create_display", 1, "al_create_display failed\n", {}},
    {"event_queue", "al_create_event_queue", 1, "al_create_event_queue failed\n", {.display = true}},
    {"voice", "al_create_voice", 1, "al_create_voice failed\n", {.display = true, .queue = true}},
    {"mixer", "al_create_mixer", 1, "al_create_mixer failed\n",
     {.display = true, .queue = true, .voice = true}},
    {"mixer_attachment", "al_attach_mixer_to_voice", 1, "al_attach_mixer_to_voice failed\n", CHAIN},
    {"sample_0", "al_load_sample", 1, "al_load_sample media/Piano.ff.C3.ogg failed\n", bank(0, 0)},
    {"sample_3", "al_load_sample", 4, "al_load_sample media/Piano.ff.F3.ogg failed\n", bank(3, 30000)},
    {"sample_6", "al_load_sample", 7, "al_load_sample media/Piano.ff.B3.ogg failed\n", bank(6, 60000)},
    {"instance_0_0", "al_create_sample_instance", 1,
     "al_create_sample_instance media/Piano.ff.C3.ogg[0] failed\n", bank(1, 0)},
    {"instance_0_5000", "al_create_sample_instance", 5001,
     "al_create_sample_instance media/Piano.ff.C3.ogg[5000] failed\n", bank(1, 5000)},
    {"instance_6_9999", "al_create_sample_instance", 70000,
     "al_create_sample_instance media/Piano.ff.B3.ogg[9999] failed\n", bank(7, 69999)},
    // An instance whose attachment fails exists: it is released with its row.
    {"attachment_0_0", "al_attach_sample_instance_to_mixer", 1,
     "al_attach_sample_instance_to_mixer media/Piano.ff.C3.ogg[0] failed\n", bank(1, 1)},
    {"attachment_2_0", "al_attach_sample_instance_to_mixer", 20001,
     "al_attach_sample_instance_to_mixer media/Piano.ff.E3.ogg[0] failed\n", bank(3, 20001)},
    {"attachment_6_9999", "al_attach_sample_instance_to_mixer", 70000,
     "al_attach_sample_instance_to_mixer media/Piano.ff.B3.ogg[9999] failed\n", bank(7, 70000)},
    {"font", "al_load_ttf_font", 1, "al_load_ttf_font failed\n", bank(7, 70000)},
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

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
    const auto log = rig::artefacts_dir(name) / "calls.log";

    rig::RunOptions options(name);
    options.preload = fault_preload(log, fault.function, fault.call);
    options.wrapper = rig::Wrapper::strace;

    const Finished run = run_to_end(options);
    report_time(run.exit);

    ASSERT_TRUE(run.exit.exited) << run.report;
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.err, fault.line);
    EXPECT_TRUE(written_at_once(run));
    EXPECT_EQ(run.out, "");

    // Start-up in order up to the failing call, then the release and nothing
    // else: no frame, no uninstall, no second destroy.
    const CallLog calls = read_call_log(log);
    std::vector<std::string> expected = start_up_failing_at(fault.function, fault.call);
    const std::vector<std::string> release = release_of(fault.held);
    expected.insert(expected.end(), release.begin(), release.end());
    EXPECT_TRUE(same_trace(expected, calls.program)) << "log: " << log;
    EXPECT_EQ(calls.program_after_main, std::vector<std::string>{});

    // The library's own shutdown is left to the exit handler al_init set up,
    // and there is none when al_init failed.
    if (std::string(fault.function) == "al_install_system") {
        EXPECT_EQ(calls.exit_handlers, std::vector<std::string>{});
        EXPECT_FALSE(calls.shutdown_started);
    } else {
        EXPECT_EQ(calls.exit_handlers, std::vector<std::string>{"al_uninstall_system"});
        EXPECT_TRUE(calls.shutdown_started);
        EXPECT_TRUE(calls.shutdown_ended);
    }
    EXPECT_TRUE(calls.complete) << "the process did not reach its normal end";
    keep_log_only_on_failure(log);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, InjectedFailure, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NormalQuit, QReleasesEverythingInOrderAndEndsWithStatusZero)
{
    ASSERT_EQ(missing_data(), "") << "the build folder lacks data";
    const auto log = rig::artefacts_dir("startup-normal-quit") / "calls.log";

    rig::RunOptions options("startup-normal-quit");
    options.preload = fault_preload(log);

    const Finished run = quit_with_q(options, SHOW_LIMIT, RUN_LIMIT);
    report_time(run.exit, "Q");

    ASSERT_TRUE(run.exit.exited) << run.report;
    EXPECT_EQ(run.exit.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");

    const CallLog calls = read_call_log(log);
    std::vector<std::string> expected = full_start_up();
    expected.push_back("al_flip_display (repeated)");
    const std::vector<std::string> release = release_of(everything());
    expected.insert(expected.end(), release.begin(), release.end());
    EXPECT_TRUE(same_trace(expected, fold_frames(calls.program))) << "log: " << log;
    EXPECT_EQ(calls.program_after_main, std::vector<std::string>{});
    EXPECT_EQ(calls.exit_handlers, std::vector<std::string>{"al_uninstall_system"});
    EXPECT_TRUE(calls.shutdown_started);
    EXPECT_TRUE(calls.shutdown_ended);
    EXPECT_TRUE(calls.complete) << "the process did not reach its normal end";
    keep_log_only_on_failure(log);
}

}  // namespace
}  // namespace startup
