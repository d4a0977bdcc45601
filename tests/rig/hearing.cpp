// Judging what the piano played: placing note files in a model of the
// recording and fitting it.
#include "hearing.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <tuple>

#include "promises.h"

namespace rig {

// ---------------------------------------------------------------- what the program started

namespace {
// The call that sets an instance playing, or stops it.
constexpr const char* SET_PLAYING = "al_set_sample_instance_playing";
}  // namespace

bool starts_a_note(const preload::Call& call)
{
    return call.by_program() && call.function == SET_PLAYING && call.arguments.size() == 2 && call.arguments[1] == "1";
}

std::vector<preload::Call> note_starts(const preload::CallLog& log)
{
    std::vector<preload::Call> starts;
    for (const preload::Call& call : log.all(SET_PLAYING))
        if (starts_a_note(call))
            starts.push_back(call);
    return starts;
}

bool wait_for_note_starts(preload::CallLog& log, std::size_t count, milliseconds limit)
{
    return poll_until(
        [&] {
            log.update();
            return note_starts(log).size() >= count;
        },
        limit, std::chrono::microseconds{500});
}

std::vector<Clock::time_point> note_start_times(const std::vector<preload::Call>& calls)
{
    std::vector<Clock::time_point> starts;
    for (const preload::Call& call : calls)
        if (starts_a_note(call))
            starts.push_back(call.end);
    return starts;
}

std::vector<int> started_slots(const std::vector<preload::Call>& calls)
{
    std::vector<int> slots;
    for (const std::vector<int>& run : handled_presses(calls).runs)
        slots.insert(slots.end(), run.begin(), run.end());
    return slots;
}

std::vector<Frame> frames_drawn(const std::vector<preload::Call>& calls)
{
    // The log's times bracket the calls: a wait that ran out returned at
    // least its timeout after the event before it was taken. This much is
    // left for the library's rounding of a timeout.
    constexpr auto ROUNDING = std::chrono::microseconds{20};
    std::vector<Frame> frames;
    bool events = false;   // an event taken since the last frame
    bool ran_out = false;  // a wait that ran out since the last event taken
    std::optional<Clock::time_point> deadline, last_frame;
    Clock::time_point taken, out, ran_out_deadline;
    for (const preload::Call& call : calls) {
        if (!call.by_program())
            continue;
        if (call.function == "al_init_timeout" && call.arguments.size() == 2) {
            deadline = call.begin + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(std::stod(call.arguments[1])));
        } else if (call.function == "al_wait_for_event_until" && call.result == "1") {
            events = true;
            ran_out = false;
            taken = call.end;
        } else if (call.function == "al_wait_for_event_until" && call.result == "0") {
            ran_out = true;
            out = call.end;
            ran_out_deadline = deadline.value_or(out);
        } else if (call.function == "al_flip_display") {
            Frame frame;
            frame.after_events = events;
            if (events && ran_out)
                frame.waited = out - taken;
            frame.too_soon = events && !(frame.waited && *frame.waited >= promise::CHORD_KEYS_TOGETHER - ROUNDING);
            if (last_frame) {
                frame.since_last = call.end - *last_frame;
                if (ran_out && deadline) {
                    frame.aimed = ran_out_deadline - *last_frame;
                    frame.woke_late = std::max(out - ran_out_deadline, Clock::duration::zero());
                }
            }
            frames.push_back(frame);
            events = ran_out = false;
            last_frame = call.end;
        }
    }
    return frames;
}

HandledPresses handled_presses(const std::vector<preload::Call>& calls)
{
    const std::vector<Frame> frames = frames_drawn(calls);
    std::size_t frame = 0;
    HandledPresses handled;
    handled.runs.emplace_back();
    for (const preload::Call& call : calls) {
        if (starts_a_note(call)) {
            handled.runs.back().push_back(preload::instance_slot(call.arguments.front()).value_or(-1));
        } else if (call.by_program() && call.function == "al_flip_display") {
            if (frames[frame++].too_soon && !handled.runs.back().empty())
                handled.drawn_too_soon += " a frame after a note's start without a wait for more keys;";
            if (!handled.runs.back().empty())
                handled.runs.emplace_back();
        }
    }
    if (handled.runs.back().empty())
        handled.runs.pop_back();
    return handled;
}

