// The normal quit and two failure paths under valgrind's memcheck: no invalid
// access and no leak. Leaks count when definitely lost (a block reachable
// only through a lost one is lost with it); those inside the GL, X and
// graphics driver libraries, and one false alarm in glibc, are suppressed in
// memcheck.supp, which says why.
// Slow by nature: its ctest entry has a time-out of its own.
#include <gtest/gtest.h>

#include <fstream>

#include "call_log.h"
#include "runs.h"
#include "trace.h"

namespace startup {
namespace {

struct MemcheckCase {
    const char* name;
    // The run's options beyond the plain run under memcheck.
    void (*spoil)(rig::RunOptions&);
    // Ended by Q once ready, rather than by a failed start.
    bool quit;
    int status;
    std::vector<std::string> error_lines;
};

const MemcheckCase CASES[] = {
    {"NormalQuit", [](rig::RunOptions&) {}, true, 0, {}},
    // The whole bank loaded, then released: the font is not there.
    {"NoFontFile",
     [](rig::RunOptions& options) {
         options.working_dir = scratch_working_dir(rig::artefacts_dir(options.name));
         std::filesystem::remove(options.working_dir / rig::piano::FONT_FILE);
     },
     false,
     1,
     {"al_load_ttf_font failed"}},
    // Two whole rows, then one instance that exists but is not attached.
    {"InstanceNotAttached",
     [](rig::RunOptions& options) {
         const FailingCall failing = failing_call("al_attach_sample_instance_to_mixer instance[2][0]");
         ASSERT_GT(failing.number, 0);
         options.preload = preload::logging_to(rig::artefacts_dir(options.name) / preload::LOG_FILE, failing.function,
                                               failing.number);
     },
     false,
     1,
     {"al_attach_sample_instance_to_mixer media/Piano.ff.E3.ogg[0] failed"}},
};

void PrintTo(const MemcheckCase& memcheck_case, std::ostream* out)
{
    *out << memcheck_case.name;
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

class Memcheck : public StartUpSession, public ::testing::WithParamInterface<MemcheckCase> {
protected:
    bool starts_ready() const override { return GetParam().quit; }
    // Nothing preloaded unless the case makes a call fail.
    void configure(rig::RunOptions& options) const override
    {
        options.wrapper = rig::Wrapper::valgrind;
        options.suppressions = MEMCHECK_SUPPRESSIONS;
        options.preload.reset();
        GetParam().spoil(options);
    }
};

TEST_P(Memcheck, NoInvalidAccessNorLeak)
{
    const MemcheckCase& c = GetParam();
    if (c.quit)
        run().quit();
    const rig::EndCheck end = rig::check_end(run(), c.status, c.error_lines, rig::MEMCHECK_LIMIT);
    report_time(end.result, c.quit ? "Q" : "launch");
    EXPECT_NE(end.result.status, rig::MEMCHECK_ERRORS) << error_summary(run().artefacts());
    EXPECT_EQ(end.faults, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Memcheck, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace startup
