// Recorded sound: the sink's recording with the control's beside it, the
// sample files, WAV files. One of the headers rig.h gathers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "basics.h"
#include "servers.h"

namespace rig {

// ---------------------------------------------------------------- sound

// Mono sound: the left and right channels averaged, in [-1, 1].
struct Sound {
    int rate = SAMPLE_RATE;
    std::vector<float> samples;

    double seconds() const { return static_cast<double>(samples.size()) / rate; }
    std::size_t index_of(double seconds) const;
    // Samples [from, to) in seconds, clipped to what exists.
    std::span<const float> between(double from, double to) const;
};

struct Dropout;

// Raw 16-bit little-endian samples, the byte order the rig asks parec and
// pacat for (s16le) and WAV files hold: read and written byte by byte, so
// that they mean the same on a big-endian machine as on a little-endian one.
std::int16_t s16le_sample(const std::uint8_t* bytes);
void append_s16le(std::vector<std::uint8_t>& bytes, std::span<const std::int16_t> samples);
// Raw s16le stereo frames (a recording) as mono.
Sound mono_of_s16le(std::span<const std::uint8_t> bytes);

// Records the sound server's sink monitor (parec, s16le stereo at SAMPLE_RATE) from
// construction until stop(), timestamping what arrives so that a wall clock
// time can be turned into a position in the recording; and beside it, the
// same way, the server's control sink (SoundServer), whose gaps are the
// server's own.
class Recorder {
public:
    // The raw stream goes to raw_file (s16le, 2 channels, SAMPLE_RATE), the
    // control's beside it (<stem>-control.raw).
    Recorder(const SoundServer& server, std::filesystem::path raw_file);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // True once sound data has been flowing for a little while.
    bool wait_started(milliseconds limit);
    // Position (seconds from the recording's first frame) the sink was
    // playing at wall clock time t. Never later than the true position: the
    // first frame is dated by the earliest arrival seen, and a frame arrives
    // only after it was played. Error: a few milliseconds.
    double position_at(Clock::time_point t) const;
    // Seconds recorded so far.
    double recorded_seconds() const;
    // What has been recorded so far, as mono.
    Sound snapshot() const;
    // Snapshots until done(sound) holds, on a snapshot taken while the
    // server runs (server_sounding), or the limit passes.
    std::pair<Sound, bool> wait_for(const std::function<bool(const Sound&)>& done, milliseconds limit) const;
    // Whether the control tone sounds at the end of its recording so far:
    // false while the server is stalled (true before the control has
    // recorded anything).
    bool server_sounding() const;
    // The control recorded so far, as mono: the steady tone, on its own
    // timeline.
    Sound control_snapshot() const;
    // The control's dropouts so far, placed on the sink recording's timeline
    // by the wall clock (each recording dated as position_at says, so the
    // two agree to a few milliseconds): the gaps the server made.
    std::vector<Dropout> server_dropouts() const;
    // Stops recording; returns everything recorded. The first stop also
    // writes WAV copies next to the raw files (same names, .wav) for
    // listening.
    Sound stop();

    const std::filesystem::path& raw_file() const { return raw_file_; }
    // The control's raw stream, beside raw_file (name-control.raw).
    const std::filesystem::path& control_raw_file() const { return control_raw_file_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::filesystem::path raw_file_;
    std::filesystem::path control_raw_file_;
};

// An Ogg Vorbis sample file (e.g. media/Piano.ff.C3.ogg) decoded to 16 bits
// as the program's loader does, every channel kept: frames interleaved, in
// [-1, 1].
struct SampleFile {
    int rate = SAMPLE_RATE;
    int channels = 1;
    std::vector<float> interleaved;

    std::size_t frames() const { return interleaved.size() / static_cast<std::size_t>(channels); }
    // The channels averaged.
    Sound mono() const;
};
SampleFile decode_sample_file(const std::filesystem::path& path);
// The same, mixed down to mono.
Sound load_sample_file(const std::filesystem::path& path);
// A 16-bit PCM WAV file: a mono sound, or interleaved frames of any channels.
void save_wav(const Sound& sound, const std::filesystem::path& path);
void save_wav(std::span<const std::int16_t> interleaved, int channels, int rate, const std::filesystem::path& path);

}  // namespace rig