std::vector<StartedTogether> started_together(const std::vector<preload::Call>& calls, std::size_t size)
{
    const std::vector<Frame> frames = frames_drawn(calls);
    std::size_t frame = 0;
    std::vector<StartedTogether> groups;
    std::vector<Clock::time_point> starts;
    std::vector<Clock::time_point> keys;  // when the library made the key-downs since the last group
    StartedTogether group{};
    for (const preload::Call& call : calls) {
        if (call.who == "event" && call.function.starts_with("key-down ")) {
            keys.push_back(call.begin);
        } else if (call.by_program() && call.function == "al_flip_display") {
            if (!starts.empty()) {
                ++group.frames_inside;
                group.frames_too_soon += frames[frame].too_soon;
            }
            ++frame;
        } else if (starts_a_note(call)) {
            starts.push_back(call.end);
            if (starts.size() == size) {
                group.span = starts.back() - starts.front();
                std::sort(keys.begin(), keys.end());
                for (std::size_t k = 1; k < keys.size(); ++k)
                    group.keys_longest_gap = std::max(group.keys_longest_gap, keys[k] - keys[k - 1]);
                groups.push_back(group);
                group = {};
                starts.clear();
                keys.clear();
            }
        }
    }
    return groups;
}

// ---------------------------------------------------------------- what was heard

namespace {

// Waits until the recording holds the onset that find(mended recording)
// gives and `after` seconds past it, dropouts cut out.
Heard listen(const Recorder& recorder, const std::function<std::optional<double>(const Mended&)>& find, double after,
             milliseconds limit)
{
    Sound recording;
    std::optional<double> onset;
    recorder.wait_for(
        [&](const Sound& s) {
            if (ends_in_dropout(s))
                return false;
            recording = s;
            const Mended mended = cut_out_dropouts(s);
            onset = find(mended);
            return onset && mended.sound.seconds() >= *onset + after;
        },
        limit);
    // The control is looked at once the recording is in: its gaps are
    // placed by time and may come in a little later than the sink's.
    Heard heard = heard_in(std::move(recording), recorder.server_dropouts());
    heard.onset = onset && heard.mended.sound.seconds() >= *onset + after ? onset : std::nullopt;
    heard.dropouts = dropouts(recorder.snapshot());
    return heard;
}

}  // namespace

double with_dropouts_cut(const Mended& mended, double t)
{
    double cut = 0;
    for (const Mended::Reading& r : mended.readings)
        if (r.dropout.at < t)
            cut += std::min(r.dropout.seconds, t - r.dropout.at);
    return t - cut;
}

Heard heard_in(Sound recording, std::vector<Dropout> server_gaps)
{
    Heard heard;
    heard.recording = std::move(recording);
    heard.server_gaps = std::move(server_gaps);
    heard.mended = cut_out_dropouts(heard.recording, heard.server_gaps);
    heard.onset = first_sound(heard.mended.sound, SILENCE);
    heard.dropouts = dropouts(heard.recording);
    return heard;
}

Heard hear(const Recorder& recorder, double after, milliseconds limit)
{
    return listen(
        recorder, [](const Mended& mended) { return first_sound(mended.sound, SILENCE); }, after, limit);
}

std::optional<double> note_start(const Mended& mended, double from, const Sound& note)
{
    std::optional<double> rise;
    for (const double t : mended.note_starts()) {
        if (t >= from) {
            rise = t;
            break;
        }
    }
    const OnsetOptions by;
    const auto rate = static_cast<double>(mended.sound.rate);
    for (const Dropout& gap : mended.unheard_by_server) {
        const double end = gap.at + gap.seconds;
        if (end < from)
            continue;
        if (rise && gap.at > *rise)
            break;
        const double before = rms(mended.sound.between(gap.at - by.window, gap.at));
        const double after = rms(mended.sound.between(end, end + by.window));
        if (after < by.min_level || after < by.rise * before)
            continue;
        // The note began in the gap, or so close to it that its rise was
        // never seen.
        std::vector<std::pair<long, long>> unheard;
        for (const Dropout& d : mended.unheard)
            unheard.emplace_back(std::lround(d.at * rate), std::lround((d.at + d.seconds) * rate));
        const auto opening = std::span<const float>(note.samples).subspan(0, note.index_of(SWALLOWED_MATCH));
        const long at = best_match(mended.sound.samples, opening, std::lround((gap.at - by.window) * rate),
                                   std::lround((end + by.window + by.lookback) * rate), unheard)
                            .first;
        return static_cast<double>(at) / rate + first_sound(note, SILENCE).value_or(0.0);
    }
    if (!rise)
        return std::nullopt;
    return first_sound(mended.sound, SILENCE, *rise);
}

