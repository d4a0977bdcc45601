// One run of the piano on a rig.
#include "run.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "piano.h"
#include "wine.h"

namespace rig {

namespace {

// Arguments for strace itself; the constructor appends the piano's binary and arguments after
// them. Each line of the log is meant to be one write to stderr, which is what stderr_writes()
// relies on: signals are switched off and -qq drops strace's own notes on attaching and exiting.
std::vector<std::string> strace_args(const std::filesystem::path& artefacts)
{
    // Only the calls that write to the stderr file, from every thread. The
    // file is named as the kernel sees it, links resolved.
    const auto stderr_file = std::filesystem::weakly_canonical(artefacts) / "stderr.txt";
    // Without -f only the first thread would be traced. The seccomp filter needs -f too, and lets
    // calls outside the trace set run without stopping the piano.
    return {"-f",
            "-qq",
            "--seccomp-bpf",
            "-e",
            "signal=none",
            "-e",
            "trace=write,writev,pwrite64,pwritev,pwritev2",
            "-P",
            stderr_file.string(),
            "-o",
            (artefacts / "stderr-writes.txt").string()};
}

// Arguments for valgrind itself. Leaks that are merely possible or still reachable do not count as
// errors, so the exit status becomes MEMCHECK_ERRORS just for definite leaks and invalid memory
// use.
std::vector<std::string> valgrind_args(const std::filesystem::path& artefacts,
                                       const std::filesystem::path& suppressions)
{
    std::vector<std::string> args = {"--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=definite",
                                     "--error-exitcode=" + std::to_string(MEMCHECK_ERRORS), "--num-callers=40",
                                     // Mesa's driver is unloaded before the leak report: keep its names.
                                     "--keep-debuginfo=yes", "--gen-suppressions=all",
                                     "--log-file=" + (artefacts / "memcheck.log").string()};
    // An empty path means no suppressions file: passing the option without a name would make
    // valgrind fail on opening it.
    if (!suppressions.empty())
        args.push_back("--suppressions=" + suppressions.string());
    return args;
}

}  // namespace

// The order matters: keys go down before the launch, the environment is complete before the
// wrapper is chosen, and the wrapper's arguments come before the piano's. The rig is kept by
// reference and must outlive the run.
PianoRun::PianoRun(const Rig& rig, RunOptions options)
    : artefacts_(artefacts_dir(options.name)), wrapper_(options.wrapper), rig_(rig)
{
    x_ = std::make_unique<XClient>(rig.display());
    if (!options.keys_held_at_start.empty())
        x_->press_together(options.keys_held_at_start);

    LaunchOptions launch;
    launch.environment = rig.program_environment();
    // An empty string still sets the variable; nullopt takes it away.
    for (const auto& [name, value] : options.environment) {
        if (value)
            launch.environment.set(name, *value);
        else
            launch.environment.unset(name);
    }
    std::vector<std::string> wrapper_args;
    // Applied after the caller's changes, so where both name a variable the preload's value wins.
    if (options.preload) {
        for (const auto& [name, value] : options.preload->environment)
            launch.environment.set(name, value);
        // strace would preload it into itself: it hands it on to the piano only.
        if (wrapper_ == Wrapper::strace)
            wrapper_args = {"-E", "LD_PRELOAD=" + options.preload->library.string()};
        else
            launch.environment.set("LD_PRELOAD", options.preload->library.string());
    }
    switch (wrapper_) {
        case Wrapper::none:
            launch.binary = options.binary;
            break;
        case Wrapper::strace:
            launch.binary = RIG_STRACE;
            launch.args = strace_args(artefacts_);
            break;
        case Wrapper::valgrind:
            launch.binary = RIG_VALGRIND;
            launch.args = valgrind_args(artefacts_, options.suppressions);
            break;
    }
    // The command line becomes wrapper, its own options, the piano's binary, then the piano's
    // arguments: strace stops reading options at the first word that is not one, so -E has to come
    // before the binary.
    if (wrapper_ != Wrapper::none) {
        launch.args.insert(launch.args.end(), wrapper_args.begin(), wrapper_args.end());
        launch.args.push_back(options.binary.string());
    }
    launch.args.insert(launch.args.end(), options.args.begin(), options.args.end());
    launch.working_dir = options.working_dir;
    launch.output_dir = artefacts_;
    if (runs_under_wine(launch.binary)) {
        // Neither sees into a Windows program.
        if (options.preload || wrapper_ != Wrapper::none)
            throw std::runtime_error("a Windows piano runs with no preload and no wrapper");
        under_wine_ = true;
        launch_under_wine(launch);
    }
    // Qualified because the local variable launch hides the function of that name.
    program_ = rig::launch(std::move(launch));
}

// The recorder stops while the piano still runs, so the recording is closed before the sound's
// source goes. The keys are let go last, when the piano can no longer react to them.
PianoRun::~PianoRun()
{
    if (recorder_)
        recorder_->stop();  // also writes the .wav beside the raw file
    kill();
    // Also lets go of any key still held, so that the next run starts clean.
    x_.reset();
}

std::optional<unsigned long> PianoRun::window_pid()
{
    return x_->named_pid(window_);
}

// All steps share one deadline: with a limit of 5000 ms, a window found after 1200 ms leaves 3800
// ms for mapping, focus and title together. Each probe is given 0 ms so that the polling loop
// around it gets to look at running() between tries.
std::string PianoRun::wait_ready(milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    // Each step also ends when the piano does: nothing will change then.
    const auto ended = [this](const char* step) {
        return std::string(step) + ": the piano ended first, " + wait_end(milliseconds{0}).describe();
    };
    std::optional<WindowId> found;
    poll_until(
        [&] {
            found = x_->find_window(pid(), milliseconds{0});
            return found || !running();
        },
        left_until(deadline));
    if (!found)
        return running() ? "no window within " + std::to_string(limit.count()) + " ms" : ended("no window");
    // Set from here on even if a later step fails, so a failed run can still be captured and
    // closed.
    window_ = *found;
    // The poll also succeeds when the piano ends, hence the second look at running(). Within the
    // branch, a piano still running means that the time ran out.
    if (!poll_until([&] { return x_->wait_viewable(window_, milliseconds{0}) || !running(); }, left_until(deadline)) ||
        !running())
        return running() ? "the window was never mapped" : ended("window not mapped");
    if (!poll_until([&] { return x_->focus(window_, milliseconds{0}) || !running(); }, left_until(deadline)) ||
        !running())
        return running() ? "the window never took the keyboard focus" : ended("no keyboard focus");
    // The title is drawn once the piano is through its start-up and listens
    // to the keyboard: keys pressed before that are not heard.
    const auto [image, drawn] =
        capture_until([](const Image& i) { return !bright_box(i, piano::title_band()).empty(); }, left_until(deadline));
    // The picture and the box of lit pixels tell a blank window from one that is partly drawn.
    if (!drawn) {
        keep(image, "not-ready");
        return running() ? "no title drawn within " + std::to_string(limit.count()) +
                               " ms, lit: " + bright_box(image, whole(image)).describe()
                         : ended("no title");
    }
    return "";
}

KeyTimes PianoRun::press(unsigned long keysym)
{
    return x_->press(keysym);
}
KeyTimes PianoRun::release(unsigned long keysym)
{
    return x_->release(keysym);
}
KeyTimes PianoRun::press_together(const std::vector<unsigned long>& keysyms)
{
    return x_->press_together(keysyms);
}
KeyTimes PianoRun::release_together(const std::vector<unsigned long>& keysyms)
{
    return x_->release_together(keysyms);
}
KeyTimes PianoRun::release_all()
{
    return x_->release_all();
}

// The time is taken from the press, before the release is sent, so a measurement from it does not
// include the release.
Clock::time_point PianoRun::quit()
{
    const auto down = x_->press(piano::QUIT_KEY).handled;
    x_->release(piano::QUIT_KEY);
    return down;
}

void PianoRun::close()
{
    x_->send_close(window_);
}

Image PianoRun::capture()
{
    return window_ ? x_->capture(window_) : Image{};
}

// The wait also stops when the piano ends, so its success does not prove that done() held. done()
// is asked again about the very image returned; it therefore sees that image more than once and
// should give the same answer each time.
std::pair<Image, bool> PianoRun::capture_until(const std::function<bool(const Image&)>& done, milliseconds limit)
{
    auto [image, ok] = x_->wait_for_image(
        window_, [&](const Image& i) { return done(i) || !running(); }, limit);
    const bool done_now = ok && done(image);
    return {std::move(image), done_now};
}

// The path is returned even when the image is empty and no file was written.
std::filesystem::path PianoRun::keep(const Image& image, const std::string& name) const
{
    const auto path = artefacts_ / (name + ".png");
    if (!image.empty())
        image.save_png(path);
    return path;
}

// The first call creates the recorder and waits for data; later calls return the same one, so a
// run has one recording.
Recorder& PianoRun::record()
{
    if (!recorder_) {
        recorder_ = std::make_unique<Recorder>(*rig_.sound(), artefacts_ / "sound.raw");
        if (!recorder_->wait_started(RECORDING_LIMIT))
            throw std::runtime_error("the recorder got no sound data from the sink");
    }
    return *recorder_;
}

bool PianoRun::running()
{
    return program_->running();
}

pid_t PianoRun::pid() const
{
    return program_->pid();
}

ExitResult PianoRun::wait_end(milliseconds limit)
{
    return program_->wait(limit);
}

void PianoRun::kill()
{
    program_->kill();
}

std::string PianoRun::stdout_text() const
{
    return program_->stdout_text();
}

std::string PianoRun::stderr_text() const
{
    return program_->stderr_text();
}

// A missing log gives an empty list, the same as a run that wrote nothing.
std::vector<std::string> PianoRun::stderr_writes() const
{
    std::vector<std::string> writes;
    std::ifstream in(artefacts_ / "stderr-writes.txt");
    for (std::string line; std::getline(in, line);) {
        // A call another thread interrupted shows twice: count its start.
        if (line.find(" resumed>") == std::string::npos)
            writes.push_back(line);
    }
    return writes;
}

// Meant for a run in any state: a running piano is captured, not stopped.
std::string PianoRun::report()
{
    std::ostringstream out;
    if (running()) {
        keep(capture(), "screen-at-end");
        out << "the piano was still running";
    } else {
        out << "the piano ended: " << wait_end(milliseconds{0}).describe();
    }
    std::string err = stderr_text();
    // Keeps the end, where the last messages are: of 2500 bytes the first 500 give way to the
    // dots.
    if (err.size() > 2000)
        err = "..." + err.substr(err.size() - 2000);
    if (!err.empty())
        out << "; its stderr:\n" << err;
    out << "\nartefacts (streams, screenshots, recording, logs): " << artefacts_.string();
    return out.str();
}

namespace {

// The processes of a group, by their names and states, from /proc: what a
// run left behind.
std::string group_left(pid_t group)
{
    std::string left;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        // A process that ends during the walk, or an entry that is no process, reads as empty and
        // is skipped below.
        const std::string stat = read_file(entry.path() / "stat");
        // The name may itself hold spaces and parentheses, so the last one closes it. From "40 (my
        // (x) app) S 1 40" the name is "my (x) app", and the fields after it are state S, parent 1
        // and group 40.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0, pgid = 0;
        if (fields >> state >> parent >> pgid && pgid == group)
            left += " " + stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) + " (" + state + ")";
    }
    return left;
}

