// The Windows piano as Windows users start and end it, judged under Wine
// from outside: started from a console (cmd, PowerShell, a terminal: the
// rig's own way, `wine piano.exe` with its streams to files), by `start
// /wait` and as Explorer's double-click starts it (ShellExecute), these two
// with a console of its own. A failed start writes its line to stderr when
// started from a console, and shows it in a message box titled "Piano"
// when the console was its own; no console window stays beside the
// piano's; with the sound server gone, Q still ends it with status 0,
// saying nothing; and so does taskkill, Windows' polite end. The cases
// that hold on any system (the sound server gone) run for the native piano
// as well; the rest skip there.
#include <X11/keysym.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include "data_faults.h"
#include "hearing.h"
#include "promises.h"
#include "session.h"

// After every other header: Xlib's macros (Bool, None, Status) would clash.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace e2e {
namespace {

using namespace rig::piano;

// What a start with a console of its own (Explorer's, `start`'s) promises
// its user: a failed start shows its line in a message box with this title.
constexpr const char* BOX_TITLE = "Piano";

double ms_between(rig::Clock::time_point from, rig::Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---------------------------------------------------------------- windows shown

// A top-level window the user sees: viewable, InputOutput, more than 1x1
// (Wine keeps hidden 1x1 ones of its own), with its name and the process
// that names itself its owner.
struct Shown {
    rig::WindowId id;
    std::string name;
    std::optional<unsigned long> pid;
};

// The process's name as the system has it: Wine names a Windows program's
// process after its exe (piano.exe, conhost.exe, start.exe).
std::string process_name(std::optional<unsigned long> pid)
{
    if (!pid)
        return "no process named";
    std::string name = rig::read_file("/proc/" + std::to_string(*pid) + "/comm");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name.empty() ? "process " + std::to_string(*pid) + ", gone" : name;
}

std::vector<Shown> shown_windows(rig::XClient& client)
{
    auto* display = static_cast<Display*>(client.display());
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Shown> shown;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return shown;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
            attributes.c_class != InputOutput || attributes.width <= 1 || attributes.height <= 1)
            continue;
        char* name = nullptr;
        XFetchName(display, children[i], &name);
        shown.push_back(
            {children[i], name ? name : "", rig::window_property(display, children[i], "_NET_WM_PID", XA_CARDINAL)});
        if (name)
            XFree(name);
    }
    if (children)
        XFree(children);
    return shown;
}

std::string describe(const std::vector<Shown>& windows)
{
    std::ostringstream out;
    for (const Shown& w : windows)
        out << " 0x" << std::hex << w.id << std::dec << " \"" << w.name << "\" (" << process_name(w.pid) << ")";
    return windows.empty() ? " none" : out.str();
}

// The first window shown that holds, polled until the limit.
std::optional<Shown> wait_shown(rig::XClient& client, const std::function<bool(const Shown&)>& which,
                                rig::milliseconds limit)
{
    std::optional<Shown> found;
    rig::poll_until(
        [&] {
            for (const Shown& w : shown_windows(client))
                if (which(w))
                    found = w;
            return found.has_value();
        },
        limit);
    return found;
}

bool is_the_box(const Shown& w)
{
    return w.name == BOX_TITLE;
}

// ---------------------------------------------------------------- the ways to start

struct Start {
    const char* name;
    // What runs piano.exe (in its working folder) under Wine: nothing, the
    // rig's own way, or a Windows program that starts it.
    std::vector<std::string> starter;
    // Whether the piano gets a console of its own: then a failed start's
    // line is shown in a message box and its stderr is nobody's.
    bool own_console;
    // Whether the starter waits for the piano and ends with its status.
    bool waits;
};

void PrintTo(const Start& start, std::ostream* out)
{
    *out << start.name;
}

const Start STARTS[] = {
    {"FromAConsole", {}, false, true},
    {"StartWait", {"start.exe", "/wait"}, true, true},
    {"Explorer", {"rundll32.exe", "shell32.dll,ShellExec_RunDLL"}, true, false},
};

