#include "runs.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "trace.h"

namespace startup {

namespace {

Finished wait_for_end(rig::Program& program, rig::milliseconds limit)
{
    Finished finished;
    finished.exit = program.wait(limit);
    finished.out = program.stdout_text();
    finished.err = program.stderr_text();
    return finished;
}

}  // namespace

rig::Rig& servers()
{
    static rig::Rig rig;
    return rig;
}

rig::Environment piano_environment()
{
    rig::Environment environment = servers().program_environment();
    for (const char* name : {"LD_PRELOAD", "FAULT_LOG", "FAULT_FUNCTION", "FAULT_CALL"})
        environment.unset(name);
    return environment;
}

rig::Environment fault_environment(const std::filesystem::path& log, const std::string& function, long call)
{
    rig::Environment environment = piano_environment();
    environment.set("LD_PRELOAD", ALLEGRO_FAULT_LIBRARY).set("FAULT_LOG", log);
    if (!function.empty())
        environment.set("FAULT_FUNCTION", function).set("FAULT_CALL", std::to_string(call));
    return environment;
}

Finished run_to_end(const std::filesystem::path& artefacts, rig::Environment environment,
                    const std::filesystem::path& working_dir, rig::milliseconds limit)
{
    const auto stderr_file = std::filesystem::weakly_canonical(artefacts) / "stderr.txt";
    const auto writes_file = artefacts / "stderr-writes.txt";
    rig::LaunchOptions options;
    options.binary = STRACE;
    // Only the calls that write to the stderr file, from every thread.
    options.args = {"-f", "-qq", "--seccomp-bpf", "-e", "signal=none",
                    "-e", "trace=write,writev,pwrite64,pwritev,pwritev2",
                    "-P", stderr_file.string(), "-o", writes_file.string()};
    if (const auto preload = environment.get("LD_PRELOAD")) {
        options.args.insert(options.args.end(), {"-E", "LD_PRELOAD=" + *preload});
        environment.unset("LD_PRELOAD");
    }
    options.args.push_back(rig::piano_binary().string());
    options.environment = std::move(environment);
    options.working_dir = working_dir;
    options.output_dir = artefacts;
    Finished finished = run_to_end(options, limit);

    std::ifstream writes(writes_file);
    for (std::string line; std::getline(writes, line);) {
        // A call another thread interrupted shows twice: count its start.
        if (line.find(" resumed>") == std::string::npos)
            finished.err_writes.push_back(line);
    }
    return finished;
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

Finished run_to_end(const rig::LaunchOptions& options, rig::milliseconds limit)
{
    rig::Program program(options);
    return wait_for_end(program, limit);
}

Finished quit_with_q(const rig::LaunchOptions& options, rig::milliseconds show_limit,
                     rig::milliseconds end_limit)
{
    rig::Program program(options);
    rig::XClient x(servers().x()->display());
    const auto deadline = rig::Clock::now() + show_limit;
    auto left = [&] {
        return std::max(rig::milliseconds{0},
                        std::chrono::duration_cast<rig::milliseconds>(deadline - rig::Clock::now()));
    };
    bool shown = false;
    if (const auto window = x.find_window(program.pid(), left())) {
        // The title is white on black: any bright pixel means a frame is up.
        const auto has_text = [](const rig::Image& image) {
            return !image.empty() && !rig::bright_box(image, rig::whole(image)).empty();
        };
        shown = x.wait_for_image(*window, has_text, left()).second;
    }
    if (shown) {
        x.press(XK_q);
        x.release(XK_q);
    } else {
        ADD_FAILURE() << "no frame on screen within " << show_limit.count() << " ms";
        program.kill();
    }
    return wait_for_end(program, end_limit);
}

std::filesystem::path scratch_working_dir(const std::filesystem::path& artefacts)
{
    const std::filesystem::path work = artefacts / "work";
    std::filesystem::create_directories(work / "media");
    for (int slot = 0; slot < NOTE_COUNT; ++slot)
        std::filesystem::create_symlink(rig::build_dir() / note_path(slot), work / note_path(slot));
    std::filesystem::create_symlink(rig::build_dir() / "musicals.ttf", work / "musicals.ttf");
    return work;
}

std::string missing_data()
{
    std::string missing;
    std::vector<std::string> wanted = {"musicals.ttf"};
    for (int slot = 0; slot < NOTE_COUNT; ++slot)
        wanted.push_back(note_path(slot));
    for (const auto& name : wanted) {
        if (!std::filesystem::is_regular_file(rig::build_dir() / name))
            missing += " " + (rig::build_dir() / name).string();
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
