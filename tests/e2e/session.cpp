#include "session.h"

#include <algorithm>

namespace e2e {

rig::Box title_band()
{
    return {0, TITLE_TOP, WINDOW_WIDTH - 1, TITLE_TOP + LINE_BAND - 1};
}
rig::Box held_band()
{
    return {0, HELD_TOP, WINDOW_WIDTH - 1, HELD_TOP + LINE_BAND - 1};
}

rig::Rig* PianoSession::rig_ = nullptr;
std::string PianoSession::rig_error_;

void PianoSession::SetUpTestSuite()
{
    start_rig({});
}

void PianoSession::start_rig(const rig::RigOptions& options)
{
    try {
        rig_ = new rig::Rig(options);
        rig_error_.clear();
    } catch (const std::exception& e) {
        rig_error_ = e.what();
    }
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
    artefacts_ = rig::artifacts_dir(name);

    x_ = std::make_unique<rig::XClient>(rig_->x()->display());
    const auto held = keys_held_at_start();
    if (!held.empty())
        x_->press_together(held);

    rig::LaunchOptions options;
    options.environment = rig_->program_environment();
    options.output_dir = artefacts_;
    program_ = rig::launch(options);

    const auto found = x_->find_window(program_->pid(), START_LIMIT);
    ASSERT_TRUE(found) << "no window of the program within " << START_LIMIT.count() << " ms ("
                       << (program_->running() ? "still running"
                                               : program_->wait(rig::milliseconds{0}).describe())
                       << "); " << artefacts_note();
    window_ = *found;
    ASSERT_TRUE(x_->wait_mapped(window_, START_LIMIT)) << "window never mapped; " << artefacts_note();
    // The first frame is there once the title's white pixels are.
    const auto [image, shown] = wait_for_picture(
        [](const rig::Image& i) { return !rig::bright_box(i, title_band()).empty(); }, START_LIMIT);
    ASSERT_TRUE(shown) << "no title on screen within " << START_LIMIT.count() << " ms, saw "
                       << rig::bright_box(image, rig::whole(image)).describe() << " lit; "
                       << artefacts_note();
}

void PianoSession::TearDown()
{
    const bool failed = HasFailure();
    if (failed && x_ && window_ && program_ && program_->running())
        keep(x_->capture(window_), "screen-at-end");
    if (recorder_)
        recorder_->stop();  // also writes the .wav beside the raw file
    if (program_)
        program_->kill();
    recorder_.reset();
    program_.reset();
    // Also lets go of any key the test left held, so the next run starts clean.
    x_.reset();
    if (!failed) {
        std::error_code ignored;
        std::filesystem::remove_all(artefacts_, ignored);
    }
}

rig::Recorder& PianoSession::record()
{
    if (!recorder_) {
        recorder_ = std::make_unique<rig::Recorder>(*rig_->sound(), artefacts_ / "sound.raw");
        if (!recorder_->wait_started(START_LIMIT))
            ADD_FAILURE() << "the recorder got no sound data from the sink";
    }
    return *recorder_;
}

std::pair<rig::Image, bool> PianoSession::wait_for_picture(const std::function<bool(const rig::Image&)>& done,
                                                           rig::milliseconds limit)
{
    // Gives up early once the program has ended: nothing will change then.
    auto [image, ok] = x_->wait_for_image(
        window_, [&](const rig::Image& i) { return done(i) || !program_->running(); }, limit);
    const bool done_now = ok && done(image);
    return {std::move(image), done_now};
}

std::filesystem::path PianoSession::keep(const rig::Image& image, const std::string& name) const
{
    const auto path = artefacts_ / (name + ".png");
    if (!image.empty())
        image.save_png(path);
    return path;
}

std::string PianoSession::artefacts_note() const
{
    return "artefacts (screenshots, sound.wav, stdout.txt, stderr.txt) in " + artefacts_.string();
}

}  // namespace e2e
