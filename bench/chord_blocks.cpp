#include "chord_blocks.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace bench {

namespace {

// Notes of one block start within this many samples of each other in the
// recording: PulseAudio plays the program's frames as they are, PipeWire's
// resampling moves a start by under a millisecond.
constexpr long BLOCK_SLACK = 48;
// A chord whose notes leave more of its stretch unexplained was not found
// well enough to be told.
constexpr double MOST_UNEXPLAINED = 0.25;

struct Sounding {
    rig::Placed placed;
    double loudness;
};

}  // namespace

bool ChordHeard::split() const
{
    return untold.empty() && std::any_of(blocks.begin(), blocks.end(), [](int block) { return block > 0; });
}

std::optional<std::vector<std::size_t>> ChordHeard::split_after_calls() const
{
    std::vector<std::size_t> after;
    for (std::size_t call = 1; call < blocks.size(); ++call) {
        if (blocks[call] < blocks[call - 1])
            return std::nullopt;
        if (blocks[call] > blocks[call - 1])
            after.push_back(call);
    }
    return after;
}

std::vector<ChordHeard> hear_chords(const rig::Sound& recording, const std::vector<rig::Placed>& sounding,
                                    const std::vector<ChordPlayed>& chords, double until,
                                    const std::array<rig::Sound, rig::piano::NOTE_COUNT>& notes)
{
    // The program's output as it was played: a sink whose client fell behind
    // plays silence and then the rest late, so every note still sounding
    // comes back later by the gap. With each dropout cut out, the notes
    // before it and after it lie where the program put them.
    const rig::Mended played = rig::cut_out_dropouts(recording);
    const double rate = recording.rate;
    // A time on the recording's timeline as a sample of played.
    const auto index = [&](double seconds) { return std::lround(rig::with_dropouts_cut(played, seconds) * rate); };
    // A duration is the same on both.
    const long lead = std::lround(CHORD_LEAD * rate);
    std::vector<Sounding> before;
    for (const rig::Placed& note : sounding)
        before.push_back({{note.note, index(static_cast<double>(note.start) / rate)}, 1.0});
    std::vector<ChordHeard> heard;
    for (std::size_t c = 0; c < chords.size(); ++c) {
        const ChordPlayed& chord = chords[c];
        ChordHeard& told = heard.emplace_back();
        const long first = index(chord.called.front());
        const long from = told.from = std::max(0L, first - lead);
        const long to = std::min(index(c + 1 < chords.size() ? chords[c + 1].called.front() : until),
                                 static_cast<long>(played.sound.samples.size()));
        if (to <= first) {
            told.untold = "not in the recording";
            continue;
        }
        rig::Sound stretch;
        stretch.rate = recording.rate;
        stretch.samples.assign(played.sound.samples.begin() + from, played.sound.samples.begin() + to);
        // What sounded before it, taken away.
        for (const Sounding& note : before) {
            const std::vector<float>& file = note.placed.note->samples;
            const long end = std::min(to, note.placed.start + static_cast<long>(file.size()));
            for (long i = std::max(from, note.placed.start); i < end; ++i)
                stretch.samples[static_cast<std::size_t>(i - from)] -=
                    static_cast<float>(note.loudness * file[static_cast<std::size_t>(i - note.placed.start)]);
        }
        rig::Heard rest = rig::heard_in(std::move(stretch));
        rest.onset = static_cast<double>(first - from) / rate;
        std::vector<rig::Sound> files;
        for (const int slot : chord.slots)
            files.push_back(notes[static_cast<std::size_t>(slot)]);
        const rig::FoundNotes found = rig::find_together(rest, files);
        told.unexplained = found.unexplained;
        for (const rig::Placed& note : found.notes)
            told.starts.push_back(from + note.start);
        const long earliest = *std::min_element(told.starts.begin(), told.starts.end());
        bool whole_blocks = true;
        for (const long start : told.starts) {
            const long block = std::lround(static_cast<double>(start - earliest) / rig::MIXER_BLOCK);
            whole_blocks = whole_blocks && std::abs(start - earliest - block * rig::MIXER_BLOCK) <= BLOCK_SLACK;
            told.blocks.push_back(static_cast<int>(block));
        }
        std::ostringstream why;
        if (!whole_blocks) {
            why << "its notes are not whole mixer blocks apart (starts, samples after the first:";
            for (const long start : told.starts)
                why << " " << start - earliest;
            why << ")";
        } else if (told.unexplained > MOST_UNEXPLAINED) {
            why << "its notes leave " << std::lround(told.unexplained * 100) << "% of it unexplained";
        }
        // Told as well: a dropout amid it, which may have replaced some of
        // its sound.
        const double raw_end = c + 1 < chords.size() ? chords[c + 1].called.front() : until;
        for (const rig::Mended::Reading& reading : played.readings) {
            const bool amid = reading.dropout.at >= chord.called.front() - CHORD_LEAD && reading.dropout.at < raw_end;
            if (amid && why.tellp() > 0)
                why << "; a dropout of " << std::lround(reading.dropout.seconds * 1000) << " ms amid it";
        }
        told.untold = why.str();
        for (std::size_t k = 0; k < chord.slots.size(); ++k)
            before.push_back({{&notes[static_cast<std::size_t>(chord.slots[k])], told.starts[k]}, found.loudness[k]});
    }
    return heard;
}

}  // namespace bench
