// The log that piano_preload.so writes from inside the piano, read as it
// grows: one Call per line, every handle named after what it is ("mixer",
// "sample[3]", "instance[2][17]") from the call that created it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run.h"

namespace preload {

using Clock = rig::Clock;

// The log's file name in a run's artefacts folder, wherever a run logs.
constexpr const char* LOG_FILE = "calls.log";

// The environment variables the library reads.
constexpr const char* LOG_VARIABLE = "PIANO_CALL_LOG";
constexpr const char* FAIL_FUNCTION_VARIABLE = "PIANO_FAIL_FUNCTION";
constexpr const char* FAIL_CALL_VARIABLE = "PIANO_FAIL_CALL";
// Milliseconds the process lingers in its exit handlers, when it runs them.
constexpr const char* EXIT_DELAY_VARIABLE = "PIANO_EXIT_DELAY_MS";
// A function whose calls from the program first sleep so many milliseconds.
constexpr const char* STALL_FUNCTION_VARIABLE = "PIANO_STALL_FUNCTION";
constexpr const char* STALL_MS_VARIABLE = "PIANO_STALL_MS";

// The library, for a run's RunOptions::preload: logging to log and, when
// fail_function is not empty, making its fail_call-th call (from 1) fail.
rig::Preload logging_to(const std::filesystem::path& log, const std::string& fail_function = {}, long fail_call = 1);

// The names the log gives the note samples and their instances: the sample
// of note slot 3 is "sample[3]", the 18th instance made of it
// "instance[3][17]". A handle whose sample has no such name is named with
// slot -1.
std::string sample_name(int slot);
std::string instance_name(int slot, int index);
// The slot in a sample's or an instance's name; nullopt for other names.
std::optional<int> sample_slot(const std::string& name);
std::optional<int> instance_slot(const std::string& name);

struct Call {
    Clock::time_point begin;
    Clock::time_point end;
    // "program" or "library" (Allegro calling itself) for a call; for a
    // marker the marker: "start", "exit-delay", "stall", "event", "_exit",
    // "end".
    std::string who;
    // The function called, or the symbol a marker names ("" if none).
    std::string function;
    // Handles by name, null as "null", other values as logged.
    std::vector<std::string> arguments;
    std::optional<std::string> result;  // none for a void function
    bool injected = false;              // made to fail by the library

    bool by_program() const { return who == "program"; }
    // A handle, or true: 1; null or false: 0; no result: 1.
    long long outcome() const { return !result || (*result != "0" && *result != "null"); }
    // "<function> <arguments...> [= <result>] [injected]".
    std::string text() const;
};

class CallLog {
public:
    explicit CallLog(std::filesystem::path file);
    ~CallLog();
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // Takes in whatever has been written since the last look.
    void update();
    // Updates until the log holds at least count program calls (or markers)
    // of what, or the limit passes; true if it does.
    bool wait_for(const std::string& what, std::size_t count, std::chrono::milliseconds limit);

    // Every call and marker read so far, in the order logged.
    const std::vector<Call>& calls() const { return calls_; }
    // The program's calls of a function, or the markers of a kind, read so
    // far, in the order logged.
    std::vector<Call> all(const std::string& what) const;
    std::optional<Call> first(const std::string& what) const;
    std::optional<Call> last(const std::string& what) const;
    std::size_t count(const std::string& what) const;
    // Those that began within [from, to).
    std::size_t count_between(const std::string& what, Clock::time_point from, Clock::time_point to) const;
    // The program's last act on its way out, read so far: its _exit (past
    // the release: a lost X server, a close past its deadline), or else the
    // library's unloading at the end of its exit; none while neither is
    // logged.
    std::optional<Call> last_act() const;

private:
    void take(const std::string& line);
    std::string argument(const std::string& function, const std::string& word) const;
    std::string result(const Call& call, const std::string& word);

    std::filesystem::path file_;
    int fd_ = -1;
    std::string partial_;
    std::vector<Call> calls_;
    std::map<std::string, std::vector<std::size_t>> index_;  // program calls and markers by name
    // Handle naming.
    std::map<std::string, std::string> names_;
    std::map<std::string, int> used_;
    std::map<int, int> instances_;  // made so far, by slot
    int samples_ = 0;
};

// steady_clock counts CLOCK_MONOTONIC nanoseconds on Linux.
inline Clock::time_point from_monotonic_ns(long long ns)
{
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace preload
