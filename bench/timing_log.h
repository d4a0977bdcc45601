// The log that allegro_timing.so writes from inside the piano, read as it
// grows: one TimedCall per line.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct TimedCall {
    std::string what;       // the Allegro function, or "start" / "end"
    Clock::time_point begin;
    Clock::time_point end;
    long long value = 0;    // outcome (1 or 0), or the count of a run of calls
};

class TimingLog {
public:
    explicit TimingLog(std::filesystem::path file);
    ~TimingLog();
    TimingLog(const TimingLog&) = delete;
    TimingLog& operator=(const TimingLog&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // Takes in whatever has been written since the last look.
    void update();
    // Updates until the log holds at least count calls of what, or the limit
    // passes; true if it does.
    bool wait_for(const std::string& what, std::size_t count, std::chrono::milliseconds limit);

    // Of the calls read so far, in the order they were logged (a reference
    // holds until the next update):
    const std::vector<TimedCall>& all(const std::string& what) const;
    std::optional<TimedCall> first(const std::string& what) const;
    std::optional<TimedCall> last(const std::string& what) const;
    std::size_t count(const std::string& what) const { return all(what).size(); }
    // Calls of what that began within [from, to).
    std::size_t count_between(const std::string& what, Clock::time_point from, Clock::time_point to) const;

private:
    std::filesystem::path file_;
    int fd_ = -1;
    std::string partial_;
    std::map<std::string, std::vector<TimedCall>> calls_;  // by function
};

// steady_clock counts CLOCK_MONOTONIC nanoseconds on Linux.
inline Clock::time_point from_monotonic_ns(long long ns)
{
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace bench