// Text that is empty becomes a word, so a failed StderrCheck that expected no output still returns
// something: an empty result would count as a pass.
std::string quoted(const std::string& text)
{
    return text.empty() ? "nothing" : "\"" + text + "\"";
}

}  // namespace

// The text is built once and copied into the check, which may outlive lines. Order and number of
// lines count; with no lines the stderr has to be empty.
StderrCheck exactly(const std::vector<std::string>& lines)
{
    std::string expected;
    for (const std::string& line : lines)
        expected += line + line_ending();
    return [expected](const std::string& err) { return err == expected ? "" : quoted(expected); };
}

// The choices are gathered while comparing, and used when none matched. An empty list accepts
// nothing, not even an empty stderr.
StderrCheck one_line_of(const std::vector<std::string>& lines)
{
    return [lines](const std::string& err) {
        std::string choices;
        for (const std::string& line : lines) {
            if (err == line + line_ending())
                return std::string();
            choices += (choices.empty() ? "" : " or ") + quoted(line + line_ending());
        }
        return "one line of " + choices;
    };
}

// Faults are collected instead of returning at the first, so one failure message shows everything
// that went wrong. The wait comes first: the streams and the group are judged after the end.
EndCheck check_end(PianoRun& run, int status, const StderrCheck& err_check, milliseconds limit)
{
    EndCheck check;
    check.result = run.wait_end(limit);
    std::ostringstream faults;
    // A piano killed by a signal or at the limit fails here whatever its status holds.
    if (!check.result.exited || check.result.status != status)
        faults << " it should have ended with exit status " << status << ", saw: " << check.result.describe() << ";";
    // The piano runs in a process group of its own: none of it is left.
    const auto group_gone = [&] {
        errno = 0;
        // Signal 0 delivers nothing and just asks whether the group, numbered by the piano's pid,
        // has a member. Errors other than ESRCH do not prove it empty.
        return ::kill(-run.pid(), 0) == -1 && errno == ESRCH;
    };
    // Under Wine the desktop process it started stays in the group until
    // Wine's server ends it (again, if it was still starting the first time).
    const auto wine_ended = [&] {
        if (group_gone())
            return true;
        end_wine();
        return group_gone();
    };
    // Outside Wine the group is looked at once, without a grace period: a child that is still
    // ending counts as left behind. Under Wine the look is repeated every 100 ms up to END_LIMIT.
    if (!(run.under_wine() ? poll_until(wine_ended, END_LIMIT, milliseconds{100}) : group_gone()))
        faults << " a process of its group is still there after it ended:" << group_left(run.pid()) << ";";
    if (const std::string out = run.stdout_text(); !out.empty())
        faults << " stdout should stay empty, it holds \"" << out << "\";";
    const std::string err = run.stderr_text();
    if (const std::string expected = err_check(err); !expected.empty())
        faults << " stderr should hold " << expected << ", it holds " << quoted(err) << ";";
    check.faults = faults.str();
    return check;
}

// With the default empty list this demands an empty stderr.
EndCheck check_end(PianoRun& run, int status, const std::vector<std::string>& stderr_lines, milliseconds limit)
{
    return check_end(run, status, exactly(stderr_lines), limit);
}

}  // namespace rig
