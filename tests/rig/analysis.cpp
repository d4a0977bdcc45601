// Sound analysis: levels, onsets, pitch and matching one sound inside another.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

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
            rms(std::span<const float>(x).subspan(i - side, side)) > level &&
            rms(std::span<const float>(x).subspan(end, side)) > level)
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
           rms(std::span<const float>(x).subspan(start - side, side)) > level;
}

namespace {

// The lag (samples, with a fraction) in [shortest, longest] at which x
// repeats itself best: the period of a note, or what a chord's notes come
// closest to sharing.
double repeat_lag(const std::vector<double>& x, std::size_t shortest, std::size_t longest)
{
    std::vector<double> score(longest + 2, -1.0);
    for (std::size_t lag = shortest - 1; lag <= longest + 1 && lag < x.size(); ++lag) {
        double cross = 0, now = 0, then = 0;
        for (std::size_t n = longest + 1; n < x.size(); ++n) {
            cross += x[n] * x[n - lag];
            now += x[n] * x[n];
            then += x[n - lag] * x[n - lag];
        }
        score[lag] = now > 0 && then > 0 ? cross / std::sqrt(now * then) : -1.0;
    }
    std::size_t best = shortest;
    for (std::size_t lag = shortest; lag <= longest; ++lag)
        if (score[lag] > score[best])
            best = lag;
    const double a = score[best - 1], b = score[best], c = score[best + 1];
    const double denominator = a - 2 * b + c;
    const double shift = denominator < 0 ? 0.5 * (a - c) / denominator : 0.0;
    return static_cast<double>(best) + std::clamp(shift, -0.5, 0.5);
}

// The squared misfit of what follows a gap of gap samples, read as coming
// right after history (delayed) and as coming gap samples later (replaced):
// history carried on by repeating itself at its best lag, compared with the
// next `compare` samples of following. Both zero when history is too short
// to tell.
std::pair<double, double> misfits(const std::vector<double>& history, const std::vector<double>& following,
                                  std::size_t gap, std::size_t shortest, std::size_t longest, std::size_t compare)
{
    if (history.size() < 2 * longest || following.size() < compare)
        return {0.0, 0.0};
    const double lag = repeat_lag(history, shortest, longest);
    const auto carried = [&](double position) {
        // Back by whole lags into the history, then between its samples.
        const double end = static_cast<double>(history.size()) - 1;
        position -= std::ceil((position - end) / lag) * lag;
        const auto at = static_cast<std::size_t>(std::max(0.0, std::floor(position)));
        const double fraction = position - static_cast<double>(at);
        return at + 1 < history.size() ? history[at] * (1 - fraction) + history[at + 1] * fraction : history[at];
    };
    double delayed = 0, replaced = 0;
    const auto start = static_cast<double>(history.size());
    for (std::size_t i = 0; i < compare; ++i) {
        const double early = following[i] - carried(start + static_cast<double>(i));
        const double late = following[i] - carried(start + static_cast<double>(gap + i));
        delayed += early * early;
        replaced += late * late;
    }
    return {delayed, replaced};
}

}  // namespace

bool replaced_sound(const Sound& sound, const Dropout& dropout)
{
    // 60 ms on each side, repeats looked for from 2 ms (a note's upper
    // partials) to 20 ms (a chord's common period), 5 ms compared.
    const auto context = static_cast<std::size_t>(0.100 * sound.rate);
    const auto shortest = static_cast<std::size_t>(0.002 * sound.rate);
    const auto longest = static_cast<std::size_t>(0.040 * sound.rate);
    const auto compare = static_cast<std::size_t>(0.005 * sound.rate);
    const auto& x = sound.samples;
    const std::size_t at = sound.index_of(dropout.at);
    const std::size_t end =
        std::min(x.size(), at + static_cast<std::size_t>(std::lround(dropout.seconds * sound.rate)));
    const std::size_t gap = end - at;

    // Forward: the sound before the gap carried on into what follows it.
    const std::vector<double> before(x.begin() + static_cast<long>(at - std::min(at, context)),
                                     x.begin() + static_cast<long>(at));
    const std::vector<double> after(x.begin() + static_cast<long>(end),
                                    x.begin() + static_cast<long>(std::min(x.size(), end + context)));
    const auto [forward_delayed, forward_replaced] = misfits(before, after, gap, shortest, longest, compare);
    // Backward: the same with time reversed, the sound after the gap carried
    // back into what precedes it.
    const std::vector<double> after_reversed(after.rbegin(), after.rend());
    const std::vector<double> before_reversed(before.rbegin(), before.rend());
    const auto [backward_delayed, backward_replaced] =
        misfits(after_reversed, before_reversed, gap, shortest, longest, compare);
    return forward_replaced + backward_replaced < forward_delayed + backward_delayed;
}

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

Mended mend_dropouts(const Sound& sound, double min_length, double level)
{
    Mended out;
    out.sound.rate = sound.rate;
    std::size_t from = 0;
    for (const Dropout& d : dropouts(sound, min_length, level)) {
        const std::size_t at = sound.index_of(d.at);
        const std::size_t to = at + static_cast<std::size_t>(std::lround(d.seconds * sound.rate));
        const bool replaced = replaced_sound(sound, d);
        out.sound.samples.insert(out.sound.samples.end(), sound.samples.begin() + static_cast<long>(from),
                                 sound.samples.begin() + static_cast<long>(replaced ? to : at));
        if (replaced)
            out.unheard.push_back(
                {static_cast<double>(out.sound.samples.size() - (to - at)) / sound.rate, d.seconds});
        else
            out.cut.push_back(d);
        from = to;
    }
    out.sound.samples.insert(out.sound.samples.end(), sound.samples.begin() + static_cast<long>(from),
                             sound.samples.end());
    return out;
}

std::vector<double> onsets(const Sound& sound, const OnsetOptions& options)
{
    const std::size_t window =
        std::max<std::size_t>(1, static_cast<std::size_t>(options.window * sound.rate));
    const std::size_t hop = std::max<std::size_t>(1, static_cast<std::size_t>(0.001 * sound.rate));
    const std::size_t lookback = std::max<std::size_t>(1, static_cast<std::size_t>(options.lookback / 0.001));
    if (sound.samples.size() < window)
        return {};

    // Windowed RMS every millisecond, from running sums of squares.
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
        const bool onset =
            envelope[i] >= options.min_level &&
            envelope[i] >= options.rise * std::max(before, options.min_level / options.rise / 4);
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
    constexpr double threshold = 0.15;
    std::size_t best = 0;
    for (std::size_t tau = tau_min; tau <= tau_max; ++tau) {
        if (normalised[tau] < threshold) {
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
        if (normalised[best] > 0.4)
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

std::pair<long, double> best_match(std::span<const float> signal, std::span<const float> pattern, long from,
                                   long to)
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
    std::size_t n = 1;
    while (n < static_cast<std::size_t>(length + m))
        n <<= 1;
    std::vector<Complex> a(n), b(n);
    for (long i = 0; i < length; ++i)
        a[static_cast<std::size_t>(i)] = stretch[static_cast<std::size_t>(i)];
    double pattern_energy = 0;
    for (long i = 0; i < m; ++i) {
        b[static_cast<std::size_t>(i)] = pattern[static_cast<std::size_t>(i)];
        pattern_energy +=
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
        const double energy =
            squares[static_cast<std::size_t>(lag + m)] - squares[static_cast<std::size_t>(lag)];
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
