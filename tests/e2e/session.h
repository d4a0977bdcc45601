// The fixture every end-to-end test shares: one rig (X and sound servers) per
// test suite, a fresh piano run per test, started and watched until its first
// frame is on screen, stopped afterwards whatever happened. A failed test
// keeps its artefacts (screenshot, recording, the program's streams) under
// <build>/e2e-artifacts/<suite>.<test>/.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rig.h"

namespace e2e {

// Generous bounds against hangs; the waits end as soon as their condition
// holds.
constexpr rig::milliseconds START_LIMIT{15000};
constexpr rig::milliseconds SHOW_LIMIT{5000};
constexpr rig::milliseconds HEAR_LIMIT{5000};

// The window's layout: 1440x900, title top at half the height, the
// held-note line 100 pixels lower, both centred on half the width.
constexpr int WINDOW_WIDTH = 1440;
constexpr int WINDOW_HEIGHT = 900;
constexpr double CENTRE_X = WINDOW_WIDTH / 2.0;
constexpr int TITLE_TOP = WINDOW_HEIGHT / 2;
constexpr int HELD_TOP = TITLE_TOP + 100;
constexpr int LINE_BAND = 100;  // rows from a line's top that its glyphs fill

// The band of rows a line's glyphs can occupy.
rig::Box title_band();
rig::Box held_band();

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

    // Keys held before the program starts (e.g. to hand it only a key-up).
    virtual std::vector<unsigned long> keys_held_at_start() const { return {}; }

    // Starts recording the sink; call before the key presses to be heard.
    rig::Recorder& record();

    rig::XClient& x() { return *x_; }
    rig::Program& program() { return *program_; }
    rig::WindowId window() const { return window_; }

    // Captures until done(image) or the limit; the last capture either way.
    std::pair<rig::Image, bool> wait_for_picture(const std::function<bool(const rig::Image&)>& done,
                                                 rig::milliseconds limit = SHOW_LIMIT);
    // Saves image as an artefact and returns its path.
    std::filesystem::path keep(const rig::Image& image, const std::string& name) const;
    // "artefacts: <dir>" for failure messages.
    std::string artefacts_note() const;
    const std::filesystem::path& artefacts() const { return artefacts_; }

private:
    static rig::Rig* rig_;
    static std::string rig_error_;
    std::filesystem::path artefacts_;
    std::unique_ptr<rig::XClient> x_;
    std::unique_ptr<rig::Recorder> recorder_;
    std::unique_ptr<rig::Program> program_;
    rig::WindowId window_ = 0;
};

}  // namespace e2e
