// What the piano sounds like: each note key's pitch, presses that layer, a
// chord that starts together. Heard through the null sink's monitor and
// compared with the sample files the program plays.
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <thread>
#include <tuple>

#include "call_log.h"
#include "session.h"

namespace e2e {
namespace {

using rig::Sound;

// Below this the recording counts as silent (about -60 dBFS; the notes
// peak near -18 dBFS).
constexpr double SILENCE = 1e-3;

using rig::piano::NoteKey;

// A key's time on the recording's timeline is a lower bound: the recorder
// dates its first frame by the earliest arrival it saw, and a frame arrives
// only after it was played. A note placed in the recording may still seem
// this much early: PipeWire resamples between the program's rate and the
// graph's, moving a sound's first samples by up to a millisecond.
constexpr double PLACEMENT_SLACK = 0.001;

Sound note_file(const NoteKey& key)
{
    return rig::load_sample_file(rig::build_dir() / key.file);
}

// "A3 +12 cents", for saying what was heard instead.
std::string nearest_note(double hz)
{
    static const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    const double semitones = 12 * std::log2(hz / 440.0) + 57;  // from C0
    const long nearest = std::lround(semitones);
    std::ostringstream out;
    out << names[((nearest % 12) + 12) % 12] << nearest / 12 << " " << std::showpos
        << std::lround((semitones - static_cast<double>(nearest)) * 100) << " cents";
    return out.str();
}

// A note file placed at a sample position of the recording.
struct Placed {
    const Sound* note;
    long start;
    long stop = -1;  // cut off here (-1: plays to its end)
};

// What the recording would hold if exactly these notes sounded.
std::vector<float> mix(const std::vector<Placed>& notes, std::size_t length)
{
    std::vector<float> out(length, 0.0f);
    for (const Placed& p : notes) {
        const long end = p.stop < 0 ? p.start + static_cast<long>(p.note->samples.size()) : p.stop;
        for (long i = std::max(0L, p.start); i < std::min(end, static_cast<long>(length)); ++i)
            out[static_cast<std::size_t>(i)] += p.note->samples[static_cast<std::size_t>(i - p.start)];
    }
    return out;
}

struct Fit {
    double gain = 0;      // recording = gain * model + residual
    double residual = 1;  // residual RMS / recording RMS
};

// Least-squares fit of the model to the recording over [from, to) samples.
Fit fit(const std::vector<float>& recording, const std::vector<float>& model, long from, long to)
{
    double rm = 0, mm = 0, rr = 0;
    for (long i = std::max(0L, from); i < std::min<long>(to, static_cast<long>(recording.size())); ++i) {
        const double r = recording[static_cast<std::size_t>(i)];
        const double m = model[static_cast<std::size_t>(i)];
        rm += r * m;
        mm += m * m;
        rr += r * r;
    }
    Fit f;
    if (mm <= 0 || rr <= 0)
        return f;
    f.gain = rm / mm;
    f.residual = std::sqrt(std::max(0.0, rr - f.gain * rm) / rr);
    return f;
}

std::vector<float> minus(const std::vector<float>& a, const std::vector<float>& b, double gain)
{
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        out[i] = static_cast<float>(a[i] - gain * b[i]);
    return out;
}

// Least-squares amplitudes x for recording ~ sum of x[k] * columns[k] over
// [from, to), and the residual left (RMS relative to the recording's).
std::pair<std::vector<double>, double> amplitudes(const std::vector<std::vector<float>>& columns,
                                                  const std::vector<float>& recording, long from, long to)
{
    const std::size_t n = columns.size();
    const auto a = static_cast<std::size_t>(std::max(0L, from));
    const auto b = std::min(static_cast<std::size_t>(to), recording.size());
    // Normal equations, solved by Gauss-Jordan elimination with pivoting.
    std::vector<std::vector<double>> m(n, std::vector<double>(n + 1, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i; j < n; ++j) {
            double sum = 0;
            for (std::size_t t = a; t < b; ++t)
                sum += static_cast<double>(columns[i][t]) * columns[j][t];
            m[i][j] = m[j][i] = sum;
        }
        for (std::size_t t = a; t < b; ++t)
            m[i][n] += static_cast<double>(columns[i][t]) * recording[t];
    }
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t pivot = c;
        for (std::size_t i = c + 1; i < n; ++i)
            if (std::abs(m[i][c]) > std::abs(m[pivot][c]))
                pivot = i;
        std::swap(m[c], m[pivot]);
        if (std::abs(m[c][c]) < 1e-12)
            continue;
        for (std::size_t i = 0; i < n; ++i) {
            if (i == c)
                continue;
            const double f = m[i][c] / m[c][c];
            for (std::size_t j = c; j <= n; ++j)
                m[i][j] -= f * m[c][j];
        }
    }
    std::vector<double> x(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        if (std::abs(m[i][i]) >= 1e-12)
            x[i] = m[i][n] / m[i][i];
    double left = 0, total = 0;
    for (std::size_t t = a; t < b; ++t) {
        double model = 0;
        for (std::size_t k = 0; k < n; ++k)
            model += x[k] * columns[k][t];
        left += (recording[t] - model) * (recording[t] - model);
        total += static_cast<double>(recording[t]) * recording[t];
    }
    return {x, total > 0 ? std::sqrt(left / total) : 1.0};
}

// For failure messages: each dropout in a recording, and how it was read.
std::string dropout_note(const rig::Mended& mended)
{
    if (mended.readings.empty())
        return "no dropouts";
    std::ostringstream out;
    out << mended.readings.size() << " dropout(s) in the recording:";
    for (const rig::Mended::Reading& r : mended.readings)
        out << " " << r.dropout.seconds * 1000 << " ms at " << r.dropout.at << " s (the sound after it "
            << r.late * 1000 << " ms late)";
    return out.str();
}

struct Heard {
    Sound recording;
    // The recording with every dropout read as a delay: the sound's length
    // and onset, before it is lined up with a model of what was played.
    rig::Mended mended;
    std::optional<double> onset;
    std::vector<rig::Dropout> dropouts;

