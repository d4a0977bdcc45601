// Sound analysis: silence, note starts, pitch, dropouts and how they are
// mended, matching a pattern in a recording. One of the headers rig.h gathers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sound.h"

namespace rig {

// ---------------------------------------------------------------- analysis

// The one silence level of the tests, the benchmark and the tools: sound
// whose magnitude (a sample, or a stretch's RMS) stays below it counts as
// silence. About -60 dBFS, where one note peaks near -18 dBFS; a note's
// first sample above it lies within a few samples of its true start.
constexpr double SILENCE = 1e-3;

// A note's opening, its first this many seconds: long enough to tell it
// from the other notes, and to place it in a recording to the sample.
constexpr double NOTE_ATTACK = 0.05;

// Root mean square of a stretch.
double rms(std::span<const float> samples);

// The time (seconds) of the first sample at or after from whose magnitude
// exceeds level: the exact start of a sound that follows silence.
std::optional<double> first_sound(const Sound& sound, double level = SILENCE, double from = 0.0);

struct OnsetOptions {
    double window = 0.005;     // envelope window, seconds
    double min_level = 0.003;  // an onset's envelope exceeds this (RMS)
    double rise = 4.0;         // ...and is this many times the level just before it
    double lookback = 0.030;   // "just before": this long ago
    double min_gap = 0.030;    // onsets closer than this merge
};
// A stretch of digital silence inside a sound: the player fell behind (an
// underrun on a busy machine) and the sink played nothing until it caught
// up. Sinks do one of two things then, and one recording may hold both:
// play on with what they were given, late by the gap (the gap delayed the
// sound), or keep to their clock, so that the gap stands in for sound that
// was due then and never heard (the gap replaced it). Either may be off by
// a few milliseconds: sinks step in periods of their own, and resampling
// smears sound into the gap's edges.
struct Dropout {
    double at;       // seconds into the sound
    double seconds;  // its length
};
// Runs of exact zeros at least min_length long with sound (a sample above
// level within 5 ms) on both sides: a gap may come a few samples into a
// note. Sound that loud crosses zero in a sample or two (a stereo sound
// summed to one channel, in up to four where its sides are opposite); a
// sink that fell behind leaves longer runs, seen here as short as 11
// samples.
std::vector<Dropout> dropouts(const Sound& sound, double min_length = 0.0002, double level = 1e-3);
// True while the sound ends in zeros that began right after sound above
// level, less than max_length ago: a dropout that may not be over yet.
bool ends_in_dropout(const Sound& sound, double level = 1e-3, double max_length = 0.5);

// A recording lined up again with what was played: the sound after each
// dropout moved to where it belongs on the played sound's timeline, which
// the recording's start keeps. Played sound never heard is silence there,
// and so is the sound within JOIN_MARGIN of each join: a resampling sink
// rings into its gaps' edges.
constexpr double JOIN_MARGIN = 0.0015;
// Around a gap the server made (the control stream has it too), more is left
// unjudged: the server stepped past it in a period of its own, 1024 frames
// at 48 kHz under the rig's PipeWire, and the sound a period either side of
// it says nothing of the program.
constexpr double SERVER_GAP_MARGIN = 1024 / 48000.0;
// A gap in the recording is the server's when the control has one within
// this of it: the two recordings are dated by their own recorders, each to
// within the 5 ms its recorder asks the server for.
constexpr double CONTROL_ALIGNMENT = 0.005;
struct Mended {
    // How late the sound after a dropout came, against the sound before it:
    // the gap's length if it only delayed the sound, none if it replaced
    // sound, less than none if the sink stepped on past what it silenced.
    struct Reading {
        Dropout dropout;  // on the recording's timeline
        double late;      // seconds
        bool by_server;   // the control had it too
    };
    Sound sound;
    std::vector<Reading> readings;
    std::vector<Dropout> unheard;  // on the mended sound's timeline
    // Those of them around a gap the server made.
    std::vector<Dropout> unheard_by_server;
    // model with the unheard stretches silenced, as the recording has them.
    std::vector<float> as_heard(std::vector<float> model) const;
    // onsets(sound) less the sound coming back after an unheard stretch,
    // which starts no note.
    std::vector<double> note_starts() const;
    // How many gaps the server made, of readings.size().
    std::size_t by_server() const;
    // For failure messages: each dropout and how it was read, or "no
    // dropouts".
    std::string describe() const;
};
// With nothing to compare it with, every dropout is read as a delay: its
// gap is cut out. server_gaps (the control's, Recorder::server_dropouts)
// say which gaps were the server's.
Mended cut_out_dropouts(const Sound& recording, const std::vector<Dropout>& server_gaps = {});
// Each dropout read against what was played (on the recording's timeline
// up to the first dropout): the sound after it is placed where it best
// matches played, from late by the gap to not late at all, give or take a
// few milliseconds.
Mended line_up_with_played(const Sound& recording, std::span<const float> played,
                           const std::vector<Dropout>& server_gaps = {});

// Times (seconds) where the envelope rises sharply from low or from a lower
// level: the starts of notes, to within the envelope window.
std::vector<double> onsets(const Sound& sound, const OnsetOptions& options = {});

// Fundamental frequency of a stretch of sound, searched in [min_hz, max_hz]
// (normalised difference function, parabolic interpolation). nullopt when
// the stretch is not periodic.
std::optional<double> pitch_hz(std::span<const float> samples, int rate, double min_hz = 60.0, double max_hz = 1000.0);

// Offset (in samples, may be negative) at which pattern best matches
// signal, searched within [from, to] sample positions of signal: the
// maximum normalised cross-correlation. Returns position and correlation.
// Stretches [from, to) of signal in unheard (a mended recording's) say
// nothing: the part of the pattern that falls in them is left out of the
// match, as the model of a recording is silenced there (Mended::as_heard).
std::pair<long, double> best_match(std::span<const float> signal, std::span<const float> pattern, long from, long to,
                                   const std::vector<std::pair<long, long>>& unheard = {});

}  // namespace rig
