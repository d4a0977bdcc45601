#include "session.h"

#include <algorithm>
#include <iostream>

#include "frames.h"

namespace e2e {

rig::Rig* PianoSession::rig_ = nullptr;
std::string PianoSession::rig_error_;

void PianoSession::SetUpTestSuite()
{
    start_rig({});
}

void PianoSession::start_rig(const rig::RigOptions& options)
{
    delete rig_;
    rig_ = nullptr;
    try {
        rig_ = new rig::Rig(options);
        rig_error_.clear();
    } catch (const std::exception& e) {
        rig_error_ = e.what();
    }
}

void PianoSession::start_desktop(rig::DesktopKind desktop)
{
    if (rig_ && rig_->desktop() && rig_->desktop()->kind() == desktop)
        return;
    rig::RigOptions options;
    options.desktop = desktop;
    start_rig(options);
    if (!rig_)
        rig_error_ = std::string("under ") + rig::name_of(desktop) + ": " + rig_error_;
}

void DesktopSession::SetUp()
{
    start_desktop(desktop());
    PianoSession::SetUp();
    if (!HasFatalFailure())
        client_ = std::make_unique<rig::XClient>(the_rig().display());
}

void DesktopSession::TearDown()
{
    client_.reset();
    PianoSession::TearDown();
}

void PianoSession::TearDownTestSuite()
{
    delete rig_;
    rig_ = nullptr;
}

void PianoSession::SetUp()
{
    ASSERT_NE(rig_, nullptr) << "the rig did not start: " << rig_error_;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '.');
    rig::RunOptions options(name);
    const std::filesystem::path call_log = rig::artefacts_dir(name) / preload::LOG_FILE;
    options.preload = preload::logging_to(call_log);
    configure(options);
    run_ = std::make_unique<rig::PianoRun>(*rig_, options);
    calls_ = std::make_unique<preload::CallLog>(call_log);
    const std::string missing = run_->wait_ready();
    ASSERT_EQ(missing, "") << "the piano did not get ready";
    // The start-up's calls (some 140,000 lines, the note bank's) read now,
    // not in the test's first wait on a frame.
    calls_->update();
}

std::pair<rig::Image, bool> PianoSession::wait_for_picture(const rig::KeyTimes& key,
                                                           const std::function<bool(const rig::Image&)>& done,
                                                           rig::milliseconds limit)
{
    return preload::picture_after(*run_, *calls_, key.handled, done, limit);
}

std::pair<rig::Image, bool> PianoSession::wait_for_picture(const std::function<bool(const rig::Image&)>& done,
                                                           rig::milliseconds limit)
{
    return preload::picture_after(*run_, *calls_, rig::Clock::now(), done, limit);
}

void PianoSession::TearDown()
{
    if (!run_)
        return;
    const bool failed = HasFailure();
    if (failed)
        std::cout << run_->report() << "\n";
    const auto artefacts = run_->artefacts();
    calls_.reset();
    run_.reset();
    if (!failed) {
        std::error_code ignored;
        std::filesystem::remove_all(artefacts, ignored);
    }
}

}  // namespace e2e