HeardNote hear_note(const Recorder& recorder, const piano::NoteKey& key, const KeyTimes& down, milliseconds limit)
{
    HeardNote note;
    const double sent = recorder.position_at(down.sent);
    const double handled = recorder.position_at(down.handled);
    const Sound file = load_sample_file(build_dir() / key.file);
    const auto find = [&](const Mended& mended) {
        return note_start(mended, with_dropouts_cut(mended, sent) - NOTE_LEAD, file);
    };
    note.heard = listen(recorder, find, NOTE_HEARD, limit);
    const Mended& mended = note.heard.mended;
    note.sent = with_dropouts_cut(mended, sent);
    note.handled = with_dropouts_cut(mended, handled);
    note.onset = note.heard.onset ? find(mended) : std::nullopt;

    std::ostringstream fault;
    if (!note.onset) {
        fault << "key " << key.key << " pressed at " << note.handled << " s into the recording: no note heard within "
              << limit.count() << " ms; " << mended.describe();
        note.fault = fault.str();
        return note;
    }
    const double onset = *note.onset;
    if (onset <= note.sent - PLACEMENT_SLACK)
        fault << " sound at " << onset << " s, before key " << key.key << " was pressed at " << note.sent << " s;";
    if (onset >= note.handled + NOTE_LATENESS)
        fault << " key " << key.key << " pressed at " << note.handled << " s, its note began only at " << onset
              << " s;";
    note.hz = pitch_hz(mended.sound.between(onset + PITCH_FROM, onset + PITCH_TO), mended.sound.rate);
    if (!note.hz)
        fault << " key " << key.key << ": no pitch in the sound at " << onset + PITCH_FROM << " s;";
    else if (std::abs(*note.hz / key.hz - 1.0) >= PITCH_TOLERANCE)
        fault << " key " << key.key << " should sound " << key.note << " (" << key.hz << " Hz), heard " << *note.hz
              << " Hz (" << nearest_note(*note.hz) << ") at " << onset << " s;";
    if (!fault.str().empty())
        note.fault = fault.str().substr(1) + " " + mended.describe();
    return note;
}

bool wait_rung_out(const Recorder& recorder, const std::vector<int>& slots, milliseconds limit)
{
    double length = 0;
    for (int slot : slots)
        length = std::max(length, load_sample_file(build_dir() / piano::note_key(slot).file).seconds());
    return recorder
        .wait_for(
            [&](const Sound& s) {
                if (ends_in_dropout(s))
                    return false;
                const Sound& heard = cut_out_dropouts(s).sound;
                const auto onset = first_sound(heard);
                return onset && heard.seconds() > *onset + length + 0.5 &&
                       !first_sound(heard, SILENCE / 10, heard.seconds() - 0.5);
            },
            limit)
        .second;
}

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

// ---------------------------------------------------------------- which notes sounded

namespace {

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

// The layered notes' search.
// The first note's attack (NOTE_ATTACK), matched within this of the first
// sound.
constexpr double ATTACK_SEARCH = 0.005;
// A busy machine may let the mixer fall behind the program's calls and
// catch up later: the later notes are looked for up to this many blocks
// past the calls' spread (and the dropouts' length).
constexpr long MIXER_LAG_BLOCKS = 4;

// The chord's search.
// Each note matched by its first half second, from a little before the
// first sound (a note may start a block ahead of the one found first) to a
// little more than a few blocks after it.
constexpr double CHORD_PATTERN = 0.5;
constexpr double CHORD_EARLIEST = 0.02;
constexpr double CHORD_LATEST = 0.2;
// Placing the notes settles in two or three passes; this bounds it.
constexpr int CHORD_PASSES = 10;
// Judged from just before the first sound to a second after it.
constexpr double CHORD_LEAD_IN = 0.01;
constexpr double CHORD_JUDGED = 1.0;

}  // namespace