    std::string note() const { return dropout_note(mended); }
};

// Waits until the recording holds a sound and `after` seconds past its
// start, not counting dropouts: a busy machine may starve the player for a
// moment, and the sink then plays silence until it catches up.
Heard hear(rig::Recorder& recorder, double after, rig::milliseconds limit = HEAR_LIMIT)
{
    Heard heard;
    recorder.wait_for(
        [&](const Sound& s) {
            if (rig::ends_in_dropout(s))
                return false;
            heard.recording = s;
            heard.mended = rig::mend_dropouts(s);
            heard.onset = rig::first_sound(heard.mended.sound, SILENCE);
            return heard.onset && heard.mended.sound.seconds() >= *heard.onset + after;
        },
        limit);
    if (heard.onset && heard.mended.sound.seconds() < *heard.onset + after)
        heard.onset.reset();
    heard.dropouts = rig::dropouts(recorder.snapshot());
    return heard;
}

// ---------------------------------------------------------------- note keys

class NoteKeySounds : public PianoSession, public ::testing::WithParamInterface<NoteKey> {};

TEST_P(NoteKeySounds, ItsNoteAtItsPitch)
{
    const NoteKey& key = GetParam();
    rig::Recorder& recorder = record();
    const rig::KeyTimes down = run().press(key.keysym);
    const double sent = recorder.position_at(down.sent);
    const double pressed = recorder.position_at(down.handled);
    const Heard heard = hear(recorder, 0.5);
    const Sound& sound = heard.mended.sound;
    const auto& onset = heard.onset;
    run().release(key.keysym);
    ASSERT_TRUE(onset) << "key " << key.key << " pressed at " << pressed
                       << " s into the recording: nothing heard within " << HEAR_LIMIT.count() << " ms; "
                       << heard.note();
    EXPECT_GT(*onset, sent - PLACEMENT_SLACK) << "sound at " << *onset << " s, before key " << key.key
                                              << " was pressed at " << sent << " s; " << heard.note();
    EXPECT_LT(*onset, pressed + 0.5) << "key " << key.key << " pressed at " << pressed << " s, its note began only at "
                                     << *onset << " s; " << heard.note();

    // A tenth of a second in: past the hammer's noise and the attack's
    // slight sharpness.
    const auto hz = rig::pitch_hz(sound.between(*onset + 0.1, *onset + 0.4), sound.rate);
    ASSERT_TRUE(hz) << "key " << key.key << ": no pitch in the sound at " << *onset + 0.1 << " s; " << heard.note();
    EXPECT_NEAR(*hz / key.hz, 1.0, 0.015)
        << "key " << key.key << " should sound " << key.note << " (" << key.hz << " Hz), heard " << *hz << " Hz ("
        << nearest_note(*hz) << ") at " << *onset << " s; " << heard.note();

    const auto starts = heard.mended.note_starts();
    EXPECT_EQ(starts.size(), 1u) << "one press of key " << key.key << " should start one note; the recording has "
                                 << starts.size() << " onsets; " << heard.note();
}

INSTANTIATE_TEST_SUITE_P(Keys, NoteKeySounds, ::testing::ValuesIn(rig::piano::note_keys()),
                         [](const auto& info) { return std::string(info.param.key) + "_" + info.param.note; });

// ---------------------------------------------------------------- logged runs

// The program's calls are logged from outside, to tell when it started each
// note and which presses it handled in one go, with no frame drawn between
// them: the notes are judged against the program's own handling of the
// keys, not against how quickly a busy machine let it run.
class LoggedSession : public PianoSession {
protected:
    void configure(rig::RunOptions& options) const override
    {
        options.preload = preload::logging_to(rig::artefacts_dir(options.name) / CALL_LOG);
    }
    static constexpr const char* CALL_LOG = "calls.log";
    static std::filesystem::path call_log(const rig::PianoRun& run) { return run.artefacts() / CALL_LOG; }
};

// When the program set a note's instance playing, in the order it did so.
std::vector<rig::Clock::time_point> note_start_calls(const std::filesystem::path& log)
{
    preload::CallLog calls(log);
    calls.update();
    std::vector<rig::Clock::time_point> starts;
    for (const preload::Call& call : calls.calls())
        if (call.by_program() && call.function == "al_set_sample_instance_playing" && call.arguments.size() == 2 &&
            call.arguments[1] == "1")
            starts.push_back(call.end);
    return starts;
}

// ---------------------------------------------------------------- layering

using Layering = LoggedSession;

// Three quick presses of one key, each let go after half the gap: three
// notes that overlap, each to the end of its sample, not one note restarted.
TEST_F(Layering, ThreePressesSoundThreeWholeNotes)
{
    const NoteKey& key = rig::piano::note_key(0);
    const Sound note = note_file(key);
    const double length = note.seconds();
    constexpr auto GAP = rig::milliseconds{60};
    rig::Recorder& recorder = record();

    // Stimulus timing, not a wait for a result: presses GAP apart.
    std::vector<rig::KeyTimes> pressed;
    const auto start = rig::Clock::now();
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_until(start + i * GAP);
        pressed.push_back(run().press(key.keysym));
        std::this_thread::sleep_until(start + i * GAP + GAP / 2);
        run().release(key.keysym);
    }
    // Time enough to hear all three notes to their ends.
    const Heard heard =
        hear(recorder, length + 0.6, HEAR_LIMIT + rig::milliseconds{static_cast<long>((length + 2) * 1000)});
    ASSERT_TRUE(heard.onset) << "nothing heard after three presses of key " << key.key << "; " << heard.note();

