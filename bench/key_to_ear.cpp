// Key to ear: from the moment a note is due (the piano's logged start of it,
// or the moment fluidsynth was told to play it) to its onset in the
// recording of the sink. Both play the same soundfont's piano, so each note
// is found by its own opening, as its file holds it.
#include <cmath>
#include <thread>

#include "bench.h"
#include "figures.h"

namespace bench {

namespace {

// The notes before it still ring, so even the true place matches only
// about 0.8-0.9; elsewhere a different pitch matches far less.
constexpr double MATCH = 0.6;

// The onset (seconds into sound) of the note whose opening is attack, due
// at position due; none if it is not there.
std::optional<double> onset(const rig::Sound& sound, double due, const std::vector<float>& attack)
{
    const auto from = static_cast<long>(sound.index_of(due - EAR_LOOK_BEFORE));
    const auto to = static_cast<long>(sound.index_of(due + EAR_LOOK_AFTER));
    const auto [found, match] = rig::best_match(sound.samples, attack, from, to);
    if (match < MATCH)
        return std::nullopt;
    return static_cast<double>(found) / sound.rate;
}

}  // namespace

std::vector<EarNote> ear_presses(rig::PianoRun& piano, CallLog& log)
{
    std::vector<EarNote> notes;
    for (int i = 0; i < EAR_PRESSES; ++i) {
        const int slot = i % NOTE_COUNT;
        const unsigned long key = rig::piano::note_key(slot).keysym;
        log.update();
        const std::size_t before = rig::note_starts(log).size();
        EarNote note{slot, std::nullopt, piano.press(key).handled};
        if (rig::wait_for_note_starts(log, before + 1, rig::CALL_LOG_LIMIT))
            note.due = rig::note_starts(log)[before].end;
        notes.push_back(note);
        piano.release(key);
        std::this_thread::sleep_for(EAR_SPACING);
    }
    return notes;
}

std::vector<rig::Placed> key_to_ear(Bench& bench, const rig::Sound& sound, const rig::Recorder& recorder,
                                    const std::vector<EarNote>& notes, const std::string& scope)
{
    std::vector<rig::Placed> placed;
    int unmatched = 0;
    for (const EarNote& note : notes) {
        const double due = note.due ? recorder.position_at(*note.due) : 0;
        const auto heard = note.due ? onset(sound, due, bench.notes[note.slot].attack) : std::nullopt;
        if (!heard) {
            ++unmatched;
            continue;
        }
        placed.push_back({&bench.files[note.slot], std::lround(*heard * sound.rate)});
        add(bench, scope, figure::EAR, (*heard - due) * 1000);
        if (note.key_down)
            add(bench, scope, figure::EAR_FROM_KEY_DOWN, (*heard - recorder.position_at(*note.key_down)) * 1000);
    }
    if (unmatched)
        remark(bench, scope + ": " + std::to_string(unmatched) + " key-to-ear notes not found in the recording");
    return placed;
}

}  // namespace bench
