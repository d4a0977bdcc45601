/*
 * Checks that the build folder holds its data before a run, lays out a folder of links to that
 * data for a test to spoil, and judges what a run wrote to stderr. The check and the scratch
 * folder both take their names from note_path and FONT_FILE, so they cover the same files.
 */
#include "runs.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "piano.h"
#include "trace.h"

namespace startup {

namespace {

// The lines of text, sorted: the audio libraries' lines compared whatever
// order they come in, which is theirs.
std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

void StartUpSession::SetUp()
{
    // A failed ASSERT returns from this function at once, so the base SetUp is not reached when
    // data is missing.
    ASSERT_EQ(missing_data(), "") << "the build folder lacks data";
    PianoSession::SetUp();
}

::testing::AssertionResult written_at_once(const rig::PianoRun& run)
{
    const std::vector<std::string> writes = run.stderr_writes();
    if (writes.size() == 1)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << writes.size() << " writes to stderr, not one:";
    for (const auto& write : writes)
        failure << "\n  " << write;
    return failure;
}

rig::StderrCheck after_audio_libraries(const std::string& theirs, const std::string& line)
{
    // Both strings are captured by value, because the check is called after this function has
    // returned.
    return [theirs, own = line + "\n"](const std::string& err) {
        const std::string before = err.ends_with(own) ? err.substr(0, err.size() - own.size()) : err;
        // The program's line must stand alone: with own "al_install_audio failed\n", the text "x
        // al_install_audio failed\n" has the right ending but leaves "x " before it, without a
        // newline, and is refused.
        if (err.ends_with(own) && (before.empty() || before.ends_with('\n')) &&
            sorted_lines(before) == sorted_lines(theirs))
            return std::string();
        return "the audio libraries' lines, in any order, as the probe got them: \"" + theirs +
               "\", then the program's: \"" + own + "\"";
    };
}

std::filesystem::path scratch_working_dir(const std::filesystem::path& artefacts)
{
    const std::filesystem::path work = artefacts / "work";
    std::filesystem::create_directories(work / "media");
    // create_symlink throws if the link already exists, so artefacts must not hold a filled work
    // folder from before.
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
    // The old entry goes first because path may be a link: opening it for writing would follow the
    // link and overwrite the build folder's own file.
    std::filesystem::remove(path);
    std::ofstream(path) << text;
}

void report_time(const rig::ExitResult& exit, const std::string& since)
{
    std::cout << "[ time     ] ended " << exit.elapsed.count() << " ms after " << since << "\n";
}

}  // namespace startup