    // The program started three notes, each after its key went down.
    const std::vector<rig::Clock::time_point> started = note_start_calls(call_log(run()));
    ASSERT_EQ(started.size(), 3u) << "three presses of key " << key.key << " should start three notes; log "
                                  << call_log(run());
    // Both times are read from the same monotonic clock, the program's in
    // its own process: no slack is due.
    std::vector<double> calls;
    for (std::size_t i = 0; i < 3; ++i) {
        calls.push_back(recorder.position_at(started[i]));
        EXPECT_GE(started[i], pressed[i].sent)
            << "note " << i + 1 << " started at " << calls[i] << " s, before its key went down at "
            << recorder.position_at(pressed[i].sent) << " s";
    }

    // The mixer starts a note at the start of its next block, so the later
    // notes start whole blocks after the first: as many as lie between the
    // program's calls, give or take what a busy machine does to the mixer's
    // pace (the mixer may run behind, then catch up). The first note lies at
    // the first sound; the later ones where the three, equally loud, best
    // explain the recording's first second, lined up with each placement
    // tried (a dropout early on would otherwise misplace them).
    constexpr long BLOCK = 1024;
    const long rate = heard.recording.rate;
    const long first = static_cast<long>(*heard.onset * rate);
    const auto attack = std::span<const float>(note.samples).subspan(0, static_cast<std::size_t>(0.05 * rate));
    const long at = rig::best_match(heard.mended.sound.samples, attack, first - rate / 200, first + rate / 200).first;
    double dropped = 0;
    for (const rig::Dropout& d : heard.dropouts)
        dropped += d.seconds;
    const long most_blocks = static_cast<long>(std::ceil(((calls[2] - calls[0]) + dropped) * rate / BLOCK)) + 4;
    rig::Mended mended;
    std::vector<Placed> layered;
    double best = 2;
    for (long second = 0; second <= most_blocks; ++second) {
        for (long third = second; third <= most_blocks; ++third) {
            const std::vector<Placed> tried = {{&note, at}, {&note, at + second * BLOCK}, {&note, at + third * BLOCK}};
            rig::Mended lined_up =
                rig::mend_dropouts(heard.recording, mix(tried, heard.recording.samples.size() + rate));
            const auto& r = lined_up.sound.samples;
            const Fit f = fit(r, lined_up.as_heard(mix(tried, r.size())), at, at + rate);
            if (f.residual < best) {
                best = f.residual;
                layered = tried;
                mended = std::move(lined_up);
            }
        }
    }
    if (!mended.readings.empty())
        std::cout << "[ dropouts ] " << dropout_note(mended) << "\n";
    const Sound& sound = mended.sound;
    const auto& r = sound.samples;
    const long last = layered.back().start;
    const long end = last + static_cast<long>(note.samples.size());

