// The one fixture of every end-to-end and start-up test. Per test: a fresh
// run of the piano (rig::PianoRun), its Allegro calls logged from outside
// (call_log.h), ready for its keys before the test body starts unless the
// test watches it from its launch, and the test's own X client; stopped
// afterwards whatever happened. Under it, the rig (X and sound servers and
// the desktop the test runs under: the bare X server unless its fixture
// names another), shared by the tests of a suite that follow each other
// under one desktop; a test that spends its servers gets a rig of its own.
// A failed test keeps its artefacts (the program's streams, screenshots,
// recording, logs) under <build>/artefacts/<suite>.<test>/ and names that
// folder once, at its end; a test that passes leaves none.
//
// A fixture says what its tests need by overriding desktop(),
// spends_its_rig(), configure() and starts_ready(), usually from the test's
// parameter; the test reads as stimulus and expectation.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "call_log.h"
#include "piano.h"
#include "rig.h"
#include "run.h"

namespace e2e {

using rig::HEAR_LIMIT;

class PianoSession : public ::testing::Test {
protected:
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // ---- what a fixture says of its tests
    // The desktop they run under. A suite over several desktops is
    // instantiated with the desktop first, so that the tests under one
    // desktop follow each other and share its start.
    virtual rig::DesktopKind desktop() const { return rig::DesktopKind::bare; }
    // Whether a test spends its servers (kills the X server, ends the sound
    // server or the compositor): it then runs on a rig of its own, started
    // for it and stopped after it.
    virtual bool spends_its_rig() const { return false; }
    // What the run has beyond the plain logged run of the piano: keys held
    // before it starts, a call made to fail or hang, a wrapper, a spoilt
    // working folder. Called once the rig runs; a fatal failure in it ends
    // the test before the launch.
    virtual void configure(rig::RunOptions&) const {}
    // Whether the test begins with the piano ready for its keys: its window
    // mapped and showing its title, with the keyboard focus, and the active
    // window under a window manager. False for a test that watches the run
    // from its launch (a start-up that fails).
    virtual bool starts_ready() const { return true; }

    // ---- the test's means
    rig::Rig& the_rig() const { return own_rig_ ? *own_rig_ : *rig_; }
    rig::PianoRun& run() { return *run_; }
    // What the run was started with (its name is the artefacts folder's).
    const rig::RunOptions& run_options() const { return *options_; }
    // Starts recording the sink; call before the key presses to be heard.
    rig::Recorder& record() { return run_->record(); }
    // The program's calls, read up to the last update().
    preload::CallLog& calls() { return *calls_; }
    // The test's own connection to the desktop's X server, acting as the
    // user's other programs and tools would.
    rig::XClient& client() { return *client_; }
    // The piano's window, once it is ready.
    rig::WindowId window() { return run_->window(); }

    // Waits until the piano's window has the keyboard focus and, under a
    // window manager, is the one it calls active: empty once it does, else
    // what is missing. One of the conditions of being ready; again after the window was away.
    std::string wait_active_and_focused(rig::milliseconds limit = rig::SHOW_LIMIT);

    // The window read at each frame the program flipped after the key was
    // handled (preload::picture_after), until done(image) holds.
    std::pair<rig::Image, bool> wait_for_frame(const rig::KeyTimes& key,
                                               const std::function<bool(const rig::Image&)>& done,
                                               rig::milliseconds limit = rig::SHOW_LIMIT);
    // The same, from the frames flipped after this call.
    std::pair<rig::Image, bool> wait_for_frame(const std::function<bool(const rig::Image&)>& done,
                                               rig::milliseconds limit = rig::SHOW_LIMIT);
    // Saves image as an artefact and returns its path.
    std::filesystem::path keep(const rig::Image& image, const std::string& name) const
    {
        return run_->keep(image, name);
    }

private:
    // The suite's rig, the desktop it was started for (or tried: a rig
    // that did not start is not tried again for the same desktop), and why
    // it did not start.
    static std::unique_ptr<rig::Rig> rig_;
    static std::optional<rig::DesktopKind> rig_desktop_;
    static std::string rig_error_;
    std::unique_ptr<rig::Rig> own_rig_;
    std::optional<rig::RunOptions> options_;
    std::filesystem::path artefacts_;
    std::unique_ptr<rig::XClient> client_;
    std::unique_ptr<rig::PianoRun> run_;
    std::unique_ptr<preload::CallLog> calls_;
    // Starts the rig the test runs on; empty once it runs, else why not.
    std::string start_rig();
};

}  // namespace e2e
