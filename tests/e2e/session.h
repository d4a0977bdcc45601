// The fixture every end-to-end test shares: one rig (X and sound servers) per
// test suite, a fresh run of the piano per test (rig::PianoRun), ready (window
// mapped, focused, title drawn) before the test body starts, stopped
// afterwards whatever happened. The program's calls are logged from outside
// (call_log.h): pictures are read at its own frames, and a test may judge
// it against its own handling of the keys. A failed test keeps its artefacts
// (screenshots, recording, the program's streams) under
// <build>/artefacts/<suite>.<test>/ and names that folder once, at its end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "call_log.h"
#include "desktop.h"
#include "piano.h"
#include "rig.h"
#include "run.h"

namespace e2e {

using rig::HEAR_LIMIT;

class PianoSession : public ::testing::Test {
protected:
    // The default rig; a fixture that wants another hides this with its
    // own SetUpTestSuite calling start_rig.
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static void start_rig(const rig::RigOptions& options);
    static rig::Rig& the_rig() { return *rig_; }
    void SetUp() override;
    void TearDown() override;

    // What a suite's runs have beyond the plain logged run: keys held
    // before the program starts (to hand it only a key-up).
    virtual void configure(rig::RunOptions&) const {}

    rig::PianoRun& run() { return *run_; }
    // Starts recording the sink; call before the key presses to be heard.
    rig::Recorder& record() { return run_->record(); }
    // The program's calls, read up to the last update().
    preload::CallLog& calls() { return *calls_; }
    // The window read at each frame the program flipped after the key was
    // handled (preload::picture_after), until done(image) holds.
    std::pair<rig::Image, bool> wait_for_picture(const rig::KeyTimes& key,
                                                 const std::function<bool(const rig::Image&)>& done,
                                                 rig::milliseconds limit = rig::SHOW_LIMIT);
    // The same, from the frames flipped after this call.
    std::pair<rig::Image, bool> wait_for_picture(const std::function<bool(const rig::Image&)>& done,
                                                 rig::milliseconds limit = rig::SHOW_LIMIT);
    // Saves image as an artefact and returns its path.
    std::filesystem::path keep(const rig::Image& image, const std::string& name) const
    {
        return run_->keep(image, name);
    }

    // The rig of the desktop a test runs under: started (the last one
    // stopped) unless the rig already runs it.
    static void start_desktop(rig::DesktopKind desktop);

private:
    static rig::Rig* rig_;
    static std::string rig_error_;
    std::unique_ptr<rig::PianoRun> run_;
    std::unique_ptr<preload::CallLog> calls_;
};

// The fixture of tests that run under several desktops: each test names its
// desktop (rig::DesktopKind, usually from its parameter), which the rig
// starts before the piano, once for all the tests under it that follow each
// other. A test file says which desktops it runs under where it instantiates
// its suite, the desktop first, so that the tests under one desktop follow
// each other.
class DesktopSession : public PianoSession {
protected:
    static void SetUpTestSuite() {}
    void SetUp() override;
    void TearDown() override;
    virtual rig::DesktopKind desktop() const = 0;

    // The test's own connection to the desktop's X server, acting as the
    // user's other programs and tools would.
    rig::XClient& client() { return *client_; }
    // The piano's window.
    rig::WindowId window() { return run().window(); }

private:
    std::unique_ptr<rig::XClient> client_;
};

}  // namespace e2e
