// The normal quit and two failure paths under valgrind's memcheck: no invalid
// access and no leak. Leaks count when definitely lost (a block reachable
// only through a lost one is lost with it); those inside the GL, X and
// graphics driver libraries, and one false alarm in glibc, are suppressed in
// memcheck.supp, which says why.
// Slow by nature: each case is a ctest entry of its own.
#include <gtest/gtest.h>

#include <fstream>

#include "call_log.h"
#include "runs.h"
#include "trace.h"

namespace startup {
namespace {

rig::RunOptions under_memcheck(const std::string& name)
{
    rig::RunOptions options(name);
    options.wrapper = rig::Wrapper::valgrind;
    options.suppressions = MEMCHECK_SUPPRESSIONS;
    return options;
}

// The "ERROR SUMMARY" line of the memcheck log, for the failure message.
std::string error_summary(const std::filesystem::path& artefacts)
{
    std::ifstream in(artefacts / "memcheck.log");
    std::string line, summary = "no ERROR SUMMARY in " + (artefacts / "memcheck.log").string();
    while (std::getline(in, line)) {
        if (line.find("ERROR SUMMARY") != std::string::npos)
            summary = line + "\n(see " + (artefacts / "memcheck.log").string() + ")";
    }
    return summary;
}

void expect_clean_end(const Finished& run, const std::filesystem::path& artefacts, int status, const std::string& line)
{
    ASSERT_TRUE(run.exit.exited) << run.report;
    EXPECT_NE(run.exit.status, rig::MEMCHECK_ERRORS) << error_summary(artefacts);
    EXPECT_EQ(run.exit.status, status);
    EXPECT_EQ(run.err, line);
    EXPECT_EQ(run.out, "");
}

TEST(Memcheck, NormalQuit)
{
    ASSERT_EQ(missing_data(), "") << "the build folder lacks data";
    const auto artefacts = rig::artefacts_dir("startup-memcheck-normal-quit");
    const Finished run =
        quit_with_q(under_memcheck("startup-memcheck-normal-quit"), rig::MEMCHECK_LIMIT, rig::MEMCHECK_LIMIT);
    report_time(run.exit, "Q");
    expect_clean_end(run, artefacts, 0, "");
}

// The whole bank loaded, then released: the font is not there.
TEST(Memcheck, NoFontFile)
{
    ASSERT_EQ(missing_data(), "") << "the build folder lacks data";
    const auto artefacts = rig::artefacts_dir("startup-memcheck-no-font-file");
    rig::RunOptions options = under_memcheck("startup-memcheck-no-font-file");
    options.working_dir = scratch_working_dir(artefacts);
    std::filesystem::remove(options.working_dir / rig::piano::FONT_FILE);
    const Finished run = run_to_end(options, rig::MEMCHECK_LIMIT);
    report_time(run.exit);
    expect_clean_end(run, artefacts, 1, "al_load_ttf_font failed\n");
}

// Two whole rows, then one instance that exists but is not attached.
TEST(Memcheck, InstanceNotAttached)
{
    ASSERT_EQ(missing_data(), "") << "the build folder lacks data";
    const auto artefacts = rig::artefacts_dir("startup-memcheck-instance-not-attached");
    const FailingCall failing = failing_call("al_attach_sample_instance_to_mixer instance[2][0]");
    ASSERT_GT(failing.number, 0);
    rig::RunOptions options = under_memcheck("startup-memcheck-instance-not-attached");
    options.preload = preload::logging_to(artefacts / preload::LOG_FILE, failing.function, failing.number);
    const Finished run = run_to_end(options, rig::MEMCHECK_LIMIT);
    report_time(run.exit);
    expect_clean_end(run, artefacts, 1, "al_attach_sample_instance_to_mixer media/Piano.ff.E3.ogg[0] failed\n");
}

}  // namespace
}  // namespace startup
