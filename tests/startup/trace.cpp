#include "trace.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_audio.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace startup {

namespace {

// The label a create call gives its handle; slot-wise ones are numbered on.
const std::map<std::string, std::string> SINGLE_HANDLES = {
    {"al_create_display", "display"},    {"al_create_event_queue", "queue"},
    {"al_create_voice", "voice"},        {"al_create_mixer", "mixer"},
    {"al_load_ttf_font", "font"},
};

std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string join(const std::vector<std::string>& words)
{
    std::string line;
    for (const auto& word : words)
        line += (line.empty() ? "" : " ") + word;
    return line;
}

// Names handles as they are created and renders calls with those names.
class Namer {
public:
    // words: <function> <arguments...> [= <result>] [injected]
    std::string render(std::vector<std::string> words)
    {
        const std::string& function = words.at(0);
        const auto equals = std::find(words.begin(), words.end(), "=");
        for (auto word = words.begin() + 1; word != equals; ++word)
            *word = argument(function, *word);
        if (equals != words.end() && equals + 1 != words.end())
            equals[1] = result(function, words, equals[1]);
        return join(words);
    }

private:
    std::string argument(const std::string& function, const std::string& word)
    {
        if (word.rfind("0x", 0) != 0)
            return word;
        if (word == "0x0")
            return "null";
        // What al_init hands on: the only pointer that is not a handle.
        if (function == "al_install_system")
            return "atexit";
        const auto known = names_.find(word);
        return known != names_.end() ? known->second : word + "?";
    }

    std::string result(const std::string& function, const std::vector<std::string>& words,
                       const std::string& word)
    {
        if (word.rfind("0x", 0) != 0)
            return word;
        if (word == "0x0")
            return "null";
        std::string name;
        if (const auto single = SINGLE_HANDLES.find(function); single != SINGLE_HANDLES.end()) {
            name = single->second;
        } else if (function == "al_load_sample") {
            name = "sample[" + std::to_string(samples_++) + "]";
        } else if (function == "al_create_sample_instance") {
            const std::string sample = argument(function, words.at(1));
            const std::string slot = sample.rfind("sample[", 0) == 0 ? sample.substr(6) : "[?]";
            name = "instance" + slot + "[" + std::to_string(instances_[slot]++) + "]";
        } else {
            return word;
        }
        // A second handle of the same name stands out instead of hiding.
        if (used_[name]++ > 0)
            name += "(" + std::to_string(used_[name]) + ")";
        names_[word] = name;
        return name;
    }

    std::map<std::string, std::string> names_;
    std::map<std::string, int> used_;
    std::map<std::string, int> instances_;
    int samples_ = 0;
};

std::string number(int value) { return std::to_string(value); }

}  // namespace


int Held::row(int slot) const
{
    if (slot >= samples)
        return 0;
    return std::clamp(instances - slot * INSTANCES_PER_NOTE, 0, INSTANCES_PER_NOTE);
}

CallLog read_call_log(const std::filesystem::path& log)
{
    CallLog calls;
    Namer namer;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> words = split(line);
        if (words.empty())
            continue;
        const std::string kind = words.front();
        if (kind == "program") {
            words.erase(words.begin());
            (calls.shutdown_started ? calls.program_after_main : calls.program)
                .push_back(namer.render(std::move(words)));
        } else if (kind == "exit-handler") {
            calls.exit_handlers.push_back(words.size() > 1 ? join({words.begin() + 1, words.end()}) : "?");
        } else if (kind == "shutdown") {
            calls.shutdown_started = true;
        } else if (kind == "shutdown-end") {
            calls.shutdown_ended = true;
        } else if (kind == "end") {
            calls.complete = true;
        }
        // "library": Allegro calling itself, not the program's doing.
    }
    return calls;
}

std::vector<std::string> full_start_up()
{
    const std::string stereo = number(ALLEGRO_CHANNEL_CONF_2);
    std::vector<std::string> trace = {
        "al_install_system " + number(ALLEGRO_VERSION_INT) + " atexit = 1",
        "al_install_keyboard = 1",
        "al_install_audio = 1",
        "al_init_acodec_addon = 1",
        "al_init_font_addon = 1",
        "al_init_ttf_addon = 1",
        "al_create_display 1440 900 = display",
        "al_create_event_queue = queue",
        "al_create_voice 44100 " + number(ALLEGRO_AUDIO_DEPTH_INT16) + " " + stereo + " = voice",
        "al_create_mixer 44100 " + number(ALLEGRO_AUDIO_DEPTH_FLOAT32) + " " + stereo + " = mixer",
        "al_attach_mixer_to_voice mixer voice = 1",
    };
    for (int slot = 0; slot < NOTE_COUNT; ++slot) {
        const std::string sample = "sample[" + number(slot) + "]";
        trace.push_back("al_load_sample " + note_path(slot) + " = " + sample);
        for (int i = 0; i < INSTANCES_PER_NOTE; ++i) {
            const std::string instance = "instance[" + number(slot) + "][" + number(i) + "]";
            trace.push_back("al_create_sample_instance " + sample + " = " + instance);
            trace.push_back("al_attach_sample_instance_to_mixer " + instance + " mixer = 1");
        }
    }
    trace.push_back("al_load_ttf_font musicals.ttf 72 0 = font");
    return trace;
}

std::vector<std::string> start_up_failing_at(const std::string& function, long call)
{
    std::vector<std::string> trace = full_start_up();
    long seen = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].rfind(function + " ", 0) != 0 || ++seen != call)
            continue;
        trace.resize(i + 1);
        std::string& failing = trace.back();
        const std::size_t result = failing.rfind(" = ");
        const bool boolean = failing.substr(result) == " = 1";
        failing = failing.substr(0, result) + (boolean ? " = 0" : " = null") + " injected";
        return trace;
    }
    ADD_FAILURE() << "start-up makes no call " << call << " of " << function;
    return trace;
}

std::vector<std::string> release_of(const Held& held)
{
    std::vector<std::string> trace;
    for (int slot = held.samples - 1; slot >= 0; --slot) {
        trace.push_back("al_destroy_sample sample[" + number(slot) + "]");
        for (int i = held.row(slot) - 1; i >= 0; --i)
            trace.push_back("al_destroy_sample_instance instance[" + number(slot) + "][" + number(i) + "]");
    }
    if (held.font)
        trace.push_back("al_destroy_font font");
    if (held.mixer)
        trace.push_back("al_destroy_mixer mixer");
    if (held.voice)
        trace.push_back("al_destroy_voice voice");
    if (held.queue)
        trace.push_back("al_destroy_event_queue queue");
    if (held.display)
        trace.push_back("al_destroy_display display");
    return trace;
}

Held everything()
{
    return {true, true, true, true, NOTE_COUNT, NOTE_COUNT * INSTANCES_PER_NOTE, true};
}

::testing::AssertionResult same_trace(const std::vector<std::string>& expected,
                                      const std::vector<std::string>& actual)
{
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
    return ::testing::AssertionFailure()
           << "the traces part at line " << at << " (expected " << expected.size() << " lines, got "
           << actual.size() << ")\nexpected:\n" << lines(expected) << "actual:\n" << lines(actual);
}

std::vector<std::string> fold_frames(const std::vector<std::string>& trace)
{
    std::vector<std::string> folded;
    for (const auto& line : trace) {
        if (line == "al_flip_display") {
            if (folded.empty() || folded.back() != "al_flip_display (repeated)")
                folded.push_back("al_flip_display (repeated)");
        } else {
            folded.push_back(line);
        }
    }
    return folded;
}

}  // namespace startup
