/*
 * Turns the text log into Call records while the file may still be growing. New bytes join an
 * unfinished tail, whole lines are cut from it, and each is parsed in order. That order matters,
 * because a handle gets its name on the line of the call that created it and later lines look that
 * name up by address. Queries by name go through an index of positions in the list of calls, so
 * they see only what the latest update took in.
 */
#include "call_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace preload {

namespace {

// The label a create call gives its handle; slot-wise ones are numbered on.
const std::map<std::string, std::string> SINGLE_HANDLES = {
    {"al_create_display", "display"}, {"al_create_event_queue", "queue"}, {"al_create_voice", "voice"},
    {"al_create_mixer", "mixer"},     {"al_load_ttf_font", "font"},
};

bool is_pointer(const std::string& word)
{
    return word.rfind("0x", 0) == 0;
}

// The number in "<kind>[<number>]...".
std::optional<int> slot_in(const std::string& name, const std::string& kind)
{
    const std::string opening = kind + "[";
    if (!name.starts_with(opening))
        return std::nullopt;
    std::istringstream rest(name.substr(opening.size()));
    int slot = 0;
    // Only the first bracket is read: "instance[2][17]" gives 2, and a repeated name such as
    // "sample[3](2)" still gives 3.
    if (!(rest >> slot) || rest.peek() != ']')
        return std::nullopt;
    return slot;
}

}  // namespace

std::string sample_name(int slot)
{
    return "sample[" + std::to_string(slot) + "]";
}

std::string instance_name(int slot, int index)
{
    return "instance[" + std::to_string(slot) + "][" + std::to_string(index) + "]";
}

std::optional<int> sample_slot(const std::string& name)
{
    return slot_in(name, "sample");
}

std::optional<int> instance_slot(const std::string& name)
{
    return slot_in(name, "instance");
}

rig::Preload logging_to(const std::filesystem::path& log, const std::string& fail_function, long fail_call)
{
    rig::Preload preload{PIANO_PRELOAD_LIBRARY, {{LOG_VARIABLE, log.string()}}};
    if (!fail_function.empty()) {
        preload.environment[FAIL_FUNCTION_VARIABLE] = fail_function;
        preload.environment[FAIL_CALL_VARIABLE] = std::to_string(fail_call);
    }
    return preload;
}

std::string Call::text() const
{
    std::string line = function;
    for (const auto& argument : arguments)
        line += " " + argument;
    if (result)
        line += " = " + *result;
    if (injected)
        line += " injected";
    return line;
}

CallLog::CallLog(std::filesystem::path file) : file_(std::move(file)) {}

CallLog::~CallLog()
{
    if (fd_ >= 0)
        close(fd_);
}

