// Sound analysis: levels, onsets, pitch and matching one sound inside another.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <sstream>

#include "rig.h"

namespace rig {

double rms(std::span<const float> samples)
{
    if (samples.empty())
        return 0.0;
    double sum = 0;
    for (float s : samples)
        sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

std::optional<double> first_sound(const Sound& sound, double level, double from)
{
    for (std::size_t i = sound.index_of(from); i < sound.samples.size(); ++i) {
        if (std::abs(sound.samples[i]) > level)
            return static_cast<double>(i) / sound.rate;
    }
    return std::nullopt;
}

namespace {

double peak(std::span<const float> samples)
{
    double most = 0;
    for (float s : samples)
        most = std::max(most, static_cast<double>(std::abs(s)));
    return most;
}

}  // namespace

std::vector<Dropout> dropouts(const Sound& sound, double min_length, double level)
{
    std::vector<Dropout> found;
    const auto& x = sound.samples;
    const auto shortest = static_cast<std::size_t>(min_length * sound.rate);
    const auto side = static_cast<std::size_t>(0.005 * sound.rate);
    for (std::size_t i = 0; i < x.size();) {
        if (x[i] != 0.0f) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < x.size() && x[end] == 0.0f)
            ++end;
        if (end - i >= shortest && i >= side && end + side <= x.size() &&
            peak(std::span<const float>(x).subspan(i - side, side)) > level &&
            peak(std::span<const float>(x).subspan(end, side)) > level)
            found.push_back({static_cast<double>(i) / sound.rate, static_cast<double>(end - i) / sound.rate});
        i = end;
    }
    return found;
}

bool ends_in_dropout(const Sound& sound, double level, double max_length)
{
    const auto& x = sound.samples;
    std::size_t start = x.size();
    while (start > 0 && x[start - 1] == 0.0f)
        --start;
    const auto side = static_cast<std::size_t>(0.005 * sound.rate);
    if (start == x.size() || start < side)
        return false;
    return static_cast<double>(x.size() - start) < max_length * sound.rate &&
           peak(std::span<const float>(x).subspan(start - side, side)) > level;
}

namespace {

// A sink's step at a dropout may differ from the zeros it left by this
// much either way: it steps in whole periods of its own, and resampling
// smears sound into the gap's edges.
constexpr double STEP_SLACK = 0.003;
// A stretch of sound between two dropouts shorter than this is too little
// to line up against the played sound.
constexpr double SHORTEST_PIECE = 0.005;
// At most this much of the sound after a dropout is matched.
constexpr double MATCHED = 0.5;

// Stretches [from, to) in samples, overlapping or touching ones merged.
std::vector<std::pair<long, long>> merged(std::vector<std::pair<long, long>> stretches)
{
    std::sort(stretches.begin(), stretches.end());
    std::vector<std::pair<long, long>> out;
    for (const auto& [from, to] : stretches) {
        if (!out.empty() && out.back().second >= from)
            out.back().second = std::max(out.back().second, to);
        else
            out.emplace_back(from, to);
    }
    return out;
}

bool is_server_gap(const Dropout& gap, const std::vector<Dropout>& server_gaps)
{
    return std::any_of(server_gaps.begin(), server_gaps.end(), [&](const Dropout& s) {
        return s.at <= gap.at + gap.seconds + CONTROL_ALIGNMENT && gap.at <= s.at + s.seconds + CONTROL_ALIGNMENT;
    });
}

// The recording laid out on the played sound's timeline. Piece k (the
// sound before the first dropout, then the sound after each) is moved by
// shifts[k] samples: a negative shift moves it earlier (the gap before it
// delayed it), a positive one later. Where pieces leave a hole, the played
// sound was never heard; where a piece would start inside the one before, its
// own start is dropped. The sound within JOIN_MARGIN of a join (within
// SERVER_GAP_MARGIN when the server made the gap) is silenced and counts as
// unheard too.
Mended lay_out(const Sound& recording, const std::vector<Dropout>& gaps, const std::vector<long>& shifts,
               const std::vector<Dropout>& server_gaps)
{
    Mended out;
    out.sound.rate = recording.rate;
    auto& mended = out.sound.samples;
    const auto& x = recording.samples;
    const auto rate = static_cast<double>(recording.rate);
    std::vector<std::pair<long, long>> joins;         // [from, to) samples around each join
    std::vector<std::pair<long, long>> server_joins;  // those around a gap the server made
    std::size_t from = 0;
    for (std::size_t k = 0; k <= gaps.size(); ++k) {
        const std::size_t to = k < gaps.size() ? recording.index_of(gaps[k].at) : x.size();
        const long start = static_cast<long>(from) + shifts[k];
        const long end_so_far = static_cast<long>(mended.size());
        if (start > end_so_far)
            mended.resize(static_cast<std::size_t>(start), 0.0f);
        const std::size_t overlap = std::min(to - from, static_cast<std::size_t>(std::max(0L, end_so_far - start)));
        mended.insert(mended.end(), x.begin() + static_cast<long>(from + overlap), x.begin() + static_cast<long>(to));
        if (k > 0) {
            const bool by_server = is_server_gap(gaps[k - 1], server_gaps);
            out.readings.push_back({gaps[k - 1], static_cast<double>(shifts[k - 1] - shifts[k]) / rate, by_server});
            const long margin = std::lround((by_server ? SERVER_GAP_MARGIN : JOIN_MARGIN) * rate);
            joins.emplace_back(std::max(0L, std::min(end_so_far, start) - margin),
                               std::min(static_cast<long>(mended.size()), std::max(end_so_far, start) + margin));
            if (by_server)
                server_joins.push_back(joins.back());
        }
        if (k < gaps.size())
            from = to + static_cast<std::size_t>(std::lround(gaps[k].seconds * rate));
    }
    for (const auto& [a, b] : merged(joins)) {
        std::fill(mended.begin() + a, mended.begin() + b, 0.0f);
        const Dropout stretch{static_cast<double>(a) / rate, static_cast<double>(b - a) / rate};
        out.unheard.push_back(stretch);
        if (std::any_of(server_joins.begin(), server_joins.end(),
                        [&, a = a, b = b](const auto& join) { return join.first < b && join.second > a; }))
            out.unheard_by_server.push_back(stretch);
    }
    return out;
}

}  // namespace

std::vector<float> Mended::as_heard(std::vector<float> model) const
{
    for (const Dropout& d : unheard) {
        const auto from = std::min(sound.index_of(d.at), model.size());
        const auto to = std::min(from + static_cast<std::size_t>(std::lround(d.seconds * sound.rate)), model.size());
        std::fill(model.begin() + static_cast<long>(from), model.begin() + static_cast<long>(to), 0.0f);
    }
    return model;
}

std::vector<double> Mended::note_starts() const
{
    std::vector<double> starts = onsets(sound);
    const OnsetOptions by;
    std::erase_if(starts, [&](double t) {
        return std::any_of(unheard.begin(), unheard.end(), [&](const Dropout& d) {
            return t >= d.at && t <= d.at + d.seconds + by.window + by.lookback;
        });
    });
    return starts;
}

std::size_t Mended::by_server() const
{
    return static_cast<std::size_t>(
        std::count_if(readings.begin(), readings.end(), [](const Reading& r) { return r.by_server; }));
}

std::string Mended::describe() const
{
    if (readings.empty())
        return "no dropouts";
    std::ostringstream out;
    out << readings.size() << " dropout(s) in the recording, " << by_server() << " of them the server's:";
    for (const Reading& r : readings)
        out << " " << r.dropout.seconds * 1000 << " ms at " << r.dropout.at << " s" << (r.by_server ? " (server)" : "")
            << " (the sound after it " << r.late * 1000 << " ms late)";
    return out.str();
}

Mended cut_out_dropouts(const Sound& recording, const std::vector<Dropout>& server_gaps)
{
    const std::vector<Dropout> gaps = dropouts(recording);
    std::vector<long> shifts = {0};
    for (const Dropout& d : gaps)
        shifts.push_back(shifts.back() - std::lround(d.seconds * recording.rate));
    return lay_out(recording, gaps, shifts, server_gaps);
}

Mended line_up_with_played(const Sound& recording, std::span<const float> played,
                           const std::vector<Dropout>& server_gaps)
{
    const std::vector<Dropout> gaps = dropouts(recording);
    const auto rate = static_cast<double>(recording.rate);
    const auto slack = std::lround(STEP_SLACK * rate);
    const auto& x = recording.samples;
    std::vector<long> shifts = {0};
    // The shifts the next piece may have: from its sound coming late by
    // every gap since the last piece placed, to none of them delaying it.
    long earliest = 0, latest = 0;
    for (std::size_t k = 0; k < gaps.size(); ++k) {
        const auto gap = std::lround(gaps[k].seconds * rate);
        earliest -= gap + slack;
        latest += slack;
        const std::size_t from = recording.index_of(gaps[k].at) + static_cast<std::size_t>(gap);
        const std::size_t to = k + 1 < gaps.size() ? recording.index_of(gaps[k + 1].at) : x.size();
        if (static_cast<double>(to - from) < SHORTEST_PIECE * rate) {
            // Too short to tell: read as late by its gap, within the range.
            shifts.push_back(std::clamp(shifts.back() - gap, earliest, latest));
            continue;
        }
        const auto piece =
            std::span<const float>(x).subspan(from, std::min(to - from, static_cast<std::size_t>(MATCHED * rate)));
        const long at = static_cast<long>(from);
        shifts.push_back(best_match(played, piece, at + earliest, at + latest).first - at);
        earliest = latest = shifts.back();
    }
    return lay_out(recording, gaps, shifts, server_gaps);
}

namespace {

// The envelope's step: onsets are placed to within it, well inside the
// window that smooths the envelope.
constexpr double ENVELOPE_HOP = 0.001;

// A dip of the normalised difference below this is a period (the usual
// threshold of the YIN estimator): a steady tone's dips lie near 0, a
// piano's a little higher under its inharmonic partials.
constexpr double CLEAR_DIP = 0.15;
// Without a clear dip the deepest still names a pitch if it lies below
// this; noise's dips stay above it, near 1.
constexpr double WEAKEST_DIP = 0.4;

}  // namespace

std::vector<double> onsets(const Sound& sound, const OnsetOptions& options)
{
    const std::size_t window = std::max<std::size_t>(1, static_cast<std::size_t>(options.window * sound.rate));
    const std::size_t hop = std::max<std::size_t>(1, static_cast<std::size_t>(ENVELOPE_HOP * sound.rate));
    const std::size_t lookback = std::max<std::size_t>(1, static_cast<std::size_t>(options.lookback / ENVELOPE_HOP));
    if (sound.samples.size() < window)
        return {};

    // Windowed RMS every ENVELOPE_HOP, from running sums of squares.
    std::vector<double> squares(sound.samples.size() + 1, 0.0);
    for (std::size_t i = 0; i < sound.samples.size(); ++i)
        squares[i + 1] = squares[i] + static_cast<double>(sound.samples[i]) * sound.samples[i];
    std::vector<double> envelope;
    for (std::size_t start = 0; start + window <= sound.samples.size(); start += hop)
        envelope.push_back(std::sqrt(std::max(0.0, squares[start + window] - squares[start]) / window));

    std::vector<double> found;
    bool rising = false;
    for (std::size_t i = 0; i < envelope.size(); ++i) {
        const double before = i >= lookback ? envelope[i - lookback] : 0.0;
        const bool onset = envelope[i] >= options.min_level && envelope[i] >= options.rise * before;
        if (onset && !rising) {
            // The window starting here is the first to hold enough of the
            // new sound; the sound began within it.
            const double t = static_cast<double>(i * hop) / sound.rate;
            if (found.empty() || t - found.back() >= options.min_gap)
                found.push_back(t);
        }
        rising = onset;
    }
    return found;
}

std::optional<double> pitch_hz(std::span<const float> x, int rate, double min_hz, double max_hz)
{
    // Normalised difference function (cumulative-mean normalised, as in the
    // YIN estimator): its first deep dip is the period, which keeps strong
    // overtones from passing for the fundamental.
    const auto tau_min = static_cast<std::size_t>(rate / max_hz);
    const auto tau_max = static_cast<std::size_t>(std::ceil(rate / min_hz));
    if (x.size() < 2 * tau_max + 2 || tau_min < 2)
        return std::nullopt;
    const std::size_t span = x.size() - tau_max - 1;
    std::vector<double> d(tau_max + 2, 0.0);
    for (std::size_t tau = 1; tau <= tau_max + 1; ++tau) {
        double sum = 0;
        for (std::size_t j = 0; j < span; ++j) {
            const double diff = static_cast<double>(x[j]) - x[j + tau];
            sum += diff * diff;
        }
        d[tau] = sum;
    }
    std::vector<double> normalised(tau_max + 2, 1.0);
    double running = 0;
    for (std::size_t tau = 1; tau <= tau_max + 1; ++tau) {
        running += d[tau];
        normalised[tau] = running > 0 ? d[tau] * static_cast<double>(tau) / running : 1.0;
    }
    std::size_t best = 0;
    for (std::size_t tau = tau_min; tau <= tau_max; ++tau) {
        if (normalised[tau] < CLEAR_DIP) {
            while (tau + 1 <= tau_max && normalised[tau + 1] < normalised[tau])
                ++tau;
            best = tau;
            break;
        }
    }
    if (best == 0) {
        // No clear dip: take the deepest, if it is deep enough to mean
        // anything.
        best = tau_min;
        for (std::size_t tau = tau_min; tau <= tau_max; ++tau)
            if (normalised[tau] < normalised[best])
                best = tau;
        if (normalised[best] > WEAKEST_DIP)
            return std::nullopt;
    }
    // A parabola through the dip and its neighbours places it between
    // samples.
    const double a = normalised[best - 1];
    const double b = normalised[best];
    const double c = normalised[best + 1];
    const double denominator = a - 2 * b + c;
    const double shift = denominator > 0 ? 0.5 * (a - c) / denominator : 0.0;
    return rate / (static_cast<double>(best) + std::clamp(shift, -0.5, 0.5));
}

// ---------------------------------------------------------------- matching

namespace {

using Complex = std::complex<double>;

void fft(std::vector<Complex>& a, bool inverse)
{
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
        const Complex step(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            Complex w(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const Complex u = a[i + k];
                const Complex v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
    if (inverse)
        for (Complex& v : a)
            v /= static_cast<double>(n);
}

}  // namespace

std::pair<long, double> best_match(std::span<const float> signal, std::span<const float> pattern, long from, long to,
                                   const std::vector<std::pair<long, long>>& unheard)
{
    if (pattern.empty() || to < from)
        return {from, 0.0};
    const auto m = static_cast<long>(pattern.size());
    // The stretch of signal any tried placement covers, zeros outside it.
    const long length = to - from + m;
    std::vector<double> stretch(static_cast<std::size_t>(length), 0.0);
    for (long i = 0; i < length; ++i) {
        const long k = from + i;
        if (k >= 0 && k < static_cast<long>(signal.size()))
            stretch[static_cast<std::size_t>(i)] = signal[static_cast<std::size_t>(k)];
    }
    for (const auto& [a, b] : unheard)
        for (long k = std::max(a, from); k < std::min(b, from + length); ++k)
            stretch[static_cast<std::size_t>(k - from)] = 0.0;
    std::size_t n = 1;
    while (n < static_cast<std::size_t>(length + m))
        n <<= 1;
    std::vector<Complex> a(n), b(n);
    for (long i = 0; i < length; ++i)
        a[static_cast<std::size_t>(i)] = stretch[static_cast<std::size_t>(i)];
    std::vector<double> pattern_squares(static_cast<std::size_t>(m) + 1, 0.0);
    for (long i = 0; i < m; ++i) {
        b[static_cast<std::size_t>(i)] = pattern[static_cast<std::size_t>(i)];
        pattern_squares[static_cast<std::size_t>(i) + 1] =
            pattern_squares[static_cast<std::size_t>(i)] +
            static_cast<double>(pattern[static_cast<std::size_t>(i)]) * pattern[static_cast<std::size_t>(i)];
    }
    fft(a, false);
    fft(b, false);
    for (std::size_t i = 0; i < n; ++i)
        a[i] *= std::conj(b[i]);
    fft(a, true);

    std::vector<double> squares(static_cast<std::size_t>(length) + 1, 0.0);
    for (long i = 0; i < length; ++i)
        squares[static_cast<std::size_t>(i) + 1] =
            squares[static_cast<std::size_t>(i)] +
            stretch[static_cast<std::size_t>(i)] * stretch[static_cast<std::size_t>(i)];
    long best = from;
    double best_score = -2;
    for (long lag = 0; lag <= to - from; ++lag) {
        const double energy = squares[static_cast<std::size_t>(lag + m)] - squares[static_cast<std::size_t>(lag)];
        // The pattern's energy where the signal was heard at this placement.
        double pattern_energy = pattern_squares.back();
        for (const auto& [a, b] : unheard) {
            const long start = std::clamp(a - from - lag, 0L, m);
            const long end = std::clamp(b - from - lag, 0L, m);
            pattern_energy -=
                pattern_squares[static_cast<std::size_t>(end)] - pattern_squares[static_cast<std::size_t>(start)];
        }
        if (energy <= 0 || pattern_energy <= 0)
            continue;
        const double score = a[static_cast<std::size_t>(lag)].real() / std::sqrt(energy * pattern_energy);
        if (score > best_score) {
            best_score = score;
            best = from + lag;
        }
    }
    return {best, std::max(best_score, -1.0)};
}

}  // namespace rig
