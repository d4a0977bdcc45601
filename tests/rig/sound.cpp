// Recording the null sink's monitor, reading recordings and sample files.
#include <fcntl.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal.h"

namespace rig {

namespace {

// Records a sound server's two monitors and turns raw 16-bit samples, recordings and Ogg Vorbis
// files into float sound, or sound into WAV files. Each of a recorder's two captures has a parec
// process and a reader thread that appends to a byte buffer under a lock, while queries copy that
// buffer and convert the copy to mono. The earliest possible start time of each capture links wall
// clock times to recording positions and puts both recordings on one timeline. Stopping ends parec
// first, which lets the reader run out, and only then closes the pipe and writes the WAV copy.
constexpr int CHANNELS = 2;
constexpr std::size_t FRAME_BYTES = CHANNELS * sizeof(std::int16_t);

}  // namespace

// The bytes are joined as unsigned and only then read as signed: 0x00 0x80 gives 0x8000, which is
// -32768.
std::int16_t s16le_sample(const std::uint8_t* bytes)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8));
}

// The inverse of s16le_sample, low byte first: -2 is 0xFFFE and is appended as FE FF.
void append_s16le(std::vector<std::uint8_t>& bytes, std::span<const std::int16_t> samples)
{
    for (const std::int16_t v : samples) {
        const auto u = static_cast<std::uint16_t>(v);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
}

Sound mono_of_s16le(std::span<const std::uint8_t> bytes)
{
    Sound sound;
    sound.rate = SAMPLE_RATE;
    // A read may end in the middle of a frame; the division leaves the incomplete frame out, and a
    // later snapshot has it whole.
    const std::size_t frames = bytes.size() / FRAME_BYTES;
    sound.samples.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint8_t* frame = bytes.data() + i * FRAME_BYTES;
        // 65536 is 2 channels times 32768, so one division averages and scales: left 16384 and
        // right 0 give 0.25.
        sound.samples[i] = static_cast<float>((s16le_sample(frame) + s16le_sample(frame + 2)) / 65536.0);
    }
    return sound;
}

std::size_t Sound::index_of(double seconds) const
{
    // Negative times must stop here, since converting a negative double to an unsigned index is
    // undefined.
    if (seconds <= 0)
        return 0;
    // Rounds to the nearest sample, at most one past the last: at a rate of 1000, 0.0126 s gives
    // 13.
    return std::min(samples.size(), static_cast<std::size_t>(seconds * rate + 0.5));
}

std::span<const float> Sound::between(double from, double to) const
{
    const std::size_t a = index_of(from);
    // A range that ends before it starts becomes empty; without the max, b - a would wrap to a
    // huge count.
    const std::size_t b = std::max(a, index_of(to));
    return std::span<const float>(samples).subspan(a, b - a);
}

// ---------------------------------------------------------------- Recorder

namespace {

// One monitor recorded by parec into memory and a raw file, each arrival
// timestamped.
struct Capture {
    // Above 0 while the recording runs; stop() sets it back to -1, which turns later calls into
    // no-ops.
    pid_t parec = -1;
    int pipe_in = -1;
    std::thread reader;
    // Guards bytes and origin, which the reader thread changes while other threads query them;
    // mutable so that const queries can take it.
    mutable std::mutex lock;
    std::vector<std::uint8_t> bytes;
    // Wall clock time of the recording's frame 0, as tight as the arrival
    // times allow: a frame can only arrive after it was played.
    std::optional<Clock::time_point> origin;
    std::ofstream file;
    std::filesystem::path raw_file;

