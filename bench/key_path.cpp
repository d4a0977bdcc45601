// The key path: from a key's XTest press to the piano's start of its note
// (al_set_sample_instance_playing returning), chords of all seven and single
// keys; and whether each chord was heard in one mixer block or split.
#include <algorithm>
#include <iomanip>
#include <set>
#include <sstream>
#include <stdexcept>

#include "bench.h"
#include "chord_blocks.h"
#include "figures.h"

namespace bench {

namespace {

constexpr int SINGLE_PRESSES = 50;
constexpr int CHORDS = 10;

// Returns how many presses started nothing.
int single_presses(Bench& bench, rig::PianoRun& piano, CallLog& log)
{
    using namespace figure;
    int lost = 0;
    for (int i = 0; i < SINGLE_PRESSES; ++i) {
        const unsigned long key = rig::piano::note_key(i % NOTE_COUNT).keysym;
        log.update();
        // Since the log grows in order, the start this press causes is the one at index before,
        // provided update has first read in everything older.
        const std::size_t before = rig::note_starts(log).size();
        const auto [sent, down] = piano.press(key);
        if (rig::wait_for_note_starts(log, before + 1, rig::CALL_LOG_LIMIT)) {
            const Call started = rig::note_starts(log)[before];
            // Say the press was sent at 0 ms, handled at 1, and the call ran from 3 to 4: key to
            // start is 3, from sent 4, to the call 2, inside it 1, and XTest's own part 1.
            add(bench, "", KEY_TO_START, ms(started.end - down));
            add(bench, "", FROM_SENT, ms(started.end - sent));
            add(bench, "", TO_CALL, ms(started.begin - down));
            add(bench, "", INSIDE_CALL, ms(started.end - started.begin));
            add(bench, "", XTEST, ms(down - sent));
        } else {
            ++lost;
        }
        // Released after a lost press as well, or the key would still be down when its turn comes
        // again.
        piano.release(key);
        pause_between_presses(bench, 15ms, 75ms);
    }
    return lost;
}

// Chords of all seven keys; returns how many started fewer than seven notes.
int chords(Bench& bench, rig::PianoRun& piano, CallLog& log, Chords& played)
{
    using namespace figure;
    int lost = 0;
    const std::vector<unsigned long> keys = rig::piano::note_keysyms();
    for (int i = 0; i < CHORDS; ++i) {
        log.update();
        const std::size_t before = rig::note_starts(log).size();
        const auto down = piano.press_together(keys).handled;
        if (rig::wait_for_note_starts(log, before + NOTE_COUNT, rig::CALL_LOG_LIMIT)) {
            const auto calls = rig::note_starts(log);
            // With 14 starts logged before, this copies those at 14 to 20. A chord enters played
            // only when all its notes started, so chord numbers given later count complete chords
            // only.
            std::vector<Call>& chord = played.calls.emplace_back(
                calls.begin() + static_cast<long>(before), calls.begin() + static_cast<long>(before + NOTE_COUNT));
            // The log holds every call up to the last note's start.
            std::vector<Call> amid;
            for (const Call& call : log.calls())
                if (call.begin >= chord.front().begin && call.end <= chord.back().end)
                    amid.push_back(call);
            const std::vector<rig::StartedTogether> together = rig::started_together(amid, NOTE_COUNT);
            // Pushes a 0 even when no group was found, because chords_heard looks up frames_inside
            // by the same index as calls.
            played.frames_inside.push_back(together.empty() ? 0 : together.front().frames_inside);
            if (!together.empty())
                add(bench, "", CHORD_SPAN, ms(together.front().span));
            // Each call's end is measured from the one moment the whole press was handled, so this
            // covers the wait before the first call; CHORD_CALLS below leaves that wait out.
            double slowest = 0;
            for (const Call& call : chord)
                slowest = std::max(slowest, ms(call.end - down));
            add(bench, "", CHORD, slowest);
            add(bench, "", CHORD_CALLS, ms(chord.back().end - chord.front().begin));
        } else {
            ++lost;
        }
        piano.release_together(keys);
        pause_between_presses(bench, 150ms, 250ms);
    }
    // Taken after the last chord's release and pause; chords_heard hands it to hear_chords as a
    // position in the recording.
    played.over = Clock::now();
    return lost;
}

// "C3 D3 | E3 F3 G3 A3 B3": the chord's notes in the order called, a bar
// where the next was heard a block later.
std::string notes_by_block(const std::vector<Call>& calls, const ChordHeard& heard)
{
    std::string text;
    for (std::size_t k = 0; k < calls.size(); ++k) {
        // Compares each note with the one called just before it, so blocks 5 5 6 give two notes, a
        // bar and the third. A step back to an earlier block draws a bar too.
        if (k)
            text += heard.blocks[k] == heard.blocks[k - 1] ? " " : " | ";
        const auto slot = preload::instance_slot(calls[k].arguments.front());
        text += slot ? rig::piano::note_key(*slot).note : "?";
    }
    return text;
}

// How many chords had a frame drawn amid their notes.
int with_frame_inside(const Chords& chords)
{
    return static_cast<int>(
        std::count_if(chords.frames_inside.begin(), chords.frames_inside.end(), [](int frames) { return frames > 0; }));
}

}  // namespace

Chords key_path(Bench& bench, rig::PianoRun& piano, CallLog& log)
{
    Chords played;
    const int lost = chords(bench, piano, log, played) + single_presses(bench, piano, log);
    add(bench, "", figure::LOST, lost);
    add(bench, "", figure::CHORDS_FRAME_INSIDE, with_frame_inside(played));
    return played;
}

// Turns each call's end into a position in the recording, lets hear_chords find the block each
// note fell in, and sorts the chords into untold, split and whole. Results are matched to
// chords.calls by index, so heard must keep its order and length.
void chords_heard(Bench& bench, const rig::Sound& sound, const rig::Recorder& recorder,
                  const std::vector<rig::Placed>& sounding, const Chords& chords, int run)
{
    std::vector<ChordPlayed> played;
    double longest_calls = 0;
    for (const std::vector<Call>& calls : chords.calls) {
        ChordPlayed& chord = played.emplace_back();
        for (const Call& call : calls) {
            // -1 marks a call whose instance has no slot; the check below then throws rather than
            // look for a note that does not exist.
            chord.slots.push_back(preload::instance_slot(call.arguments.front()).value_or(-1));
            chord.called.push_back(recorder.position_at(call.end));
        }
        if (std::find(chord.slots.begin(), chord.slots.end(), -1) != chord.slots.end())
            throw std::runtime_error("a chord's call started an instance of no note: " + calls.front().text());
        longest_calls = std::max(longest_calls, ms(calls.back().end - calls.front().begin));
    }
    const std::vector<ChordHeard> heard =
        hear_chords(sound, sounding, played, recorder.position_at(chords.over), bench.files);
    const std::string name = "run " + std::to_string(run);
    int split = 0, untold = 0;
    const int frame_inside = with_frame_inside(chords);
    for (std::size_t c = 0; c < heard.size(); ++c) {
        const std::vector<Call>& calls = chords.calls[c];
        const std::string chord = name + ", chord " + std::to_string(c + 1) + " of " + std::to_string(heard.size());
        if (!heard[c].untold.empty()) {
            // A chord not told apart is counted on its own and left out of split, so the split
            // count may understate when untold is above 0.
            ++untold;
            remark(bench, chord + " not told apart in the recording: " + heard[c].untold);
            continue;
        }
        if (!heard[c].split())
            continue;
        ++split;
        std::ostringstream text;
        // The set drops repeats: blocks 5 5 6 6 6 6 6 count as 2.
        const std::set<int> blocks(heard[c].blocks.begin(), heard[c].blocks.end());
        text << chord << " heard in " << blocks.size()
             << " mixer blocks (its notes in the order called: " << notes_by_block(calls, heard[c]) << "); ";
        // The calls named are counted from 1: for a split after call 2, calls[1] is that call and
        // calls[2] the next, so each value must lie between 1 and the last index.
        if (const auto after = heard[c].split_after_calls()) {
            for (const std::size_t call : *after)
                text << "the split fell between its calls " << call << " and " << call + 1 << ", " << std::fixed
                     << std::setprecision(3) << ms(calls[call].end - calls[call - 1].end)
                     << " ms apart: the mixer's pass ran between them; ";
        } else {
            text << "not between its calls: a note called later was heard a block earlier; ";
        }
        if (chords.frames_inside[c])
            text << chords.frames_inside[c] << " frame(s) drawn amid its notes; ";
        text << "its calls took " << std::fixed << std::setprecision(3) << ms(calls.back().end - calls.front().begin)
             << " ms";
        remark(bench, text.str());
    }
    // Added even when 0, so a run without a split still leaves a sample.
    add(bench, "", figure::CHORDS_SPLIT, split);
    add(bench, "", figure::CHORDS_UNTOLD, untold);
    std::ostringstream summary;
    summary << name << ": " << split << " of " << heard.size() << " chords split across a mixer block";
    if (untold)
        summary << " (" << untold << " not told apart)";
    summary << ", " << frame_inside << " with a frame drawn amid their notes; largest call time of a chord "
            << std::fixed << std::setprecision(3) << longest_calls << " ms";
    remark(bench, summary.str());
}

}  // namespace bench
