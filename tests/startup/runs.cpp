#include "runs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "piano.h"
#include "trace.h"

namespace startup {

namespace {

Finished finish(rig::PianoRun& piano, rig::milliseconds limit)
{
    Finished finished;
    finished.exit = piano.wait_end(limit);
    finished.out = piano.stdout_text();
    finished.err = piano.stderr_text();
    finished.err_writes = piano.stderr_writes();
    finished.report = piano.report();
    return finished;
}

}  // namespace

rig::Rig& servers()
{
    static rig::Rig rig;
    return rig;
}

Finished run_to_end(const rig::RunOptions& options, rig::milliseconds limit)
{
    rig::PianoRun piano(servers(), options);
    return finish(piano, limit);
}

::testing::AssertionResult written_at_once(const Finished& run)
{
    if (run.err_writes.size() == 1)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << run.err_writes.size() << " writes to stderr, not one:";
    for (const auto& write : run.err_writes)
        failure << "\n  " << write;
    return failure;
}

Finished quit_with_q(const rig::RunOptions& options, rig::milliseconds ready_limit, rig::milliseconds end_limit)
{
    rig::PianoRun piano(servers(), options);
    const std::string missing = piano.wait_ready(ready_limit);
    if (missing.empty()) {
        piano.quit();
    } else {
        ADD_FAILURE() << "not ready within " << ready_limit.count() << " ms: " << missing;
        piano.kill();
    }
    return finish(piano, end_limit);
}

std::filesystem::path scratch_working_dir(const std::filesystem::path& artefacts)
{
    const std::filesystem::path work = artefacts / "work";
    std::filesystem::create_directories(work / "media");
    for (int slot = 0; slot < NOTE_COUNT; ++slot)
        std::filesystem::create_symlink(rig::build_dir() / note_path(slot), work / note_path(slot));
    std::filesystem::create_symlink(rig::build_dir() / rig::piano::FONT_FILE, work / rig::piano::FONT_FILE);
    return work;
}

std::string missing_data()
{
    std::string missing;
    std::vector<std::string> wanted = {rig::piano::FONT_FILE};
    for (int slot = 0; slot < NOTE_COUNT; ++slot)
        wanted.push_back(note_path(slot));
    for (const auto& name : wanted) {
        const std::string file = (rig::build_dir() / name).string();
        if (!std::filesystem::is_regular_file(file))
            missing += " " + file;
    }
    return missing;
}

void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::remove(path);
    std::ofstream(path) << text;
}

void report_time(const rig::ExitResult& exit, const std::string& since)
{
    std::cout << "[ time     ] ended " << exit.elapsed.count() << " ms after " << since << "\n";
    ::testing::Test::RecordProperty("run_ms", static_cast<int>(exit.elapsed.count()));
}

}  // namespace startup
