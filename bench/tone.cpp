// The sound server's own floor beside the piano's key to ear: a plain tone
// played by pacat, written as the library's PulseAudio driver writes its
// mixer's output (blocks of 1024 frames, s16le stereo at the voice's rate,
// rig::SAMPLE_RATE, into a stream that asks for a 50 ms buffer and leaves the rest to the
// server), found in the recording of the sink from the moment its first
// block was handed to pacat, and from the moment it was asked for. What the
// piano takes beyond it is the wait for the mixer's next block and the
// program's.
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <span>
#include <thread>

#include "bench.h"
#include "figures.h"
#include "hearing.h"

namespace bench {

namespace {

constexpr int TONE_CHANNELS = rig::PacatFeeder::CHANNELS;
constexpr std::size_t BLOCK_SAMPLES = rig::MIXER_BLOCK * TONE_CHANNELS;
constexpr std::size_t BLOCK_BYTES = BLOCK_SAMPLES * sizeof(std::int16_t);
// The library's driver asks its stream for a target length of 50 ms
// (pa_usec_to_bytes(50000)) and for the server's defaults otherwise:
// pacat's --latency-msec asks the same.
constexpr int LIBRARY_BUFFER_MSEC = 50;
// Each tone: a sine from its zero crossing, a few blocks long, so that its
// first sample above silence is its start.
constexpr int TONE_BLOCKS = 4;
constexpr double TONE_HZ = 440;
constexpr double TONE_LEVEL = 0.25;

std::vector<std::int16_t> tone_blocks()
{
    std::vector<std::int16_t> tone(BLOCK_SAMPLES * TONE_BLOCKS);
    for (std::size_t frame = 0; frame < tone.size() / TONE_CHANNELS; ++frame) {
        const double value =
            TONE_LEVEL * std::sin(2 * std::numbers::pi * TONE_HZ * static_cast<double>(frame) / rig::SAMPLE_RATE);
        for (int channel = 0; channel < TONE_CHANNELS; ++channel)
            tone[frame * TONE_CHANNELS + channel] = static_cast<std::int16_t>(std::lround(value * 32767));
    }
    return tone;
}

// pacat fed through a pipe that holds one block: the next block is asked
// for only once pacat has taken the last, so a tone asked for meanwhile
// goes into that next block, as a note started while the library's mixing
// thread waits on the stream goes into its next pass. Silence is written in
// between, so the stream plays on as the piano's does.
class TonePlayer {
public:
    TonePlayer(rig::Environment environment, const std::filesystem::path& dir)
        : pacat_({"--latency-msec=" + std::to_string(LIBRARY_BUFFER_MSEC)}, std::move(environment), dir,
                 // One page, one block: a write waits for pacat to have read the last.
                 static_cast<int>(BLOCK_BYTES), [this] { return next_block(); })
    {
    }

    // A tone, in the next block written; the moment it was asked for.
    Clock::time_point ask()
    {
        const std::lock_guard lock(mutex_);
        ++asked_;
        return Clock::now();
    }

    // When each tone's first block was handed to pacat, in the order asked.
    std::vector<Clock::time_point> handed()
    {
        const std::lock_guard lock(mutex_);
        return handed_;
    }

    std::string stderr_text() const { return pacat_.stderr_text(); }

private:
    const std::vector<std::int16_t> tone_ = tone_blocks();
    const std::vector<std::int16_t> silence_ = std::vector<std::int16_t>(BLOCK_SAMPLES, 0);
    int tone_block_ = TONE_BLOCKS;  // none sounding
    std::mutex mutex_;
    int asked_ = 0;
    std::vector<Clock::time_point> handed_;
    rig::PacatFeeder pacat_;  // last: its thread starts once the rest is in place

    // On the feeder's thread, once the pipe has room for a block.
    std::span<const std::int16_t> next_block()
    {
        if (tone_block_ == TONE_BLOCKS) {
            const std::lock_guard lock(mutex_);
            if (static_cast<int>(handed_.size()) < asked_) {
                handed_.push_back(Clock::now());
                tone_block_ = 0;
            }
        }
        if (tone_block_ == TONE_BLOCKS)
            return silence_;
        return std::span(tone_).subspan(BLOCK_SAMPLES * static_cast<std::size_t>(tone_block_++), BLOCK_SAMPLES);
    }
};

}  // namespace

void tone_to_ear(Bench& bench, const std::string& name, const std::string& scope, int latency)
{
    ClientRun run(bench, name);
    TonePlayer player(run.environment(latency), run.dir);
    // Ready once a first tone is heard.
    run.wait_heard(player.ask(), rig::READY_LIMIT, "pacat", [&] { return player.stderr_text(); });
    std::this_thread::sleep_for(EAR_SPACING);

    std::vector<Clock::time_point> asked;
    for (int i = 0; i < EAR_PRESSES; ++i) {
        asked.push_back(player.ask());
        std::this_thread::sleep_for(EAR_SPACING);
        // Anywhere in the block's cycle, as a key press comes.
        pause_between_presses(bench, 0ms, 25ms);
    }
    const std::vector<Clock::time_point> handed = player.handed();
    rig::Recorder& recorder = run.recorder;
    const rig::Sound sound = finish_recording(bench, recorder, recorder.position_at(asked.back()) + EAR_LOOK_AFTER);
    int unheard = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const double due = recorder.position_at(asked[i]);
        const auto onset = rig::first_sound(sound, rig::SILENCE, due - EAR_LOOK_BEFORE);
        // The warm-up's tone was handed first.
        if (!onset || *onset > due + EAR_LOOK_AFTER || i + 1 >= handed.size()) {
            ++unheard;
            continue;
        }
        add(bench, scope, figure::TONE_EAR, (*onset - recorder.position_at(handed[i + 1])) * 1000);
        add(bench, scope, figure::TONE_EAR_FROM_ASKED, (*onset - due) * 1000);
    }
    if (unheard)
        remark(bench, name + ": " + std::to_string(unheard) + " of " + std::to_string(asked.size()) +
                          " tones not found in the recording");
}

}  // namespace bench
