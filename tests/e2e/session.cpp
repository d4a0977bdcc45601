/*
 * Gives each test a running piano and takes it away again, each step resting on the one before.
 * SetUp gets a rig from start_rig, settles the run's options with the fixture's configure, then
 * connects the X client, launches the piano and opens its call log; unless the fixture wants the
 * launch itself, it waits for readiness and focus too. A fatal failure on the way leaves the later
 * members empty, and TearDown, which still runs, allows for that. The static rig outlives single
 * tests, so its pointer, desktop and error have to change together.
 */
#include "session.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "frames.h"

namespace e2e {

std::unique_ptr<rig::Rig> PianoSession::rig_;
std::optional<rig::DesktopKind> PianoSession::rig_desktop_;
std::string PianoSession::rig_error_;

namespace {

std::unique_ptr<rig::Rig> start_under(rig::DesktopKind desktop, std::string& error)
{
    rig::RigOptions options;
    options.desktop = desktop;
    try {
        return std::make_unique<rig::Rig>(options);
    } catch (const std::exception& e) {
        error = std::string("under ") + rig::name_of(desktop) + ": " + e.what();
        return nullptr;
    }
}

}  // namespace

void PianoSession::TearDownTestSuite()
{
    // Both go together: with the desktop still set, the next suite under it would find a match in
    // start_rig, get an empty error and use a null rig.
    rig_.reset();
    rig_desktop_.reset();
}

std::string PianoSession::start_rig()
{
    if (spends_its_rig()) {
        std::string error;
        own_rig_ = start_under(desktop(), error);
        return error;
    }
    // An empty rig_desktop_ differs from every desktop, so a suite's first test starts the rig.
    // The old rig is gone before the new one starts.
    if (rig_desktop_ != desktop()) {
        rig_.reset();
        rig_error_.clear();
        rig_desktop_ = desktop();
        rig_ = start_under(desktop(), rig_error_);
    }
    return rig_error_;
}

void PianoSession::SetUp()
{
    const std::string rig_error = start_rig();
    ASSERT_EQ(rig_error, "") << "the rig did not start";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '.');
    artefacts_ = rig::artefacts_dir(name);
    options_.emplace(name);
    // Set before configure, so that an override can add to the preload's environment or replace
    // the preload; a replacement must log to this same path, which calls_ reads.
    options_->preload = preload::logging_to(artefacts_ / preload::LOG_FILE);
    configure(*options_);
    // A fatal assertion inside configure returns only from configure, so it is checked for here.
    if (HasFatalFailure())
        return;
    client_ = std::make_unique<rig::XClient>(the_rig().display());
    run_ = std::make_unique<rig::PianoRun>(the_rig(), *options_);
    calls_ = std::make_unique<preload::CallLog>(artefacts_ / preload::LOG_FILE);
    if (!starts_ready())
        return;
    // Under valgrind every wait is memcheck's; under Wine, Wine starts first.
    const rig::milliseconds limit = options_->wrapper == rig::Wrapper::valgrind ? rig::MEMCHECK_LIMIT
                                    : run_->under_wine()                        ? rig::WINE_READY_LIMIT
                                                                                : rig::READY_LIMIT;
    const std::string missing = run_->wait_ready(limit);
    ASSERT_EQ(missing, "") << "the piano did not get ready";
    // A window manager makes the window active as it handles its mapping,
    // and gives it the focus again.
    const std::string inactive = wait_active_and_focused();
    ASSERT_EQ(inactive, "") << "the piano's window is not ready for its keys under " << rig::name_of(desktop());
    // The start-up's calls (some 140,000 lines, the note bank's) read now,
    // not in the test's first wait on a frame.
    calls_->update();
}

std::string PianoSession::wait_active_and_focused(rig::milliseconds limit)
{
    const bool window_manager = desktop() != rig::DesktopKind::bare;
    if (rig::poll_until(
            [&] { return client().focused() == window() && (!window_manager || client().active_window() == window()); },
            limit))
        return "";
    // The ids below are read afresh after the limit ran out and may differ from what the last poll
    // saw.
    std::ostringstream missing;
    missing << std::hex << "the piano's window 0x" << window() << " never had the focus"
            << (window_manager ? " as the active window" : "") << " within " << std::dec << limit.count()
            << " ms; the focus is on 0x" << std::hex << client().focused();
    if (window_manager)
        missing << ", the active window 0x" << client().active_window().value_or(0);
    return missing.str();
}

std::pair<rig::Image, bool> PianoSession::wait_for_frame(const rig::KeyTimes& key,
                                                         const std::function<bool(const rig::Image&)>& done,
                                                         rig::milliseconds limit)
{
    // Counted from the key's handling, so a frame flipped before this call is not missed.
    return preload::picture_after(*run_, *calls_, key.handled, done, limit);
}

std::pair<rig::Image, bool> PianoSession::wait_for_frame(const std::function<bool(const rig::Image&)>& done,
                                                         rig::milliseconds limit)
{
    return preload::picture_after(*run_, *calls_, rig::Clock::now(), done, limit);
}

void PianoSession::TearDown()
{
    const bool failed = HasFailure();
    if (failed && run_)
        std::cout << run_->report() << "\n";
    else if (failed && !artefacts_.empty())
        std::cout << "artefacts: " << artefacts_.string() << "\n";
    // The run ends before own_rig_, whose servers it uses.
    client_.reset();
    calls_.reset();
    run_.reset();
    own_rig_.reset();
    if (!failed && !artefacts_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(artefacts_, ignored);
    }
}

}  // namespace e2e