    std::ostringstream where;
    where << "presses at";
    for (const rig::KeyTimes& p : pressed)
        where << " " << recorder.position_at(p.sent);
    where << " s, notes started by the program at";
    for (double c : calls)
        where << " " << c;
    where << " s, found starting at";
    for (const Placed& p : layered)
        where << " " << static_cast<double>(p.start) / rate;
    where << " s";

    // The whole recording, from the first onset to the end of the last
    // sample, is the three samples summed: each sounds to its end although
    // its key went up after 30 ms.
    const Fit three = fit(r, mended.as_heard(mix(layered, r.size())), layered[0].start, end);
    EXPECT_LT(three.residual, 0.05) << "the sound is not three whole notes layered: " << three.residual * 100
                                    << " % of it unexplained; " << where.str() << "; " << dropout_note(mended);

    // Louder together than one alone, at the same age of the newest note.
    const double together =
        rig::rms(sound.between(static_cast<double>(last) / rate + 0.01, static_cast<double>(last) / rate + 0.3));
    const double single = three.gain * rig::rms(note.between(0.01, 0.3));
    EXPECT_GT(together, 1.2 * single) << "three layered notes should be louder than one: RMS " << together
                                      << " against " << single << " for one note; " << where.str() << "; "
                                      << dropout_note(mended);