    Capture(const SoundServer& server, const std::string& source, std::filesystem::path raw) : raw_file(std::move(raw))
    {
        file.open(raw_file, std::ios::binary | std::ios::trunc);
        // Checked before the spawn, so a file that cannot be opened leaves no parec running.
        if (!file)
            throw std::runtime_error("cannot write " + raw_file.string());
        detail::SpawnOptions spawn;
        spawn.argv = {"parec",
                      "--device=" + source,
                      "--raw",
                      "--format=s16le",
                      "--rate=" + std::to_string(SAMPLE_RATE),
                      "--channels=" + std::to_string(CHANNELS),
                      "--latency-msec=5"};
        spawn.environment = server.client_environment(Environment::inherited());
        spawn.stderr_file = raw_file.string() + ".parec.log";
        std::tie(parec, pipe_in) = detail::spawn_with_pipe(std::move(spawn), detail::Pipe::from_child);
        reader = std::thread([this] {
            std::uint8_t buffer[4096];
            for (;;) {
                const ssize_t n = read(pipe_in, buffer, sizeof buffer);
                // Taken before waiting for the lock, so that a long snapshot in another thread
                // does not make the arrival look later than it was.
                const auto now = Clock::now();
                if (n <= 0)
                    break;
                const std::scoped_lock hold(lock);
                bytes.insert(bytes.end(), buffer, buffer + n);
                file.write(reinterpret_cast<const char*>(buffer), n);
                // The bytes just read are already counted, so this dates frame 0 from the newest
                // frame. With 0.5 s held at 10.53 the candidate is 10.03; with 1.0 s at 11.01 it
                // is 10.01, which replaces it as the tighter bound.
                const auto candidate =
                    now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_locked()));
                if (!origin || candidate < *origin)
                    origin = candidate;
            }
        });
    }

    ~Capture() { stop(); }

    // The caller must hold the lock. It is not taken here because the reader calls this with it
    // held, and a std::mutex cannot be locked twice by one thread.
    double seconds_locked() const { return static_cast<double>(bytes.size() / FRAME_BYTES) / SAMPLE_RATE; }
    double seconds() const
    {
        const std::scoped_lock hold(lock);
        return seconds_locked();
    }
    std::optional<Clock::time_point> first_frame() const
    {
        const std::scoped_lock hold(lock);
        return origin;
    }
    Sound snapshot() const
    {
        const std::scoped_lock hold(lock);
        return mono_of_s16le(bytes);
    }
    // Ends the recording; the first call also writes a WAV copy next to the
    // raw file (same name, .wav) for listening.
    void stop()
    {
        if (parec <= 0)
            return;
        // The order matters: parec's end closes its side of the pipe, the reader's read then
        // returns 0 and the join can finish. The descriptor is closed only after that, when no
        // thread reads from it.
        detail::stop_group(parec, SERVER_STOP_LIMIT);
        parec = -1;
        if (reader.joinable())
            reader.join();
        close(pipe_in);
        file.close();
        std::filesystem::path wav = raw_file;
        wav.replace_extension(".wav");
        // The bytes stay in memory, so snapshots still work after the stop.
        save_wav(snapshot(), wav);
    }
};

double seconds_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

struct Recorder::State {
    State(const SoundServer& server, const std::filesystem::path& sink_file, const std::filesystem::path& control_file)
        : sink(server, server.monitor(), sink_file), control(server, server.control_monitor(), control_file)
    {
    }
    Capture sink;
    Capture control;
};

Recorder::Recorder(const SoundServer& server, std::filesystem::path raw_file)
    : raw_file_(std::move(raw_file)),
      control_raw_file_(raw_file_.parent_path() /
                        (raw_file_.stem().string() + "-control" + raw_file_.extension().string()))
{
    // Built in the body because state_ is declared before the two paths, which must be set before
    // the captures open their files.
    state_ = std::make_unique<State>(server, raw_file_, control_raw_file_);
}

// Defined here, where State is a complete type, as the unique_ptr needs to delete it. Captures
// still running are stopped by their own destructors.
Recorder::~Recorder() = default;

bool Recorder::wait_started(milliseconds limit)
{
    // A tenth of a second in, the origin estimates have seen enough arrivals.
    return poll_until([&] { return state_->sink.seconds() >= 0.1 && state_->control.seconds() >= 0.1; }, limit,
                      milliseconds{20});
}

double Recorder::position_at(Clock::time_point t) const
{
    // The origin can still move earlier as data arrives, so the same t may later give a slightly
    // larger position. Before the first arrival the answer is 0.
    const auto origin = state_->sink.first_frame();
    return origin ? seconds_between(*origin, t) : 0.0;
}

double Recorder::recorded_seconds() const
{
    return state_->sink.seconds();
}

Sound Recorder::snapshot() const
{
    return state_->sink.snapshot();
}

std::pair<Sound, bool> Recorder::wait_for(const std::function<bool(const Sound&)>& done, milliseconds limit) const
{
    Sound sound;
    const bool ok = poll_until(
        [&] {
            sound = snapshot();
            // done is not called while the server is stalled. The caller gets the last snapshot
            // taken, even when the limit passes.
            return server_sounding() && done(sound);
        },
        limit, milliseconds{20});
    return {std::move(sound), ok};
}

// The end of the control looked at: a few of its tone's periods.
constexpr double CONTROL_END = 0.005;

