/*
 * Turns a call log into lines of text and builds the lines a run should leave, so that the two can
 * be compared. One table of steps drives the expectation: full_start_up expands it, failing_call
 * cuts the result at a chosen call and marks that call failed, and release_after reads the created
 * handles back out of such lines. Text is all that links these steps, so a change to the form of a
 * line must be matched wherever lines are parsed.
 */
#include "trace.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_audio.h>

#include <algorithm>
#include <set>

#include "call_log.h"

namespace startup {

namespace {

using preload::instance_name;
using preload::sample_name;

std::string number(int value)
{
    return std::to_string(value);
}

// The start-up steps in the program's order, each the line of its call when
// it succeeds; the bank's steps stand for one row each, expanded below.
const std::string BANK = "(note bank)";
// What follows " = " matters: 1 is plain success, while another word names a handle for
// release_after to find. BANK has to be defined above, as these strings are initialised in order
// and this list copies it.
const std::vector<std::string> START_UP_STEPS = {
    // Null, not atexit: nothing is left to the process's exit handlers, as
    // the program shuts the library down itself, last.
    "al_install_system " + number(ALLEGRO_VERSION_INT) + " null = 1",
    "al_install_keyboard = 1",
    "al_install_audio = 1",
    "al_init_acodec_addon = 1",
    "al_init_font_addon = 1",
    "al_init_ttf_addon = 1",
    "al_create_display " + number(rig::piano::WINDOW_WIDTH) + " " + number(rig::piano::WINDOW_HEIGHT) + " = display",
    "al_create_event_queue = queue",
    "al_create_voice " + number(rig::SAMPLE_RATE) + " " + number(ALLEGRO_AUDIO_DEPTH_INT16) + " " +
        number(ALLEGRO_CHANNEL_CONF_2) + " = voice",
    "al_create_mixer " + number(rig::SAMPLE_RATE) + " " + number(ALLEGRO_AUDIO_DEPTH_FLOAT32) + " " +
        number(ALLEGRO_CHANNEL_CONF_2) + " = mixer",
    "al_attach_mixer_to_voice mixer voice = 1",
    BANK,
    "al_load_ttf_font " + std::string(rig::piano::FONT_FILE) + " " + number(rig::piano::FONT_SIZE) + " 0 = font",
};

// What is released before the bank and after it, in order, with the call
// that does it. The output chain goes first: its mixing thread must not be
// left to contend with the bank's release.
const std::pair<const char*, const char*> RELEASED_BEFORE_BANK[] = {
    {"mixer", "al_destroy_mixer"},
    {"voice", "al_destroy_voice"},
};
// Handle names must be spelt as in START_UP_STEPS, or the expected release silently leaves them
// out.
const std::pair<const char*, const char*> RELEASED_AFTER_BANK[] = {
    {"font", "al_destroy_font"},
    {"queue", "al_destroy_event_queue"},
    {"display", "al_destroy_display"},
};

// The handle a trace line's call created, or "" if none.
std::string created_by(const std::string& line)
{
    // A failed call made nothing. Without this test "= null injected" would give the handle "null
    // injected", which the comparison at the end does not filter out.
    if (line.ends_with(" injected"))
        return "";
    const std::size_t equals = line.rfind(" = ");
    if (equals == std::string::npos)
        return "";
    // Skips the three characters of " = ": "al_create_event_queue = queue" gives "queue", and
    // "al_install_audio = 1" gives "".
    const std::string result = line.substr(equals + 3);
    return result == "1" || result == "0" || result == "null" ? "" : result;
}

}  // namespace

RunTrace read_run_trace(const std::filesystem::path& log)
{
    RunTrace run;
    preload::CallLog calls(log);
    calls.update();
    for (const preload::Call& call : calls.calls()) {
        if (call.who == "program")
            run.program.push_back(call.text());
        else if (call.who == "end")
            run.complete = true;
        // "library": Allegro calling itself, not the program's doing.
    }
    return run;
}

std::vector<std::string> full_start_up()
{
    std::vector<std::string> trace;
    for (const std::string& step : START_UP_STEPS) {
        if (step != BANK) {
            trace.push_back(step);
            continue;
        }
        // Each slot adds 1 + 2 * SOUNDINGS_PER_NOTE lines. An instance is attached before the next
        // is created, so a trace cut inside the bank holds whole slots, then one partial slot.
        for (int slot = 0; slot < NOTE_COUNT; ++slot) {
            trace.push_back("al_load_sample " + note_path(slot) + " = " + sample_name(slot));
            for (int i = 0; i < SOUNDINGS_PER_NOTE; ++i) {
                trace.push_back("al_create_sample_instance " + sample_name(slot) + " = " + instance_name(slot, i));
                trace.push_back("al_attach_sample_instance_to_mixer " + instance_name(slot, i) + " mixer = 1");
            }
        }
    }
    return trace;
}

FailingCall failing_call(const std::string& line_start)
{
    FailingCall failing;
    failing.trace = full_start_up();
    failing.function = line_start.substr(0, line_start.find(' '));
    for (std::size_t i = 0; i < failing.trace.size(); ++i) {
        const std::string& line = failing.trace[i];
        // The added space keeps a function whose name merely begins with this one from being
        // counted.
        if (!line.starts_with(failing.function + " "))
            continue;
        // Counts calls of the function before the arguments are compared: for "al_load_sample
        // media/Piano.ff.E3.ogg", slot 2, the loads of slots 0 and 1 count too and number ends as
        // 3.
        ++failing.number;
        if (!line.starts_with(line_start))
            continue;
        failing.trace.resize(i + 1);
        std::string& call = failing.trace.back();
        const std::size_t result = call.rfind(" = ");
        // The success value tells which failure fits: "al_install_audio = 1" becomes
        // "al_install_audio = 0 injected", and "al_create_event_queue = queue" becomes
        // "al_create_event_queue = null injected".
        const bool boolean = call.substr(result) == " = 1";
        call = call.substr(0, result) + (boolean ? " = 0" : " = null") + " injected";
        return failing;
    }
    // ADD_FAILURE does not leave the function, so the caller still gets a result: the whole trace,
    // uncut.
    ADD_FAILURE() << "start-up makes no call that begins with " << line_start;
    return failing;
}

std::vector<std::string> release_after(const std::vector<std::string>& trace)
{
    std::set<std::string> made;
    for (const auto& line : trace) {
        if (const std::string handle = created_by(line); !handle.empty())
            made.insert(handle);
    }
    std::vector<std::string> release;
    const auto release_made = [&](const auto& handles) {
        for (const auto& [handle, destroy] : handles) {
            if (made.contains(handle))
                release.push_back(std::string(destroy) + " " + handle);
        }
    };
    release_made(RELEASED_BEFORE_BANK);
    for (int slot = NOTE_COUNT - 1; slot >= 0; --slot) {
        // A slot's sample is loaded before its instances are made, so without the sample there are
        // no instances to release.
        if (!made.contains(sample_name(slot)))
            continue;
        release.push_back("al_destroy_sample " + sample_name(slot));
        // If creating instance 2 of a slot failed, this yields instance 1, then 0. An instance
        // whose attachment failed is released as well, since its creation line is in the trace.
        for (int i = SOUNDINGS_PER_NOTE - 1; i >= 0; --i) {
            if (made.contains(instance_name(slot, i)))
                release.push_back("al_destroy_sample_instance " + instance_name(slot, i));
        }
    }
    release_made(RELEASED_AFTER_BANK);
    // Added even when nothing was made: a trace that ends at a failed al_install_system gives this
    // one line.
    release.push_back("al_uninstall_system");
    return release;
}

::testing::AssertionResult same_trace(const std::vector<std::string>& expected, const std::vector<std::string>& actual)
{
    // The form with both ends stops at the shorter trace, so when one is the beginning of the
    // other they part at the shorter one's length.
    const auto [e, a] = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    if (e == expected.end() && a == actual.end())
        return ::testing::AssertionSuccess();
    const std::size_t at = static_cast<std::size_t>(e - expected.begin());
    auto lines = [at](const std::vector<std::string>& trace) {
        std::string text;
        const std::size_t from = at < 3 ? 0 : at - 3;
        for (std::size_t i = from; i < std::min(trace.size(), at + 4); ++i)
            text += (i == at ? "  > " : "    ") + std::to_string(i) + ": " + trace[i] + "\n";
        return text.empty() ? "    (nothing)\n" : text;
    };
    return ::testing::AssertionFailure() << "the traces part at line " << at << " (expected " << expected.size()
                                         << " lines, got " << actual.size() << ")\nexpected:\n"
                                         << lines(expected) << "actual:\n"
                                         << lines(actual);
}

std::vector<std::string> fold_loop(const std::vector<std::string>& trace)
{
    std::vector<std::string> folded;
    for (const auto& line : trace) {
        const bool loop = line == "al_flip_display" || line.starts_with("al_init_timeout ") ||
                          line.starts_with("al_wait_for_event_until queue ");
        // Another call between two runs keeps them apart: flip, flip, other, flip folds to LOOP,
        // other, LOOP. How many frames a run drew therefore does not affect the comparison, but
        // where the loop was interrupted does.
        if (!loop)
            folded.push_back(line);
        else if (folded.empty() || folded.back() != LOOP)
            folded.push_back(LOOP);
    }
    return folded;
}

}  // namespace startup