// Every run as it comes, nothing preloaded; Wine's processes of the prefix
// ended after each test, a piano started by Explorer's way among them (it
// runs in a session of its own, not in the group the rig started).
class WindowsStart : public PianoSession {
protected:
    // Whether the test is about Windows alone: it then skips for the native piano.
    virtual bool windows_only() const { return true; }
    void SetUp() override
    {
        if (windows_only() && !rig::windows_piano())
            GTEST_SKIP() << "how Windows starts a program and shows a failure: the Windows piano's alone";
        PianoSession::SetUp();
    }
    void TearDown() override
    {
        PianoSession::TearDown();
        if (rig::windows_piano())
            rig::end_wine();
    }
    void configure(rig::RunOptions& options) const override { options.preload.reset(); }

    // Starts piano.exe from the working folder (its own, or a copy to
    // spoil) in the way given.
    static void start_by(const Start& start, rig::RunOptions& options)
    {
        if (start.starter.empty()) {
            options.binary = options.working_dir / "piano.exe";
            return;
        }
        options.binary = start.starter.front();
        options.args.assign(start.starter.begin() + 1, start.starter.end());
        options.args.push_back("piano.exe");
    }

    // Waits until the piano's process is gone or a zombie (its end not yet
    // reaped, when the rig started it), at most limit; whether it went. The
    // piano may be a process the rig did not start: Explorer's way.
    static bool wait_gone(unsigned long pid, rig::milliseconds limit)
    {
        const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
        return rig::poll_until(
            [&] {
                const std::string fields = rig::read_file(stat);
                const auto close = fields.rfind(')');
                return close == std::string::npos || fields.compare(close, 3, ") Z") == 0;
            },
            limit);
    }

    // The text of the message box titled BOX_TITLE, as Windows holds it
    // (dialog_text.exe under the rig's prefix); nullopt if it cannot be read
    // within the limit.
    std::optional<std::string> box_text(rig::milliseconds limit)
    {
        const std::filesystem::path tool = RIG_DIALOG_TEXT;
        if (tool.empty() || !std::filesystem::exists(tool))
            return std::nullopt;
        std::optional<std::string> text;
        rig::poll_until(
            [&] {
                rig::LaunchOptions launch;
                launch.binary = tool;
                launch.args = {BOX_TITLE};
                launch.environment = the_rig().program_environment();
                launch.output_dir = run().artefacts() / "dialog_text";
                rig::launch_under_wine(launch);
                const std::unique_ptr<rig::Program> reader = rig::launch(std::move(launch));
                const rig::ExitResult result = reader->wait(rig::END_LIMIT);
                if (result.exited && result.status == 0)
                    text = reader->stdout_text();
                return text.has_value();
            },
            limit);
        return text;
    }
};

// ---------------------------------------------------------------- start-ups that fail

using FailedStartCase = std::tuple<Start, DataFault>;

class FailedStart : public WindowsStart, public ::testing::WithParamInterface<FailedStartCase> {
protected:
    bool starts_ready() const override { return false; }
    void configure(rig::RunOptions& options) const override
    {
        WindowsStart::configure(options);
        options.working_dir = data_folder_copy(rig::artefacts_dir(options.name));
        std::get<DataFault>(GetParam()).spoil(options.working_dir);
        start_by(std::get<Start>(GetParam()), options);
    }
};