    // Still sounding near the end of the sample, then silent after it.
    const double tail_start = static_cast<double>(last) / rate + length - 0.8;
    const double tail = rig::rms(sound.between(tail_start, tail_start + 0.4));
    const double expected_tail = three.gain * rig::rms(note.between(length - 0.8, length - 0.4));
    EXPECT_GT(tail, 0.8 * expected_tail) << "released after 30 ms, the notes should sound on to the end of the "
                                         << length << " s sample: RMS " << tail << " at " << tail_start
                                         << " s, at least " << expected_tail << " expected; " << dropout_note(mended);
    const double after_end =
        rig::rms(sound.between(static_cast<double>(end) / rate + 0.02, static_cast<double>(end) / rate + 0.3));
    EXPECT_LT(after_end, SILENCE) << "sound goes on after the last sample's end at " << static_cast<double>(end) / rate
                                  << " s (RMS " << after_end << "); " << dropout_note(mended);
}

// ---------------------------------------------------------------- chord

using Chord = LoggedSession;

// The notes the program started, as note slots in runs of handled events
// with no frame drawn between them, from the log's start on; and any frame
// it drew with presses still waiting: after a note's start without a look
// at the queue, or when its last look found events queued.
struct HandledPresses {
    std::vector<std::vector<int>> runs;
    std::string drawn_too_soon;
};

HandledPresses handled_presses(const std::vector<preload::Call>& calls)
{
    HandledPresses handled;
    handled.runs.emplace_back();
    bool unchecked = false;  // a note started since the last look at the queue
    bool queued = false;     // that look found events waiting
    for (const preload::Call& call : calls) {
        if (!call.by_program())
            continue;
        if (call.function == "al_set_sample_instance_playing" && !call.arguments.empty()) {
            // The instance is named "instance[<slot>][<index>]".
            const std::string& instance = call.arguments.front();
            handled.runs.back().push_back(instance.starts_with("instance[") ? std::stoi(instance.substr(9)) : -1);
            unchecked = true;
        } else if (call.function == "al_is_event_queue_empty") {
            unchecked = false;
            queued = call.result == "0";
        } else if (call.function == "al_flip_display") {
            if (unchecked)
                handled.drawn_too_soon += " a frame after a note's start without a look at the queue;";
            if (queued)
                handled.drawn_too_soon += " a frame while events were queued;";
            unchecked = queued = false;
            if (!handled.runs.back().empty())
                handled.runs.emplace_back();
        }
    }
    if (handled.runs.back().empty())
        handled.runs.pop_back();
    return handled;
}

TEST_F(Chord, SevenKeysTogetherStartTogether)
{
    std::vector<unsigned long> keys;
    std::vector<Sound> notes;
    for (const NoteKey& key : rig::piano::note_keys()) {
        keys.push_back(key.keysym);
        notes.push_back(note_file(key));
    }
    rig::Recorder& recorder = record();
    const rig::KeyTimes down = run().press_together(keys);
    const double sent = recorder.position_at(down.sent);
    const double pressed = recorder.position_at(down.handled);
    const Heard heard = hear(recorder, 1.2);
    const auto& onset = heard.onset;
    run().release_together(keys);
    ASSERT_TRUE(onset) << "nothing heard after pressing A to G together; " << heard.note();
    EXPECT_LT(*onset - pressed, 0.5) << "keys pressed at " << pressed << " s, the chord began at " << *onset << " s; "
                                     << heard.note();

    const long rate = heard.recording.rate;
    const long first = static_cast<long>(*onset * rate);
    const long from = first - rate / 100;
    const long to = first + rate;

    // Every note placed at the first sound, each with its own loudness;
    // then, until nothing moves, each note moved to where it best matches
    // what the others leave unexplained. This finds notes that started a
    // block or two late as well. The recording starts with every dropout
    // cut out; after each pass it is lined up again with the chord as found.
    std::vector<Placed> chord;
    for (const Sound& note : notes)
        chord.push_back({&note, first});
    rig::Mended mended = heard.mended;
    std::vector<std::vector<float>> columns;
    std::vector<double> loudness;
    double residual = 1.0;
    const auto fit_chord = [&] {
        columns.clear();
        for (const Placed& p : chord)
            columns.push_back(mended.as_heard(mix({p}, mended.sound.samples.size())));
        std::tie(loudness, residual) = amplitudes(columns, mended.sound.samples, from, to);
    };
    for (int pass = 0; pass < 10; ++pass) {
        fit_chord();
        const auto& r = mended.sound.samples;
        bool moved = false;
        for (std::size_t k = 0; k < chord.size(); ++k) {
            std::vector<float> rest = r;
            for (std::size_t j = 0; j < chord.size(); ++j)
                if (j != k)
                    rest = minus(rest, columns[j], loudness[j]);
            const auto pattern =
                std::span<const float>(notes[k].samples).subspan(0, static_cast<std::size_t>(rate / 2));
            const long start = rig::best_match(rest, pattern, first - rate / 50, first + rate / 5).first;
            moved = moved || start != chord[k].start;
            chord[k].start = start;
        }
        rig::Mended lined_up = rig::mend_dropouts(heard.recording, mix(chord, heard.recording.samples.size() + rate));
        const bool same = lined_up.sound.samples == mended.sound.samples;
        mended = std::move(lined_up);
        if (!moved && same)
            break;
    }
    fit_chord();
    if (!mended.readings.empty())
        std::cout << "[ dropouts ] " << dropout_note(mended) << "\n";

    std::ostringstream starts;
    std::vector<double> ms;
    for (std::size_t k = 0; k < chord.size(); ++k) {
        ms.push_back(1000.0 * static_cast<double>(chord[k].start - first) / rate);
        starts << " " << rig::piano::note_key(static_cast<int>(k)).note << " " << ms.back() << " ms (x" << loudness[k]
               << ")";
    }
    EXPECT_LT(residual, 0.05) << "the recording is not the seven notes: " << residual * 100
                              << " % of it unexplained; best fit, starts after the first sound at " << *onset
                              << " s (and loudness):" << starts.str() << "; " << dropout_note(mended);
    // Each note as loud as the others: none missing, none doubled.
    std::vector<double> sorted = loudness;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    EXPECT_TRUE(sorted.front() > 0.8 * median && sorted.back() < 1.25 * median)
        << "the seven notes should sound equally loud; starts after the first sound at " << *onset
        << " s (and loudness):" << starts.str() << "; " << dropout_note(mended);

    // Judged against the program's own inputs, not the machine's pace: each
    // note starts no earlier than its key went down, and the notes whose
    // presses the program handled in one go (all queued when it took the
    // first, no frame drawn in between) start within one mixer block (1024
    // frames, 23.2 ms) of each other; a busy machine may hand the program
    // the first press before the rest are queued, and those notes may then
    // start later. No note starts ahead of one pressed before it.
    constexpr double BLOCK_MS = 1024 * 1000.0 / 44100;
    for (std::size_t k = 0; k < chord.size(); ++k) {
        const double start = static_cast<double>(chord[k].start) / rate;
        const NoteKey& key = rig::piano::note_key(static_cast<int>(k));
        EXPECT_GT(start, sent - PLACEMENT_SLACK)
            << key.note << " started at " << start << " s, before its key " << key.key << " went down at " << sent
            << " s; starts (ms after the first sound at " << *onset << " s):" << starts.str() << "; "
            << dropout_note(mended);
    }
    preload::CallLog calls(call_log(run()));
    calls.update();
    const HandledPresses presses = handled_presses(calls.calls());
    const auto& runs = presses.runs;
    std::ostringstream handled;
    std::vector<int> started;
    for (const auto& batch : runs) {
        handled << " [";
        for (const int slot : batch) {
            handled << " " << (slot >= 0 && slot < rig::piano::NOTE_COUNT ? rig::piano::note_key(slot).note : "?");
            started.push_back(slot);
        }
        handled << " ]";
    }
    std::cout << "[ chord    ] started in runs with no frame between them:" << handled.str()
              << "; starts (ms after the first sound):" << starts.str() << "\n";
    std::vector<int> each_once = started;
    std::sort(each_once.begin(), each_once.end());
    ASSERT_EQ(each_once, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}))
        << "the program should start each of the seven notes once; it started, in runs without a frame "
           "between them:"
        << handled.str() << "; log " << calls.file();
    EXPECT_EQ(presses.drawn_too_soon, "")
        << "the program should handle every queued press before it draws; started in runs:" << handled.str() << "; log "
        << calls.file();
    for (const auto& batch : runs) {
        double earliest = 1e9, latest = -1e9;
        for (const int slot : batch) {
            earliest = std::min(earliest, ms[static_cast<std::size_t>(slot)]);
            latest = std::max(latest, ms[static_cast<std::size_t>(slot)]);
        }
        EXPECT_LE(latest - earliest, BLOCK_MS + 1.0)
            << "notes the program started with no frame between them should sound together (at most one "
               "mixer block apart); started in runs:"
            << handled.str() << "; starts (ms after the first sound at " << *onset << " s):" << starts.str() << "; "
            << dropout_note(mended);
    }
    EXPECT_TRUE(std::is_sorted(ms.begin(), ms.end(), [](double a, double b) { return a < b - 1.0; }))
        << "a note started ahead of one pressed before it; starts in press order (ms after the first sound "
           "at "
        << *onset << " s):" << starts.str() << "; started in runs:" << handled.str() << "; " << dropout_note(mended);
}

}  // namespace
}  // namespace e2e