void CallLog::update()
{
    // The piano creates the file; until it has, there is nothing to read.
    if (fd_ < 0) {
        // A failed open leaves fd_ negative, so the next update tries again.
        fd_ = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return;
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        // Zero means the end of the file for now: the descriptor stays open at its offset, and the
        // next update reads on from there.
        if (n <= 0)
            break;
        partial_.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    for (std::size_t eol; (eol = partial_.find('\n', start)) != std::string::npos; start = eol + 1)
        take(partial_.substr(start, eol - start));
    // A line caught half-written stays here until its newline arrives: "a\nb" hands over "a" and
    // keeps "b".
    partial_.erase(0, start);
}

void CallLog::take(const std::string& line)
{
    std::istringstream in(line);
    long long begin = 0, end = 0;
    Call call;
    // A line without two times and a third word is dropped and leaves no Call.
    if (!(in >> begin >> end >> call.who))
        return;
    call.begin = from_monotonic_ns(begin);
    call.end = from_monotonic_ns(end);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    const bool marker = call.who != "program" && call.who != "library";
    if (marker) {
        // A marker's remaining words become one string: "5 9 event key-down 30" gives who "event",
        // function "key-down 30" and no arguments.
        for (const auto& word : words)
            call.function += (call.function.empty() ? "" : " ") + word;
    } else if (!words.empty()) {
        call.function = words.front();
        auto word = words.begin() + 1;
        for (; word != words.end() && *word != "="; ++word)
            call.arguments.push_back(argument(call.function, *word));
        if (word != words.end() && ++word != words.end()) {
            // The arguments must be complete by now, since naming a new instance reads its
            // sample's name from them.
            call.result = result(call, *word);
            call.injected = ++word != words.end() && *word == "injected";
        }
    }
    // The index is filled before the call is appended, so size() is the position it is about to
    // take. Library calls get no index entry and show up only in calls().
    if (marker)
        index_[call.who].push_back(calls_.size());
    else if (call.by_program())
        index_[call.function].push_back(calls_.size());
    calls_.push_back(std::move(call));
}

std::string CallLog::argument(const std::string& function, const std::string& word) const
{
    if (!is_pointer(word))
        return word;
    if (word == "0x0")
        return "null";
    // What al_install_system is handed to register the shutdown with: the
    // only pointer that is not a handle.
    if (function == "al_install_system")
        return "atexit";
    const auto known = names_.find(word);
    // A pointer that no earlier line named keeps its address, marked with a question mark.
    return known != names_.end() ? known->second : word + "?";
}

std::string CallLog::result(const Call& call, const std::string& word)
{
    if (!is_pointer(word))
        return word;
    // Returning before the counters move means a failed create uses up no number: the next sample
    // loaded gets the slot this one would have had.
    if (word == "0x0")
        return "null";
    std::string name;
    if (const auto single = SINGLE_HANDLES.find(call.function); single != SINGLE_HANDLES.end()) {
        name = single->second;
    } else if (call.function == "al_load_sample") {
        name = sample_name(samples_++);
    } else if (call.function == "al_create_sample_instance") {
        // The argument has already been translated, so it reads "sample[3]", not an address. Each
        // slot counts its own instances from 0; those without a slot share -1, the first being
        // "instance[-1][0]".
        const int slot = call.arguments.empty() ? -1 : sample_slot(call.arguments.front()).value_or(-1);
        name = instance_name(slot, instances_[slot]++);
    } else {
        return word;
    }
    // A second handle of the same name stands out instead of hiding.
    if (used_[name]++ > 0) {
        // The count already includes this handle, so a second mixer becomes "mixer(2)".
        const std::string count = std::to_string(used_[name]);
        name += "(" + count + ")";
    }
    // Overwrites any older entry: an address handed out again after a destroy means the new handle
    // from this line on.
    names_[word] = name;
    return name;
}

bool CallLog::wait_for(const std::string& what, std::size_t count, std::chrono::milliseconds limit)
{
    return rig::poll_until(
        [&] {
            update();
            return this->count(what) >= count;
        },
        limit, std::chrono::microseconds{500});
}

std::vector<Call> CallLog::all(const std::string& what) const
{
    std::vector<Call> found;
    if (const auto index = index_.find(what); index != index_.end()) {
        for (const std::size_t i : index->second)
            found.push_back(calls_[i]);
    }
    return found;
}

std::size_t CallLog::count(const std::string& what) const
{
    const auto index = index_.find(what);
    return index == index_.end() ? 0 : index->second.size();
}

std::optional<Call> CallLog::first(const std::string& what) const
{
    const auto index = index_.find(what);
    if (index == index_.end() || index->second.empty())
        return std::nullopt;
    return calls_[index->second.front()];
}

std::optional<Call> CallLog::last(const std::string& what) const
{
    const auto index = index_.find(what);
    if (index == index_.end() || index->second.empty())
        return std::nullopt;
    return calls_[index->second.back()];
}

std::optional<Call> CallLog::last_act() const
{
    if (const std::optional<Call> cut_short = first("_exit"))
        return cut_short;
    return first("end");
}

std::size_t CallLog::count_between(const std::string& what, Clock::time_point from, Clock::time_point to) const
{
    const auto index = index_.find(what);
    if (index == index_.end())
        return 0;
    // Goes through every entry, as begin times need not rise in log order: a line is written when
    // its call ends, and an event marker begins when the event was made.
    return static_cast<std::size_t>(std::count_if(index->second.begin(), index->second.end(), [&](std::size_t i) {
        return calls_[i].begin >= from && calls_[i].begin < to;
    }));
}

}  // namespace preload
