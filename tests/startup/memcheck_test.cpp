// The normal quit and two failure paths under valgrind's memcheck: no invalid
// access and no leak. Leaks count when definitely lost (a block reachable
// only through a lost one is lost with it); the few that Mesa and glibc make
// themselves are suppressed in memcheck.supp, which says why for each.
// Slow by nature: each case is a ctest entry of its own.
#include <gtest/gtest.h>

#include <fstream>

#include "runs.h"
#include "trace.h"

namespace startup {
namespace {

// valgrind runs the piano some ten times slower; still a hang guard.
constexpr rig::milliseconds MEMCHECK_LIMIT{300000};
constexpr int ERRORS_FOUND = 99;

rig::LaunchOptions under_memcheck(const std::filesystem::path& artefacts, rig::Environment environment,
                                  const std::filesystem::path& working_dir = rig::build_dir())
{
    rig::LaunchOptions options;
    options.binary = VALGRIND;
    options.args = {"--tool=memcheck",
                    "--leak-check=full",
                    "--errors-for-leak-kinds=definite",
                    "--error-exitcode=" + std::to_string(ERRORS_FOUND),
                    "--num-callers=40",
                    // Mesa's driver is unloaded before the leak report: keep its names.
                    "--keep-debuginfo=yes",
                    "--suppressions=" MEMCHECK_SUPPRESSIONS,
                    "--gen-suppressions=all",
                    "--log-file=" + (artefacts / "memcheck.log").string(),
                    rig::piano_binary().string()};
    options.environment = std::move(environment);
    options.working_dir = working_dir;
    options.output_dir = artefacts;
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

void expect_clean_end(const Finished& run, const std::filesystem::path& artefacts, int status,
                      const std::string& line)
{
    ASSERT_TRUE(run.exit.exited) << run.exit.describe() << "\nstderr:\n" << run.err;
    EXPECT_NE(run.exit.status, ERRORS_FOUND) << error_summary(artefacts);
    EXPECT_EQ(run.exit.status, status);
    EXPECT_EQ(run.err, line);
    EXPECT_EQ(run.out, "");
}

TEST(Memcheck, NormalQuit)
{
    ASSERT_EQ(missing_data(), "") << "the build folder lacks data";
    const auto artefacts = rig::artifacts_dir("startup-memcheck-normal-quit");
    const Finished run = quit_with_q(under_memcheck(artefacts, piano_environment()), MEMCHECK_LIMIT,
                                     MEMCHECK_LIMIT);
    report_time(run.exit, "Q");
    expect_clean_end(run, artefacts, 0, "");
}

// The whole bank loaded, then released: the font is not there.
TEST(Memcheck, NoFontFile)
{
    ASSERT_EQ(missing_data(), "") << "the build folder lacks data";
    const auto artefacts = rig::artifacts_dir("startup-memcheck-no-font-file");
    const auto work = scratch_working_dir(artefacts);
    std::filesystem::remove(work / "musicals.ttf");
    const Finished run = run_to_end(under_memcheck(artefacts, piano_environment(), work), MEMCHECK_LIMIT);
    report_time(run.exit);
    expect_clean_end(run, artefacts, 1, "al_load_ttf_font failed\n");
}

// Two whole rows, then one instance that exists but is not attached.
TEST(Memcheck, InstanceNotAttached)
{
    ASSERT_EQ(missing_data(), "") << "the build folder lacks data";
    const auto artefacts = rig::artifacts_dir("startup-memcheck-instance-not-attached");
    const auto environment =
        fault_environment(artefacts / "calls.log", "al_attach_sample_instance_to_mixer", 20001);
    const Finished run = run_to_end(under_memcheck(artefacts, environment), MEMCHECK_LIMIT);
    report_time(run.exit);
    expect_clean_end(run, artefacts, 1,
                     "al_attach_sample_instance_to_mixer media/Piano.ff.E3.ogg[0] failed\n");
}

}  // namespace
}  // namespace startup
