// One run of the piano on a rig: the only way tests, the benchmark and the
// tools start it. The run always gets the rig's environment (its X server,
// its sound server, nothing of the developer's own), optionally a preloaded
// library and a wrapper (strace or valgrind), and keeps what it leaves
// (streams, logs, screenshots, recordings) in one artefacts folder.
//
//   rig::Rig rig;
//   rig::PianoRun piano(rig, rig::RunOptions("example"));
//   piano.wait_ready();               // window mapped, focused, title drawn
//   piano.press(rig::piano::note_key(0).keysym);
//   piano.quit();                     // Q
//   EXPECT_EQ(rig::check_end(piano, 0).faults, "");
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rig.h"
#include "wait_limits.h"

namespace rig {

// A library preloaded into the piano (never into a wrapper), with the
// environment variables it reads.
struct Preload {
    std::filesystem::path library;
    std::map<std::string, std::string> environment;
};

enum class Wrapper {
    none,
    // strace notes every write to the piano's stderr: stderr_writes().
    strace,
    // valgrind's memcheck: invalid accesses and definite leaks make the run
    // end with MEMCHECK_ERRORS; its report goes to memcheck.log among the
    // artefacts.
    valgrind,
};

// A whole file as it is on disk (empty if it cannot be read): a run's
// streams and logs, or any other file a test reads back.
std::string read_file(const std::filesystem::path& path);

// The exit status valgrind gives a run in which memcheck found errors.
constexpr int MEMCHECK_ERRORS = 99;

struct RunOptions {
    explicit RunOptions(std::string name) : name(std::move(name)) {}

    // The artefacts folder: artefacts_dir(name), emptied when the run starts.
    std::string name;
    // The program and its working folder (an installed launcher and an
    // unrelated folder, for the package tests).
    std::filesystem::path binary = piano_binary();
    std::filesystem::path working_dir = build_dir();
    std::vector<std::string> args;
    std::optional<Preload> preload;
    Wrapper wrapper = Wrapper::none;
    // valgrind only: a suppressions file.
    std::filesystem::path suppressions;
    // Changes to the rig's environment: a value sets the variable, nullopt
    // removes it (e.g. DISPLAY, to start the piano without an X server).
    std::map<std::string, std::optional<std::string>> environment;
    // Keys held down before the piano starts (it then sees only their release).
    std::vector<unsigned long> keys_held_at_start;
};

class PianoRun {
public:
    // Starts the piano under rig's servers. Throws std::runtime_error if it
    // cannot be started at all.
    PianoRun(const Rig& rig, RunOptions options);
    // Kills the piano if still running, lets go of every key still held,
    // stops the recording (writing its .wav).
    ~PianoRun();
    PianoRun(const PianoRun&) = delete;
    PianoRun& operator=(const PianoRun&) = delete;

    // ---- readiness
    // Waits until the window is found, mapped, holds the keyboard focus (set
    // by the rig, as a window manager would, and read back) and shows the
    // title: from then on the piano listens to its keys. Empty when ready,
    // else what was missing. A run that ends meanwhile ends the wait.
    std::string wait_ready(milliseconds limit = READY_LIMIT);

    // ---- keys and the close button
    KeyTimes press(unsigned long keysym);
    KeyTimes release(unsigned long keysym);
    KeyTimes press_together(const std::vector<unsigned long>& keysyms);
    KeyTimes release_together(const std::vector<unsigned long>& keysyms);
    KeyTimes release_all();
    // Q down and up: the usual way to end it. Returns the key-down time.
    Clock::time_point quit();
    // What a window manager sends when the close button is clicked.
    void close();
    // The piano's window, once wait_ready() has found it (0 before): for
    // tests that act on it as another client or a window manager would.
    WindowId window() const { return window_; }
    // The process that window names as its own (_NET_WM_PID), nullopt if none.
    std::optional<unsigned long> window_pid();

    // ---- pictures
    Image capture();
    // Captures until done(image) holds, the run ends or the limit passes;
    // the last capture and whether done() held for it. (A test that logs the
    // program's calls reads the window at its frames instead:
    // PianoSession::wait_for_frame.)
    std::pair<Image, bool> capture_until(const std::function<bool(const Image&)>& done,
                                         milliseconds limit = SHOW_LIMIT);
    // Saves image in the artefacts folder as <name>.png; returns its path.
    std::filesystem::path keep(const Image& image, const std::string& name) const;

    // ---- sound
    // Starts recording the rig's sink (into sound.raw / sound.wav) and waits
    // until sound data flows; throws if none does within RECORDING_LIMIT.
    Recorder& record();

    // ---- the end
    bool running();
    pid_t pid() const;
    // Whether it is the Windows piano, run under Wine (wine.h).
    bool under_wine() const { return under_wine_; }
    // Waits for the end at most limit, then kills it (timed_out).
    ExitResult wait_end(milliseconds limit = END_LIMIT);
    void kill();
    std::string stdout_text() const;
    std::string stderr_text() const;
    // strace only: each write to stderr as strace shows it.
    std::vector<std::string> stderr_writes() const;

    // ---- failure reports
    const std::filesystem::path& artefacts() const { return artefacts_; }
    // How the run stands (running, or how it ended), its stderr, and the
    // artefacts folder: said once, at the end of a failed test.
    std::string report();

private:
    std::filesystem::path artefacts_;
    Wrapper wrapper_;
    std::unique_ptr<XClient> x_;
    std::unique_ptr<Program> program_;
    std::unique_ptr<Recorder> recorder_;
    const Rig& rig_;
    WindowId window_ = 0;
    bool under_wine_ = false;
};

// How a run ended, held against how it should have: the one end check of
// every test that ends the piano.
struct EndCheck {
    ExitResult result;
    // Empty when it ended as it should; else each way it did not, in words.
    std::string faults;
};

// What a run's whole stderr should hold: given the text, empty when it
// holds that, else what it should have held, in words.
using StderrCheck = std::function<std::string(const std::string& err)>;
// Exactly these lines, each with its newline (none: nothing).
StderrCheck exactly(const std::vector<std::string>& lines);
// One of these lines, alone, with its newline.
StderrCheck one_line_of(const std::vector<std::string>& lines);

// Waits for the end (at most limit, then kills it) and checks that the piano
// exited with status, wrote nothing to stdout and to stderr what err_check
// accepts, and left no process of its group running.
EndCheck check_end(PianoRun& run, int status, const StderrCheck& err_check, milliseconds limit = END_LIMIT);
// The same, with exactly stderr_lines on stderr.
EndCheck check_end(PianoRun& run, int status, const std::vector<std::string>& stderr_lines = {},
                   milliseconds limit = END_LIMIT);

}  // namespace rig
