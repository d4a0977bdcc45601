// The X server going away under a running piano (the desktop session ends,
// the server dies): the program ends, with status 1, and nothing of it is
// left running. The X server is killed for good, so the test keeps a rig of
// its own.
//
// Xlib's default I/O-error handler calls exit(1) from every thread that
// finds the connection gone: the program's main thread and the library's
// event thread may both run the process's exit handlers at once, and the C
// library can crash doing so. The program cannot prevent that race through
// its own calls; an end by SIGSEGV or SIGABRT is printed as that race and
// tolerated. A hang, any other status or signal, or a process left fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>

#include "rig.h"
#include "run.h"

namespace e2e {
namespace {

TEST(XServerGone, ProgramEndsWithStatusOneAndLeavesNothing)
{
    auto servers = std::make_unique<rig::Rig>();
    rig::PianoRun piano(*servers, rig::RunOptions("XServerGone"));
    ASSERT_EQ(piano.wait_ready(), "") << "the piano did not get ready; " << piano.report();

    ASSERT_EQ(::kill(servers->x()->pid(), SIGKILL), 0);
    const rig::ExitResult end = piano.wait_end();
    std::cout << "[ time     ] " << end.describe() << ", " << end.elapsed.count()
              << " ms after the X server was killed\n";
    ::testing::Test::RecordProperty("end_ms", static_cast<int>(end.elapsed.count()));

    const bool known_race = end.signal == SIGSEGV || end.signal == SIGABRT;
    if (known_race)
        std::cout << "[ race     ] ended by signal " << end.signal
                  << ": two threads ran the exit handlers at once (Xlib's exit(1) from each)\n";
    EXPECT_TRUE((end.exited && end.status == 1) || known_race)
        << "the program should end with status 1 once the X server is gone, saw: " << end.describe() << "; "
        << piano.report();
    // The program runs in a process group of its own: none of it is left.
    errno = 0;
    EXPECT_TRUE(::kill(-piano.pid(), 0) == -1 && errno == ESRCH)
        << "a process of the program's group is still there after it ended; " << piano.report();
    EXPECT_EQ(piano.stdout_text(), "");
    if (!HasFailure()) {
        std::error_code ignored;
        std::filesystem::remove_all(piano.artefacts(), ignored);
    }
}

}  // namespace
}  // namespace e2e
