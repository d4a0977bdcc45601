// Makes the README's recording: the piano under a private X server and sound
// server, its seven keys played in turn (A to G, C3 to B3), then all seven as
// one chord left to ring out. What the sink played is kept in stereo from the
// first note to the end of the ringing, checked as a listener would hear it
// (each note's pitch, the chord's onset, no dropouts) and encoded with oggenc. A take the
// checks reject, typically one with a dropout on a busy machine, is played
// again. Usage: readme_recording OUT.ogg
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hearing.h"
#include "piano.h"
#include "readme_tool.h"
#include "rig.h"
#include "run.h"

namespace {

using namespace std::chrono_literals;
using rig::Clock;
using rig::piano::NOTE_COUNT;
using rig::piano::note_key;

// 120 beats a minute: one note a beat, each held for most of it, a beat's
// rest, then the chord, held for four beats.
constexpr auto BEAT = 500ms;
constexpr auto NOTE_HELD = 400ms;
constexpr auto CHORD_HELD = 2000ms;
// The recording keeps the ringing down to this level (about -80 dBFS), 20 dB
// under the rig's silence: a tail cut at rig::SILENCE would stop audibly when
// played loud.
constexpr double RINGING_FLOOR = 1e-4;
constexpr double PRE_ROLL = 0.02;  // seconds kept before the first note
constexpr double FADE = 0.5;       // seconds faded out at the end
constexpr int ATTEMPTS = 5;
constexpr const char* QUALITY = "4";  // oggenc's -q: transparent enough, about 130 kbit/s

constexpr int CHANNELS = 2;

// True once the last fifth of a second of the recording lies under the
// ringing's floor.
bool ringing_over(const rig::Sound& sound)
{
    return sound.seconds() > 0.2 && rig::rms(sound.between(sound.seconds() - 0.2, sound.seconds())) < RINGING_FLOOR;
}

// What is wrong with the take as a listener would hear it; empty if nothing.
std::string fault(const rig::Sound& sound, const rig::Recorder& recorder, const std::vector<rig::KeyTimes>& notes,
                  Clock::time_point chord)
{
    if (const auto drops = rig::dropouts(sound); !drops.empty())
        return std::to_string(drops.size()) + " dropout(s), the first at " + std::to_string(drops[0].at) + " s";
    for (int slot = 0; slot < NOTE_COUNT; ++slot) {
        const rig::HeardNote note =
            rig::hear_note(recorder, note_key(slot), notes[static_cast<std::size_t>(slot)], rig::milliseconds{0});
        if (!note.fault.empty())
            return note.fault;
    }
    const double at = recorder.position_at(chord);
    const double before = rig::rms(sound.between(at - 0.3, at));
    const double after = rig::rms(sound.between(at + 0.05, at + 0.35));
    if (after < 2 * before)
        return "the chord was not heard (" + std::to_string(after) + " RMS after it, " + std::to_string(before) +
               " before)";
    return {};
}

// The recorded frames [from, to), the last FADE seconds faded out, as a
// 16-bit stereo WAV file.
void save_excerpt(const std::filesystem::path& raw, std::size_t from, std::size_t to, const std::filesystem::path& wav)
{
    std::ifstream in(raw, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from * CHANNELS * 2));
    std::vector<std::int16_t> pcm((to - from) * CHANNELS);
    in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    const std::size_t frames = static_cast<std::size_t>(in.gcount()) / (CHANNELS * 2);
    const std::size_t fade = std::min(frames, static_cast<std::size_t>(FADE * rig::SAMPLE_RATE));
    for (std::size_t i = 0; i < fade; ++i) {
        const double gain = static_cast<double>(i) / static_cast<double>(fade);
        for (int c = 0; c < CHANNELS; ++c) {
            std::int16_t& s = pcm[(frames - 1 - i) * CHANNELS + static_cast<std::size_t>(c)];
            s = static_cast<std::int16_t>(std::lround(s * gain));
        }
    }

    rig::save_wav(std::span<const std::int16_t>(pcm).first(frames * CHANNELS), CHANNELS, rig::SAMPLE_RATE, wav);
}

// One take: the WAV it made, or nothing (with the reason said) if the take
// should be played again.
std::optional<std::filesystem::path> play_take(int attempt)
{
    rig::Rig rig;
    rig::PianoRun piano(rig, rig::RunOptions("readme_recording"));
    // Keys pressed before it is ready would go unheard: the piano listens
    // to the keyboard only once everything is loaded.
    if (const std::string missing = piano.wait_ready(); !missing.empty())
        throw std::runtime_error("the piano did not get ready: " + missing + "\n" + piano.report());
    rig::Recorder& recorder = piano.record();

    // Presses at a steady tempo: each one is timed from the first, so a late
    // one does not delay the rest.
    const Clock::time_point start = Clock::now();
    std::vector<rig::KeyTimes> notes;
    for (int slot = 0; slot < NOTE_COUNT; ++slot) {
        std::this_thread::sleep_until(start + slot * BEAT);
        notes.push_back(piano.press(note_key(slot).keysym));
        std::this_thread::sleep_until(start + slot * BEAT + NOTE_HELD);
        piano.release(note_key(slot).keysym);
    }
    std::this_thread::sleep_until(start + (NOTE_COUNT + 1) * BEAT);
    const Clock::time_point chord = piano.press_together(rig::piano::note_keysyms()).handled;
    std::this_thread::sleep_until(chord + CHORD_HELD);
    piano.release_together(rig::piano::note_keysyms());
    recorder.wait_for(ringing_over, rig::RING_OUT_LIMIT);
    const rig::Sound sound = recorder.stop();
    piano.quit();
    piano.wait_end();

    if (const std::string wrong = fault(sound, recorder, notes, chord); !wrong.empty()) {
        std::fprintf(stderr, "take %d: %s\n", attempt, wrong.c_str());
        return std::nullopt;
    }
    const double first = rig::first_sound(sound, rig::SILENCE).value_or(0.0);
    std::size_t last = sound.samples.size();
    while (last > 0 && std::abs(sound.samples[last - 1]) < RINGING_FLOOR)
        --last;
    const std::filesystem::path wav = piano.artefacts() / "recording.wav";
    save_excerpt(recorder.raw_file(), sound.index_of(std::max(0.0, first - PRE_ROLL)), last, wav);
    std::fprintf(stderr, "take %d: %.1f s kept\n", attempt, static_cast<double>(last) / sound.rate - first);
    return wav;
}

int make_recording(const char* out)
{
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        const std::optional<std::filesystem::path> wav = play_take(attempt);
        if (!wav)
            continue;
        const rig::ToolRun encode = rig::run_tool(
            {"oggenc", "--quiet", "-q", QUALITY, "-o", std::filesystem::absolute(out).string(), wav->string()});
        if (!encode.succeeded()) {
            std::fprintf(stderr, "oggenc failed: %s\n", encode.describe().c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "no take out of %d was clean\n", ATTEMPTS);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    return run_readme_tool(argc, argv, "readme_recording OUT.ogg", make_recording);
}
