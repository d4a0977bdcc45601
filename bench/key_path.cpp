// The key path: from a key's XTest press to the piano's start of its note
// (al_set_sample_instance_playing returning), single keys and chords of all
// seven.
#include "bench.h"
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
        const std::size_t before = log.count(SET_PLAYING);
        const auto [sent, down] = piano.press(key);
        if (log.wait_for(SET_PLAYING, before + 1, rig::CALL_LOG_LIMIT)) {
            const Call started = log.all(SET_PLAYING)[before];
            add(bench, "", KEY_TO_START, ms(started.end - down));
            add(bench, "", FROM_SENT, ms(started.end - sent));
            add(bench, "", TO_CALL, ms(started.begin - down));
            add(bench, "", INSIDE_CALL, ms(started.end - started.begin));
            add(bench, "", XTEST, ms(down - sent));
        } else {
            ++lost;
        }
        piano.release(key);
        pause_between_presses(bench, 15ms, 75ms);
    }
    return lost;
}

int chords(Bench& bench, rig::PianoRun& piano, CallLog& log)
{
    int lost = 0;
    const std::vector<unsigned long> keys = rig::piano::note_keysyms();
    for (int i = 0; i < CHORDS; ++i) {
        log.update();
        const std::size_t before = log.count(SET_PLAYING);
        const auto down = piano.press_together(keys).handled;
        if (log.wait_for(SET_PLAYING, before + NOTE_COUNT, rig::CALL_LOG_LIMIT)) {
            const auto calls = log.all(SET_PLAYING);
            double slowest = 0;
            for (std::size_t k = before; k < before + NOTE_COUNT; ++k)
                slowest = std::max(slowest, ms(calls[k].end - down));
            add(bench, "", figure::CHORD, slowest);
        } else {
            ++lost;
        }
        piano.release_together(keys);
        pause_between_presses(bench, 150ms, 250ms);
    }
    return lost;
}

}  // namespace

void key_path(Bench& bench, rig::PianoRun& piano, CallLog& log)
{
    const int lost = single_presses(bench, piano, log) + chords(bench, piano, log);
    add(bench, "", figure::LOST, lost);
}

}  // namespace bench