// From a console: its line on stderr, status 1, and no message box shown
// (one would wait for a user). With a console of its own: the line in a
// message box titled "Piano", nothing on stderr, and once the box's OK is
// pressed (Return, its default button) the end, with status 1 where the
// starter tells it.
TEST_P(FailedStart, SaysItsLineWhereItsUserReadsIt)
{
    const auto& [start, fault] = GetParam();
    const auto launched = rig::Clock::now();
    if (!start.own_console) {
        std::optional<Shown> box;
        rig::poll_until(
            [&] {
                box = wait_shown(client(), is_the_box, rig::milliseconds{0});
                return box || !run().running();
            },
            rig::WINE_READY_LIMIT);
        EXPECT_FALSE(box) << "a failed start from a console showed a window \"" << BOX_TITLE << "\"";
        const rig::EndCheck end = rig::check_end(run(), 1, {fault.line});
        EXPECT_EQ(end.faults, "");
        return;
    }
    const std::optional<Shown> box = wait_shown(client(), is_the_box, rig::WINE_READY_LIMIT);
    ASSERT_TRUE(box) << "no window \"" << BOX_TITLE << "\" shown within " << rig::WINE_READY_LIMIT.count()
                     << " ms of the launch; shown:" << describe(shown_windows(client()));
    std::cout << "[ figures  ] launch to the message box shown: " << ms_between(launched, rig::Clock::now()) << " ms\n";
    EXPECT_EQ(process_name(box->pid), "piano.exe") << "the box is not the piano's";
    const std::optional<std::string> text = box_text(rig::SHOW_LIMIT);
    ASSERT_TRUE(text) << "no message box (#32770) titled \"" << BOX_TITLE << "\" found through Windows ("
                      << (*RIG_DIALOG_TEXT ? RIG_DIALOG_TEXT
                                           : "dialog_text.exe, built when configured with PIANO_WINDOWS_PIANO")
                      << ")";
    EXPECT_EQ(*text, fault.line) << "the box should show the failure line, without its line end";
    ASSERT_TRUE(client().focus(box->id, rig::SHOW_LIMIT)) << "the box never took the keyboard focus";
    client().press(XK_Return);
    client().release(XK_Return);
    if (box->pid) {
        EXPECT_TRUE(wait_gone(*box->pid, rig::END_LIMIT)) << "the piano did not end once the box's OK was pressed";
    }
    const rig::EndCheck end = rig::check_end(run(), start.waits ? 1 : 0);
    EXPECT_EQ(end.faults, "") << "(" << start.name << " ends with "
                              << (start.waits ? "the piano's status" : "status 0 once it started the piano") << ")";
}

INSTANTIATE_TEST_SUITE_P(Ways, FailedStart,
                         ::testing::Combine(::testing::ValuesIn(STARTS),
                                            ::testing::Values(data_fault("NoFont"), data_fault("MissingNote"))),
                         [](const auto& info) {
                             return std::string(std::get<Start>(info.param).name) + "_" +
                                    std::get<DataFault>(info.param).name;
                         });

// ---------------------------------------------------------------- a start that succeeds

class Started : public WindowsStart, public ::testing::WithParamInterface<Start> {
protected:
    bool starts_ready() const override { return false; }
    void configure(rig::RunOptions& options) const override
    {
        WindowsStart::configure(options);
        start_by(GetParam(), options);
    }
};

// Once the piano's window shows its title, it is the only window shown:
// no console beside it (one may flash first, while the piano lets it go:
// what was seen before is a figure). Q ends it with status 0, saying
// nothing.
TEST_P(Started, ShowsNoConsoleBesideItsWindow)
{
    const Start& start = GetParam();
    const auto launched = rig::Clock::now();
    // Each other window shown before the piano's, with when it was first
    // and last seen, in ms after the launch.
    std::vector<std::tuple<Shown, double, double>> seen_before;
    std::optional<Shown> piano;
    rig::poll_until(
        [&] {
            const double now = ms_between(launched, rig::Clock::now());
            for (const Shown& w : shown_windows(client())) {
                if (process_name(w.pid) == "piano.exe" && w.name != BOX_TITLE) {
                    piano = w;
                    continue;
                }
                const auto seen = std::find_if(seen_before.begin(), seen_before.end(),
                                               [&](const auto& s) { return std::get<Shown>(s).id == w.id; });
                if (seen == seen_before.end())
                    seen_before.emplace_back(w, now, now);
                else
                    std::get<2>(*seen) = now;
            }
            return piano.has_value();
        },
        rig::WINE_READY_LIMIT);
    ASSERT_TRUE(piano) << "no window of the piano's process within " << rig::WINE_READY_LIMIT.count()
                       << " ms; shown:" << describe(shown_windows(client()));
    ASSERT_TRUE(client().focus(piano->id, rig::SHOW_LIMIT)) << "the piano's window never took the keyboard focus";
    const auto [image, drawn] = client().wait_for_image(
        piano->id, [](const rig::Image& i) { return !rig::bright_box(i, title_band()).empty(); },
        rig::WINE_READY_LIMIT);
    ASSERT_TRUE(drawn) << "no title drawn; " << run().keep(image, "no-title");
    const auto titled = rig::Clock::now();
    std::vector<Shown> beside = shown_windows(client());
    std::erase_if(beside, [&](const Shown& w) { return w.id == piano->id; });
    EXPECT_TRUE(beside.empty()) << "once the title is drawn the piano's window should be the only one shown; also:"
                                << describe(beside);
    std::cout << "[ figures  ] " << start.name << ": launch to the title drawn " << ms_between(launched, titled)
              << " ms; windows shown before the piano's:";
    for (const auto& [w, first, last] : seen_before)
        std::cout << describe({w}) << " seen from " << first << " to " << last << " ms";
    std::cout << (seen_before.empty() ? " none\n" : "\n");
    const auto asked = client().press(QUIT_KEY).handled;
    client().release(QUIT_KEY);
    if (piano->pid) {
        EXPECT_TRUE(wait_gone(*piano->pid, rig::END_LIMIT)) << "Q did not end the piano";
    }
    std::cout << "[ figures  ] " << start.name << ": Q to the end of the piano's process "
              << ms_between(asked, rig::Clock::now()) << " ms\n";
    const rig::EndCheck end = rig::check_end(run(), 0);
    EXPECT_EQ(end.faults, "");
}