std::vector<float> mix(const std::vector<Placed>& notes, std::size_t length)
{
    std::vector<float> out(length, 0.0f);
    for (const Placed& p : notes) {
        const long end = p.start + static_cast<long>(p.note->samples.size());
        for (long i = std::max(0L, p.start); i < std::min(end, static_cast<long>(length)); ++i)
            out[static_cast<std::size_t>(i)] += p.note->samples[static_cast<std::size_t>(i - p.start)];
    }
    return out;
}

double FoundNotes::start(std::size_t k) const
{
    return static_cast<double>(notes[k].start) / mended.sound.rate;
}

namespace {

// A note's attack, and where it best matches the recording at its first
// sound: the first of layered notes.
struct FirstNote {
    std::span<const float> attack;
    long at;
};

FirstNote first_note(const Heard& heard, const Sound& note)
{
    const long rate = heard.recording.rate;
    const long first = std::lround(*heard.onset * static_cast<double>(rate));
    const auto attack = std::span<const float>(note.samples).subspan(0, static_cast<std::size_t>(NOTE_ATTACK * rate));
    const long search = std::lround(ATTACK_SEARCH * static_cast<double>(rate));
    return {attack, best_match(heard.mended.sound.samples, attack, first - search, first + search).first};
}

// The layered notes as found, fitted together from the first's start to the
// end of the last: what they leave unexplained, and one loudness for all.
void fit_whole(FoundNotes& found, const Sound& note)
{
    const auto& r = found.mended.sound.samples;
    const long end = found.notes.back().start + static_cast<long>(note.samples.size());
    const Fit whole = fit(r, found.mended.as_heard(mix(found.notes, r.size())), found.notes.front().start, end);
    found.unexplained = whole.residual;
    found.loudness.assign(found.notes.size(), whole.gain);
}

}  // namespace

FoundNotes find_layered(const Heard& heard, const Sound& note, const std::vector<double>& started)
{
    FoundNotes found;
    if (!heard.onset || started.empty())
        return found;
    const long rate = heard.recording.rate;
    const long at = first_note(heard, note).at;
    double dropped = 0;
    for (const Dropout& d : heard.dropouts)
        dropped += d.seconds;
    const long most_blocks =
        static_cast<long>(std::ceil((started.back() - started.front() + dropped) * rate / MIXER_BLOCK)) +
        MIXER_LAG_BLOCKS;

    // Every placement of the later notes in whole blocks after the one
    // before, each note no earlier than the one started before it.
    std::vector<long> blocks(started.size(), 0);
    double best = 2;
    const std::size_t length = heard.recording.samples.size() + static_cast<std::size_t>(rate);
    for (;;) {
        std::vector<Placed> tried;
        for (long b : blocks)
            tried.push_back({&note, at + b * MIXER_BLOCK});
        Mended lined_up = line_up_with_played(heard.recording, mix(tried, length), heard.server_gaps);
        const auto& r = lined_up.sound.samples;
        const Fit f = fit(r, lined_up.as_heard(mix(tried, r.size())), at, at + rate);
        if (f.residual < best) {
            best = f.residual;
            found.notes = tried;
            found.mended = std::move(lined_up);
        }
        // The next placement: the last note one block on, or, past the
        // most, the one before it on and every later one with it.
        std::size_t k = blocks.size() - 1;
        while (k > 0 && blocks[k] == most_blocks)
            --k;
        if (k == 0)
            break;
        ++blocks[k];
        std::fill(blocks.begin() + static_cast<long>(k) + 1, blocks.end(), blocks[k]);
    }
    fit_whole(found, note);
    return found;
}

