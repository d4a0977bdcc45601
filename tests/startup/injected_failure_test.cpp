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
    const char* line;  // all the program writes to stderr, one line
};

const Fault FAULTS[] = {
    {"al_init", "al_install_system", "al_init failed"},
    {"keyboard", "al_install_keyboard", "al_install_keyboard failed"},
    {"audio", "al_install_audio", "al_install_audio failed"},
    {"acodec", "al_init_acodec_addon", "al_init_acodec_addon failed"},
    {"font_addon", "al_init_font_addon", "al_init_font_addon failed"},
    {"ttf_addon", "al_init_ttf_addon", "al_init_ttf_addon failed"},
    {"display", "al_create_display", "al_create_display failed"},
    {"event_queue", "al_create_event_queue", "al_create_event_queue failed"},
    {"voice", "al_create_voice", "al_create_voice failed"},
    {"mixer", "al_create_mixer", "al_create_mixer failed"},
    {"mixer_attachment", "al_attach_mixer_to_voice", "al_attach_mixer_to_voice failed"},
    {"sample_0", "al_load_sample media/Piano.ff.C3.ogg", "al_load_sample media/Piano.ff.C3.ogg failed"},
    {"sample_3", "al_load_sample media/Piano.ff.F3.ogg", "al_load_sample media/Piano.ff.F3.ogg failed"},
    {"sample_6", "al_load_sample media/Piano.ff.B3.ogg", "al_load_sample media/Piano.ff.B3.ogg failed"},
    {"instance_0_0", "al_create_sample_instance sample[0] = instance[0][0]",
     "al_create_sample_instance media/Piano.ff.C3.ogg[0] failed"},
    {"instance_0_5000", "al_create_sample_instance sample[0] = instance[0][5000]",
     "al_create_sample_instance media/Piano.ff.C3.ogg[5000] failed"},
    {"instance_6_9999", "al_create_sample_instance sample[6] = instance[6][9999]",
     "al_create_sample_instance media/Piano.ff.B3.ogg[9999] failed"},
    // An instance whose attachment fails exists: it is released with its row.
    {"attachment_0_0", "al_attach_sample_instance_to_mixer instance[0][0]",
     "al_attach_sample_instance_to_mixer media/Piano.ff.C3.ogg[0] failed"},
    {"attachment_2_0", "al_attach_sample_instance_to_mixer instance[2][0]",
     "al_attach_sample_instance_to_mixer media/Piano.ff.E3.ogg[0] failed"},
    {"attachment_6_9999", "al_attach_sample_instance_to_mixer instance[6][9999]",
     "al_attach_sample_instance_to_mixer media/Piano.ff.B3.ogg[9999] failed"},
    {"font", "al_load_ttf_font", "al_load_ttf_font failed"},
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.name;
}

// A full start-up logs some 15 MB: the fixture keeps it only when a test
// fails.
class InjectedFailure : public StartUpSession, public ::testing::WithParamInterface<Fault> {
protected:
    bool starts_ready() const override { return false; }
    void configure(rig::RunOptions& options) const override
    {
        const FailingCall failing = failing_call(GetParam().call);
        ASSERT_GT(failing.number, 0) << "no call of the start-up begins with " << GetParam().call;
        options.preload =
            preload::logging_to(rig::artefacts_dir(options.name) / preload::LOG_FILE, failing.function, failing.number);
        options.wrapper = rig::Wrapper::strace;
    }
};

TEST_P(InjectedFailure, WritesItsLineReleasesWhatItHoldsAndEnds)
{
    const Fault& fault = GetParam();
    const rig::EndCheck end = rig::check_end(run(), 1, {fault.line}, rig::RUN_LIMIT);
    report_time(end.result);
    EXPECT_EQ(end.faults, "");
    EXPECT_TRUE(written_at_once(run()));

    // Start-up in order up to the failing call, then the release and nothing
    // else: no frame, no second destroy, the library's shutdown last.
    const RunTrace trace = read_run_trace(calls().file());
    std::vector<std::string> expected = failing_call(fault.call).trace;
    const std::vector<std::string> release = release_after(expected);
    expected.insert(expected.end(), release.begin(), release.end());
    EXPECT_TRUE(same_trace(expected, trace.program)) << "log: " << calls().file();
    EXPECT_TRUE(trace.complete) << "the process did not reach its normal end";
}

INSTANTIATE_TEST_SUITE_P(EveryStep, InjectedFailure, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

using NormalQuit = StartUpSession;

TEST_F(NormalQuit, QReleasesEverythingInOrderAndEndsWithStatusZero)
{
    run().quit();
    const rig::EndCheck end = rig::check_end(run(), 0);
    report_time(end.result, "Q");
    EXPECT_EQ(end.faults, "");

    const RunTrace trace = read_run_trace(calls().file());
    const std::vector<std::string> start_up = full_start_up();
    std::vector<std::string> expected = start_up;
    expected.push_back(LOOP);
    const std::vector<std::string> release = release_after(start_up);
    expected.insert(expected.end(), release.begin(), release.end());
    EXPECT_TRUE(same_trace(expected, fold_loop(trace.program))) << "log: " << calls().file();
    EXPECT_TRUE(trace.complete) << "the process did not reach its normal end";
}

}  // namespace
}  // namespace startup