INSTANTIATE_TEST_SUITE_P(Ways, Started, ::testing::ValuesIn(STARTS),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the sound server gone

struct SoundGone {
    const char* name;
    bool notes_sounding;  // the server ends while the notes of a chord sound
};

void PrintTo(const SoundGone& gone, std::ostream* out)
{
    *out << gone.name;
}

const SoundGone SOUND_GONE[] = {
    {"BeforeNotes", false},
    {"WhileNotesSound", true},
};

class SoundServerGone : public WindowsStart, public ::testing::WithParamInterface<SoundGone> {
protected:
    bool windows_only() const override { return false; }
    bool spends_its_rig() const override { return true; }
};

// The sound server ended under the piano, before any note or while a
// chord's notes sound; keys pressed after it ask notes of no server. Q
// still ends it with status 0, saying nothing. How long the quit took is a
// figure: under Wine, Wine's teardown sets it.
TEST_P(SoundServerGone, QEndsItWithStatusZeroSayingNothing)
{
    if (GetParam().notes_sounding) {
        rig::Recorder& recorder = record();
        run().press_together(note_keysyms());
        run().release_together(note_keysyms());
        const rig::Heard heard = rig::hear(recorder, 0.3, HEAR_LIMIT);
        ASSERT_TRUE(heard.onset) << "the chord was never heard; " << heard.mended.describe();
    }
    the_rig().sound()->end();
    ASSERT_TRUE(run().running()) << "the piano ended with its sound server";
    run().press_together(note_keysyms());
    run().release_together(note_keysyms());
    const auto asked = run().quit();
    const rig::EndCheck end = rig::check_end(run(), 0, std::vector<std::string>{},
                                             rig::promise::QUIT_WITH_SOUND_GONE + rig::WINE_READY_LIMIT);
    EXPECT_EQ(end.faults, "");
    if (end.result.exited)
        std::cout << "[ figures  ] " << GetParam().name
                  << ": Q to the end of the process: " << ms_between(asked, end.result.ended) << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Ways, SoundServerGone, ::testing::ValuesIn(SOUND_GONE),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- taskkill

using TaskKill = WindowsStart;

// taskkill without /f asks the program's windows to close, as Windows does
// at logout: the piano ends as by its close button, status 0, saying
// nothing.
TEST_F(TaskKill, EndsItWithStatusZeroSayingNothing)
{
    rig::LaunchOptions launch;
    launch.binary = "taskkill.exe";
    launch.args = {"/im", "piano.exe"};
    launch.environment = the_rig().program_environment();
    launch.output_dir = run().artefacts() / "taskkill";
    rig::launch_under_wine(launch);
    const auto asked = rig::Clock::now();
    const std::unique_ptr<rig::Program> taskkill = rig::launch(std::move(launch));
    const rig::ExitResult killed = taskkill->wait(rig::WINE_READY_LIMIT);
    EXPECT_TRUE(killed.exited && killed.status == 0)
        << "taskkill " << killed.describe() << ": " << taskkill->stdout_text() << taskkill->stderr_text();
    const rig::EndCheck end = rig::check_end(run(), 0);
    EXPECT_EQ(end.faults, "");
    if (end.result.exited)
        std::cout << "[ figures  ] taskkill to the end of the process: " << ms_between(asked, end.result.ended)
                  << " ms\n";
}

}  // namespace
}  // namespace e2e
