// The peer: fluidsynth playing the same soundfont's piano through the same
// sound server, its key to ear found as the piano's and its heavy playing
// the piano's own. Its period (-z) is the smallest that plays that heavy
// playing without dropouts, searched in its first run under each server.
#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench.h"
#include "figures.h"
#include "peer.h"

namespace bench {

namespace {

// The periods tried, smallest first.
constexpr int PEER_PERIODS[] = {64, 128, 256, 512, 1024, 2048, 4096};
// fluidsynth decodes the whole soundfont before it plays, some 5 s of one
// core: its start is bounded at twice the piano's.
constexpr auto PEER_READY_LIMIT = 2 * rig::READY_LIMIT;
// How long a key-to-ear note is held; its release rings on, as the piano's
// notes do.
constexpr auto PEER_HOLD = 300ms;

// fluidsynth's messages on one line, for a remark.
std::string said(const Peer& peer)
{
    std::string text = peer.stderr_text();
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text.empty() ? "nothing on stderr" : text;
}

int midi_key_of(int slot)
{
    return midi_key(rig::piano::note_key(slot).hz);
}

// One run of fluidsynth at period: key to ear, then heavy playing at the
// piano's first rate, figures in scope. Its dropouts in the heavy playing.
Gaps peer_run(Bench& bench, int period, const std::string& name, const std::string& scope)
{
    const std::string what = "fluidsynth -z " + std::to_string(period);
    ClientRun run(bench, name);
    Peer peer(run.environment(), period, run.dir);
    // Ready once a first note is heard: the soundfont loaded, the stream
    // connected.
    run.wait_heard(peer.note_on(midi_key_of(0)), PEER_READY_LIMIT, what, [&] { return said(peer); });
    peer.note_off(midi_key_of(0));
    // The first key-to-ear note is the same key: its opening must not be
    // found in the warm-up's.
    std::this_thread::sleep_for(EAR_SPACING);

    std::vector<EarNote> ear;
    for (int i = 0; i < EAR_PRESSES; ++i) {
        const int slot = i % NOTE_COUNT;
        ear.push_back({slot, peer.note_on(midi_key_of(slot)), std::nullopt});
        std::this_thread::sleep_for(PEER_HOLD);
        peer.note_off(midi_key_of(slot));
        std::this_thread::sleep_for(EAR_SPACING - PEER_HOLD);
    }
    // The notes are never let go, as the piano's ring to their end.
    rig::Recorder& recorder = run.recorder;
    const Sounding heavy = play_heavily(bench, recorder, HEAVY_RATES[0], heavy_length(bench),
                                        [&](int slot) { return peer.note_on(midi_key_of(slot)); });
    const rig::Sound sound = finish_recording(bench, recorder, heavy.to);
    if (!peer.running())
        throw std::runtime_error(what + " ended (" + said(peer) + ")");
    key_to_ear(bench, sound, recorder, ear, scope);
    return dropouts(bench, sound, recorder.server_dropouts(), heavy, scope, what);
}

// The smallest period whose heavy playing had no dropouts; failing that,
// the largest. Each try's figures stay in its own scope; a try that fails
// is told and passed over.
int search_period(Bench& bench)
{
    std::ostringstream tried;
    tried << "fluidsynth's periods tried in heavy playing:";
    for (const int period : PEER_PERIODS) {
        const std::string scope = peer_try_scope(bench.server, period);
        Gaps gaps;
        try {
            gaps = peer_run(bench, period, bench.server + "-fluidsynth-try-z" + std::to_string(period), scope);
        } catch (const std::exception& error) {
            // A period the server cannot play at is no choice.
            tried << " " << error.what() << ";";
            continue;
        }
        tried << " -z " << period << ": " << gaps.count << " dropouts, key to ear " << std::fixed
              << std::setprecision(1) << median(bench.samples[key_of(scope, figure::EAR)]) << " ms;";
        if (gaps.count == 0) {
            remark(bench, tried.str() + " load average " + load_average());
            return period;
        }
    }
    remark(bench, tried.str() + " none without dropouts; load average " + load_average());
    return std::end(PEER_PERIODS)[-1];
}

}  // namespace

void peer(Bench& bench, int run)
{
    if (!bench.peer_period)
        bench.peer_period = search_period(bench);
    const std::string scope = peer_scope(bench.server);
    add(bench, scope, figure::PEER_PERIOD, bench.peer_period);
    const Gaps gaps =
        peer_run(bench, bench.peer_period,
                 bench.server + "-fluidsynth-" + std::to_string(run) + "-z" + std::to_string(bench.peer_period), scope);
    if (gaps.count)
        remark(bench, "fluidsynth run " + std::to_string(run) + ": " + gaps.where);
}

}  // namespace bench