// A sound server stalled under load (seen for 5 s under PipeWire) leaves
// every stream silent until it runs again. A recording read in the middle of
// such a stall ends in a silence that is no dropout yet, with no sound after
// it, and would be judged as if the notes had ended there: it is read only
// while the control tone sounds at its end.
bool Recorder::server_sounding() const
{
    if (!state_->control.first_frame())
        return true;
    const Sound control = control_snapshot();
    const double end = control.seconds();
    // With 2 s recorded this looks at 1.995 to 2 s; a shorter control than the window is clipped
    // at its start.
    return rms(control.between(end - CONTROL_END, end)) > SILENCE;
}

Sound Recorder::control_snapshot() const
{
    return state_->control.snapshot();
}

std::vector<Dropout> Recorder::server_dropouts() const
{
    const auto sink = state_->sink.first_frame();
    const auto control = state_->control.first_frame();
    if (!sink || !control)
        return {};
    std::vector<Dropout> gaps = dropouts(control_snapshot());
    // With the sink's origin at 10.00 and the control's at 10.02, a control gap at 3.00 happened
    // at 13.02, so it lies at 3.02 in the sink's recording.
    for (Dropout& gap : gaps)
        gap.at += seconds_between(*sink, *control);
    return gaps;
}

Sound Recorder::stop()
{
    state_->control.stop();
    state_->sink.stop();
    return snapshot();
}

// ---------------------------------------------------------------- files

SampleFile decode_sample_file(const std::filesystem::path& path)
{
    // Decoded to 16-bit signed samples as Allegro's loader does it, asked
    // for in little-endian order (ov_read's 0) and read so.
    OggVorbis_File file;
    if (ov_fopen(path.c_str(), &file) != 0)
        throw std::runtime_error("cannot decode " + path.string());
    const vorbis_info* info = ov_info(&file, -1);
    SampleFile decoded;
    decoded.rate = static_cast<int>(info->rate);
    decoded.channels = info->channels;
    char buffer[8192];
    int section = 0;
    for (;;) {
        // Asks for 2-byte signed samples. The result is a byte count, often less than the buffer,
        // 0 at the end and negative on an error.
        const long n = ov_read(&file, buffer, sizeof buffer, 0, 2, 1, &section);
        if (n < 0) {
            // OggVorbis_File is a C struct without a destructor, so it must be released by hand
            // before the throw as well.
            ov_clear(&file);
            throw std::runtime_error("corrupt data in " + path.string());
        }
        if (n == 0)
            break;
        for (long i = 0; i + 1 < n; i += 2)
            decoded.interleaved.push_back(
                static_cast<float>(s16le_sample(reinterpret_cast<const std::uint8_t*>(buffer + i)) / 32768.0));
    }
    ov_clear(&file);
    return decoded;
}

Sound SampleFile::mono() const
{
    // Each frame's channels lie side by side: with two channels, frame 3 is at indexes 6 and 7,
    // and values 0.5 and -0.1 there give 0.2.
    Sound sound;
    sound.rate = rate;
    sound.samples.resize(frames());
    for (std::size_t i = 0; i < frames(); ++i) {
        double sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += interleaved[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
        sound.samples[i] = static_cast<float>(sum / channels);
    }
    return sound;
}

Sound load_sample_file(const std::filesystem::path& path)
{
    return decode_sample_file(path).mono();
}

void save_wav(std::span<const std::int16_t> interleaved, int channels, int rate, const std::filesystem::path& path)
{
    std::ofstream out(path, std::ios::binary);
    // Writes the lowest bytes of v, least significant first, as WAV fields require whatever the
    // machine's own byte order.
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.put(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const auto data_bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
    const auto frame_bytes = static_cast<std::uint32_t>(channels * 2);
    out.write("RIFF", 4);
    // Counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk, 8 of the data
    // chunk's header, then the samples. 100 stereo frames make 400 data bytes and 436 here.
    put(36 + data_bytes, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);  // PCM
    put(static_cast<std::uint32_t>(channels), 2);
    put(static_cast<std::uint32_t>(rate), 4);
    put(static_cast<std::uint32_t>(rate) * frame_bytes, 4);
    put(frame_bytes, 2);
    put(16, 2);
    out.write("data", 4);
    put(data_bytes, 4);
    for (const std::int16_t v : interleaved)
        put(static_cast<std::uint16_t>(v), 2);
}

void save_wav(const Sound& sound, const std::filesystem::path& path)
{
    std::vector<std::int16_t> pcm;
    // Full scale 1.0 becomes 32768, one more than 16 bits hold, so it is clamped to 32767 before
    // the cast; 0.5 becomes 16384.
    for (float s : sound.samples)
        pcm.push_back(static_cast<std::int16_t>(std::clamp(s * 32768.0f, -32768.0f, 32767.0f)));
    save_wav(pcm, 1, sound.rate, path);
}

}  // namespace rig
