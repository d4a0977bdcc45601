/*
 * Follows a growing log file through one descriptor, kept open between updates. Each update
 * appends the new bytes to the text left over from the last one, and turns every complete line
 * that parses into a call filed under its name. The queries look only at calls already taken in;
 * wait_for is the one that updates by itself.
 */
#include "timing_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "rig.h"

namespace bench {

TimingLog::TimingLog(std::filesystem::path file) : file_(std::move(file)) {}

TimingLog::~TimingLog()
{
    if (fd_ >= 0)
        close(fd_);
}

void TimingLog::update()
{
    // The piano creates the file; until it has, there is nothing to read.
    if (fd_ < 0) {
        // A failed open is no error here: fd_ stays negative and the next update tries again.
        fd_ = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return;
    }
    char buffer[4096];
    for (;;) {
        // The descriptor keeps its offset, so each read continues where the last one stopped. End
        // of file and a read error both end the loop.
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        partial_.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    // Only text up to a newline is parsed. If a read ends in "al_flip_display 100 2", that piece
    // waits in partial_ until its remainder arrives, instead of passing for a shorter number.
    for (std::size_t eol; (eol = partial_.find('\n', start)) != std::string::npos; start = eol + 1) {
        std::istringstream line(partial_.substr(start, eol - start));
        TimedCall call;
        long long begin = 0, end = 0;
        // A line without a name and three numbers is skipped.
        if (line >> call.what >> begin >> end >> call.value) {
            call.begin = from_monotonic_ns(begin);
            call.end = from_monotonic_ns(end);
            calls_[call.what].push_back(std::move(call));
        }
    }
    partial_.erase(0, start);
}

bool TimingLog::wait_for(const std::string& what, std::size_t count, std::chrono::milliseconds limit)
{
    return rig::poll_until(
        [&] {
            update();
            return this->count(what) >= count;
        },
        limit, std::chrono::microseconds{500});
}

const std::vector<TimedCall>& TimingLog::all(const std::string& what) const
{
    // Static, so that the reference returned for an unknown name stays valid.
    static const std::vector<TimedCall> none;
    const auto found = calls_.find(what);
    return found == calls_.end() ? none : found->second;
}

std::optional<TimedCall> TimingLog::first(const std::string& what) const
{
    const auto& calls = all(what);
    if (calls.empty())
        return std::nullopt;
    return calls.front();
}

std::optional<TimedCall> TimingLog::last(const std::string& what) const
{
    const auto& calls = all(what);
    if (calls.empty())
        return std::nullopt;
    return calls.back();
}

std::size_t TimingLog::count_between(const std::string& what, Clock::time_point from, Clock::time_point to) const
{
    const auto& calls = all(what);
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const TimedCall& call) {
        return call.begin >= from && call.begin < to;
    }));
}

}  // namespace bench
