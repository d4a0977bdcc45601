// The X server going away under a running piano (the desktop session ends,
// the server dies): the program ends with status 1 and one line on stderr
// naming the lost display, and nothing of it is left running. The X server
// is killed for good, so each run has a rig of its own.
//
// Every thread of the program that uses the connection finds it gone: the
// library's event thread at once, the main thread at its next frame. The end
// must not depend on which one is first, nor on both meeting it at once: run
// from two threads, the process's exit handlers crashed, or waited for each
// other for good. So the program ends the process itself, its exit handlers
// unrun. A hang, a crash, any other status, another line or a process left
// fails, and so does an exit handler planted from outside that runs.
#include <signal.h>

#include <iostream>

#include "session.h"

namespace e2e {
namespace {

struct GoneCase {
    const char* name;
    // Exit handlers made this slow from outside (0: the program as it is,
    // nothing preloaded): were they run, the thread that found the
    // connection gone first would linger in its end, and the other surely
    // find it gone too meanwhile.
    long exit_delay_ms;
};

const GoneCase CASES[] = {
    {"NothingPreloaded", 0},
    {"SlowExitHandlersUnrun", 1000},
};

void PrintTo(const GoneCase& gone_case, std::ostream* out)
{
    *out << gone_case.name;
}

class XServerGone : public PianoSession, public ::testing::WithParamInterface<GoneCase> {
protected:
    bool spends_its_rig() const override { return true; }
    void configure(rig::RunOptions& options) const override
    {
        if (GetParam().exit_delay_ms > 0)
            options.preload->environment[preload::EXIT_DELAY_VARIABLE] = std::to_string(GetParam().exit_delay_ms);
        else
            options.preload.reset();
    }
};

TEST_P(XServerGone, ProgramEndsWithStatusOneAndLeavesNothing)
{
    const std::string display = the_rig().display();
    ASSERT_EQ(::kill(the_rig().x()->pid(), SIGKILL), 0);
    const rig::EndCheck end = rig::check_end(run(), 1, {"lost the connection to X server " + display});
    std::cout << "[ time     ] " << end.result.describe() << ", " << end.result.elapsed.count()
              << " ms after the X server was killed\n";
    EXPECT_EQ(end.faults, "") << "once the X server is gone";
    if (GetParam().exit_delay_ms > 0) {
        calls().update();
        EXPECT_EQ(calls().count("exit-delay"), 0u)
            << "the exit handlers ran, where both of the program's threads meet the lost connection; log "
            << calls().file();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, XServerGone, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