FoundNotes find_layered_after_keys(const Heard& heard, const Sound& note, const std::vector<double>& pressed)
{
    FoundNotes found;
    if (!heard.onset || pressed.empty())
        return found;
    const long rate = heard.recording.rate;
    const auto [attack, at] = first_note(heard, note);
    found.notes.push_back({&note, at});
    const std::size_t length = heard.recording.samples.size() + static_cast<std::size_t>(rate);
    const auto samples_at = [&](double t) { return std::lround(t * static_cast<double>(rate)); };
    for (std::size_t k = 1; k < pressed.size(); ++k) {
        found.mended = line_up_with_played(heard.recording, mix(found.notes, length), heard.server_gaps);
        const auto& r = found.mended.sound.samples;
        const std::vector<float> model = found.mended.as_heard(mix(found.notes, r.size()));
        // The notes so far taken away, each as loud as the first over its
        // attack (the presses come further apart): this key's note's
        // attack is then matched alone.
        const long key = samples_at(with_dropouts_cut(found.mended, pressed[k]) - PLACEMENT_SLACK);
        const long from = std::max(key, found.notes.back().start + 1);
        const Fit before =
            fit(r, model, found.notes.front().start, found.notes.front().start + static_cast<long>(attack.size()));
        const std::vector<float> rest = minus(r, model, before.gain);
        found.notes.push_back(
            {&note,
             best_match(rest, attack, from, samples_at(with_dropouts_cut(found.mended, pressed[k]) + NOTE_LATENESS))
                 .first});
    }
    found.mended = line_up_with_played(heard.recording, mix(found.notes, length), heard.server_gaps);
    fit_whole(found, note);
    return found;
}

FoundNotes find_together(const Heard& heard, const std::vector<Sound>& notes, std::optional<double> latest)
{
    FoundNotes found;
    if (!heard.onset)
        return found;
    const auto rate = static_cast<double>(heard.recording.rate);
    const long first = std::lround(*heard.onset * rate);
    const long from = first - std::lround(CHORD_LEAD_IN * rate);
    const long to = first + std::lround(CHORD_JUDGED * rate);

    for (const Sound& note : notes)
        found.notes.push_back({&note, first});
    // Lined up with the notes as placed: a gap just after the first sound
    // may have replaced sound as well as delayed it.
    const auto lined_up_with_notes = [&] {
        return line_up_with_played(heard.recording,
                                   mix(found.notes, heard.recording.samples.size() + static_cast<std::size_t>(rate)),
                                   heard.server_gaps);
    };
    found.mended = lined_up_with_notes();
    std::vector<std::vector<float>> columns;
    const auto fit_notes = [&] {
        columns.clear();
        for (const Placed& p : found.notes)
            columns.push_back(found.mended.as_heard(mix({p}, found.mended.sound.samples.size())));
        std::tie(found.loudness, found.unexplained) = amplitudes(columns, found.mended.sound.samples, from, to);
    };
    for (int pass = 0; pass < CHORD_PASSES; ++pass) {
        fit_notes();
        const auto& r = found.mended.sound.samples;
        // A note whose attack fell in an unheard stretch is matched by the
        // rest of it: against the silence there, its own start would score
        // below a start whole periods later.
        std::vector<std::pair<long, long>> unheard;
        for (const Dropout& d : found.mended.unheard)
            unheard.emplace_back(static_cast<long>(found.mended.sound.index_of(d.at)),
                                 static_cast<long>(found.mended.sound.index_of(d.at)) + std::lround(d.seconds * rate));
        bool moved = false;
        for (std::size_t k = 0; k < found.notes.size(); ++k) {
            std::vector<float> rest = r;
            for (std::size_t j = 0; j < found.notes.size(); ++j)
                if (j != k)
                    rest = minus(rest, columns[j], found.loudness[j]);
            const auto pattern =
                std::span<const float>(notes[k].samples).subspan(0, static_cast<std::size_t>(CHORD_PATTERN * rate));
            const long start = best_match(rest, pattern, first - std::lround(CHORD_EARLIEST * rate),
                                          first + std::lround(latest.value_or(CHORD_LATEST) * rate), unheard)
                                   .first;
            moved = moved || start != found.notes[k].start;
            found.notes[k].start = start;
        }
        Mended lined_up = lined_up_with_notes();
        const bool same = lined_up.sound.samples == found.mended.sound.samples;
        found.mended = std::move(lined_up);
        if (!moved && same)
            break;
    }
    fit_notes();
    return found;
}

}  // namespace rig
