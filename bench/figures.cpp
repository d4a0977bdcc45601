/*
 * Builds the scope strings that samples are filed under and the two lists of rows that the tables
 * show. A row refers to its samples by scope and figure together, so whoever adds a sample has to
 * take the scope from the same function as the row does, or the two no longer meet. That pairing
 * lets one figure, such as GAPS, stand under many scopes without its samples mixing. Nothing is
 * measured here: the functions only describe rows, and the order in which they are pushed is the
 * order returned.
 */
#include "figures.h"

#include "bench.h"
#include "promises.h"

namespace bench {

// The rate is part of the scope, which keeps the samples of different rates apart: server "a" at
// 20 gives "a/heavy 20".
std::string heavy_scope(const std::string& server, int rate)
{
    return server + "/heavy " + std::to_string(rate);
}

std::string peer_scope(const std::string& server)
{
    return server + "/peer";
}

std::string server_gone_scope(const std::string& server)
{
    return server + "/server gone";
}

// One level below the peer's own scope, so samples of a period being tried stay out of the peer's
// figures: "a" with 256 gives "a/peer/-z 256". Neither table below has rows for these scopes.
std::string peer_try_scope(const std::string& server, int period)
{
    return peer_scope(server) + "/-z " + std::to_string(period);
}

std::string latency_scope(const std::string& server, int msec)
{
    return server + "/latency " + std::to_string(msec);
}

// The latency comes before the rate, as in "a/latency 30/heavy 20", so these samples never fall
// into heavy_scope's, which belong to the session table.
std::string latency_heavy_scope(const std::string& server, int msec, int rate)
{
    return latency_scope(server, msec) + "/heavy " + std::to_string(rate);
}

std::vector<Row> session_rows()
{
    using namespace figure;
    const Target MEDIAN_1000{1000}, MEDIAN_300{300};
    // Shared start of two labels, giving "idle CPU over 5 s, whole process" while IDLE_STRETCH is
    // 5, so the label follows the constant.
    const std::string idle_over = "idle CPU over " + std::to_string(IDLE_STRETCH.count()) + " s, ";
    std::vector<Row> rows = {
        row("", FIRST_FRAME, 0, MEDIAN_1000),
        row("", LIBRARIES, 1),
        row("", ADDONS, 1),
        row("", DISPLAY, 1),
        row("", OUTPUT, 1),
        row("", BANK, 1),
        row("", DECODES, 2),
        row("", INSTANCES, 2),
        row("", FONT, 1),
        row("", DRAWING, 1),
        row("", QUIT, 0, MEDIAN_300),
        row(QUIT_SCOPE, TO_RELEASE, 1),
        row(QUIT_SCOPE, OUTPUT_RELEASE, 1),
        row(QUIT_SCOPE, BANK_RELEASE, 1),
        row(QUIT_SCOPE, REST_RELEASE, 1),
        row(QUIT_SCOPE, SHUTDOWN, 1),
        row(QUIT_SCOPE, EXIT, 1),
    };
    // Beside the ordinary quit: Q once each server went away under the piano,
    // within about a second, as the piano promises.
    for (const rig::SoundServerKind kind : rig::all_sound_servers()) {
        const std::string server = rig::name_of(kind);
        const std::string gone = server_gone_scope(server);
        // The promise's bare count becomes the bound of a figure in ms, so the promise has to be
        // counted in milliseconds too.
        const Target bound{static_cast<double>(rig::promise::QUIT_WITH_SOUND_GONE.count()), Target::Of::max};
        // The label given here replaces the figure's own, which cannot say which server went away.
        rows.push_back(row(gone, SERVER_GONE_QUIT, 0, bound, "quit after " + server + " went away, Q to process end"));
        rows.push_back(row(gone, SERVER_GONE_BUSIEST, 1));
        rows.push_back(row(gone, SERVER_GONE_CUT, 1));
        rows.push_back(row(gone, OUTPUT_RELEASE, 1));
        rows.push_back(row(gone, BANK_RELEASE, 1));
    }
    // A second list, because the rows of the loop above have to land between the ordinary quit and
    // the missing font. KEY_TO_START is listed twice on the same samples, with a target of 1 and
    // then one of 3 on the largest; the second needs its own label to be told from the first.
    const std::vector<Row> rest = {
        row("", FONT_MISSING, 0, MEDIAN_1000),
        row(FONT_MISSING_SCOPE, FONT_MISSING_FROM_EXEC, 1),
        row(FONT_MISSING_SCOPE, OUTPUT_RELEASE, 1),
        row(FONT_MISSING_SCOPE, BANK_RELEASE, 1),
        row(FONT_MISSING_SCOPE, REST_RELEASE, 1),
        row(FONT_MISSING_SCOPE, SHUTDOWN, 1),
        row(FONT_MISSING_SCOPE, EXIT, 1),
        row("", IDLE_PROCESS, 0, Target{15}, idle_over + "whole process"),
        row("", IDLE_MAIN, 0, Target{1}, idle_over + "main thread"),
        row("", IDLE_BUSIEST, 1),
        row("", IDLE_FRAMES, 1),
        row("", IDLE_X_SERVER, 1),
        row("", IDLE_SOUND_SERVER, 1),
        row("", IDLE_OTHERS, 1),
        row("", KEY_TO_START, 0, Target{1}),
        row("", KEY_TO_START, 1, Target{3, Target::Of::max}, "the same, largest"),
        row("", TO_CALL, 1),
        row("", INSIDE_CALL, 1),
        row("", XTEST, 1),
        row("", FROM_SENT, 1),
        row("", LOST, 1),
        // What is heard is the block: no chord may be split across two.
        row("", CHORDS_SPLIT, 0, Target{0, Target::Of::max}),
        row("", CHORDS_UNTOLD, 1),
        row("", CHORDS_FRAME_INSIDE, 1),
        row("", CHORD, 1),
        row("", CHORD_CALLS, 1),
        row("", CHORD_SPAN, 1),
        row("", MEMORY, 0),
    };
    rows.insert(rows.end(), rest.begin(), rest.end());
    for (const rig::SoundServerKind kind : rig::all_sound_servers()) {
        const std::string server = rig::name_of(kind);
        rows.push_back(heading("under " + server + ":"));
        rows.push_back(row(server, EAR, 1));
        rows.push_back(row(server, EAR_FROM_KEY_DOWN, 2));
        rows.push_back(row(server, TONE_EAR, 1));
        rows.push_back(row(server, TONE_EAR_FROM_ASKED, 2));
        rows.push_back(row(server, IDLE_PROCESS, 1));
        rows.push_back(row(server, IDLE_SOUND_SERVER, 2));
        rows.push_back(row(server, IDLE_OTHERS, 2));
        for (const int rate : HEAVY_RATES) {
            const std::string scope = heavy_scope(server, rate);
            // The first rate must play without dropouts.
            const std::optional<Target> clean =
                rate == HEAVY_RATES[0] ? std::optional<Target>(Target{0, Target::Of::max}) : std::nullopt;
            // Only this row names the rate, so it has to stay first in its group: the labels after
            // it rely on it.
            rows.push_back(row(scope, SOUNDINGS, 1, {},
                               "heavy playing (" + std::to_string(rate) + " presses/s): soundings at once"));
            rows.push_back(row(scope, HEAVY_PROCESS, 2));
            rows.push_back(row(scope, HEAVY_MAIN, 2));
            rows.push_back(row(scope, HEAVY_BUSIEST, 2));
            rows.push_back(row(scope, HEAVY_SOUND_SERVER, 2));
            rows.push_back(row(scope, HEAVY_FRAMES, 2));
            rows.push_back(row(scope, HEAVY_KEY_TO_START, 2));
            // For the later rates clean is empty: their dropouts are shown without a target.
            rows.push_back(row(scope, GAPS, 2, clean));
            rows.push_back(row(scope, LONGEST_GAP, 2));
            rows.push_back(row(scope, CONTROL_GAPS, 2));
        }
        // The peer's scope holds no rate, so its dropouts belong to a single one, HEAVY_RATES[0],
        // and the label has to say which.
        const std::string peer = peer_scope(server);
        rows.push_back(row(peer, EAR, 1, {}, "fluidsynth, same piano (peer): key to ear"));
        rows.push_back(row(peer, PEER_PERIOD, 2));
        rows.push_back(
            row(peer, GAPS, 2, {}, "dropouts, heavy playing (" + std::to_string(HEAVY_RATES[0]) + " presses/s)"));
        rows.push_back(row(peer, LONGEST_GAP, 2));
        rows.push_back(row(peer, CONTROL_GAPS, 2));
    }
    return rows;
}

// Rows for each server, then each latency in the order given, then each rate. No row has a target.
// With two rates, one latency under one server takes 3 + 2 * 6 = 15 rows; an empty list of
// latencies gives no rows at all.
std::vector<Row> latency_rows(const std::vector<int>& latencies)
{
    using namespace figure;
    std::vector<Row> rows;
    for (const rig::SoundServerKind kind : rig::all_sound_servers()) {
        const std::string server = rig::name_of(kind);
        for (const int msec : latencies) {
            // The scope holds the plain number, while the label below goes through latency_name,
            // so a change of wording there leaves the samples' scope alone.
            const std::string scope = latency_scope(server, msec);
            rows.push_back(
                row(scope, EAR, 0, {}, server + ", PULSE_LATENCY_MSEC " + latency_name(msec) + ": key to ear"));
            rows.push_back(row(scope, TONE_EAR, 1));
            rows.push_back(row(scope, TONE_EAR_FROM_ASKED, 2));
            for (const int rate : HEAVY_RATES) {
                const std::string heavy = latency_heavy_scope(server, msec, rate);
                rows.push_back(row(heavy, GAPS, 1, {}, "dropouts, " + std::to_string(rate) + " presses/s"));
                rows.push_back(row(heavy, LONGEST_GAP, 2));
                rows.push_back(row(heavy, CONTROL_GAPS, 2));
                rows.push_back(row(heavy, SOUNDINGS, 2));
                rows.push_back(row(heavy, HEAVY_PROCESS, 2));
                rows.push_back(row(heavy, HEAVY_SOUND_SERVER, 2));
            }
        }
    }
    return rows;
}

}  // namespace bench
