// The X server going away under a running piano (the desktop session ends,
// the server dies): the program ends with status 1 and one line on stderr
// naming the lost display, and nothing of it is left running. The X server
// is killed for good, so each run keeps a rig of its own.
//
// Every thread of the program that uses the connection finds it gone: the
// library's event thread at once, the main thread at its next frame. The end
// must not depend on which one is first, nor on both meeting it at once: run
// from two threads, the process's exit handlers crashed, or waited for each
// other for good. A hang, a crash, any other status, another line or a
// process left fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "call_log.h"
#include "rig.h"
#include "run.h"

namespace e2e {
namespace {

struct GoneCase {
    const char* name;
    // Exit handlers made this slow from outside, should the program run
    // them (0: the program as it is): the thread that found the connection
    // gone first then lingers in its end, and the other surely finds it
    // gone too meanwhile.
    long exit_delay_ms;
};

const GoneCase CASES[] = {
    {"Quiet", 0},
    // Had the program run its exit handlers, both threads would meet the
    // loss: the end then crashed or hung, which this case fails on. Whether
    // they ran is printed.
    {"SlowExitHandlers", 1000},
};

void PrintTo(const GoneCase& gone_case, std::ostream* out)
{
    *out << gone_case.name;
}

class XServerGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(XServerGone, ProgramEndsWithStatusOneAndLeavesNothing)
{
    const GoneCase& c = GetParam();
    auto servers = std::make_unique<rig::Rig>();
    rig::RunOptions options(std::string("XServerGone.") + c.name);
    const std::filesystem::path call_log = rig::artefacts_dir(options.name) / preload::LOG_FILE;
    if (c.exit_delay_ms > 0) {
        options.preload = preload::logging_to(call_log);
        options.preload->environment[preload::EXIT_DELAY_VARIABLE] = std::to_string(c.exit_delay_ms);
    }
    rig::PianoRun piano(*servers, options);
    ASSERT_EQ(piano.wait_ready(), "") << "the piano did not get ready; " << piano.report();
    const std::string display = servers->x()->display();

    ASSERT_EQ(::kill(servers->x()->pid(), SIGKILL), 0);
    const rig::EndCheck end = rig::check_end(piano, 1, {"lost the connection to X server " + display});
    std::cout << "[ time     ] " << end.result.describe() << ", " << end.result.elapsed.count()
              << " ms after the X server was killed\n";
    ::testing::Test::RecordProperty("end_ms", static_cast<int>(end.result.elapsed.count()));
    if (c.exit_delay_ms > 0) {
        preload::CallLog log(call_log);
        log.update();
        std::cout << "[ exit     ] the exit handlers " << (log.count("exit-delay") ? "ran" : "did not run") << "\n";
    }

    EXPECT_EQ(end.faults, "") << "once the X server is gone; " << piano.report();
    if (!HasFailure()) {
        std::error_code ignored;
        std::filesystem::remove_all(piano.artefacts(), ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, XServerGone, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
