/*
 * Reads per-thread CPU counters, the memory peak and process environments as text out of /proc.
 * Threads and processes may end between listing and reading, so a failed read becomes an empty
 * optional or a skipped entry. cpu_use reads nothing itself: it takes two thread_times results and
 * the wall time between them, which the caller measures.
 */
#include "proc.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "run.h"

namespace bench {

namespace {

std::optional<std::chrono::nanoseconds> schedstat_time(const std::filesystem::path& task)
{
    std::ifstream in(task / "schedstat");
    long long ns = 0;
    // The first number in schedstat is the time spent on a CPU; what follows it is not needed.
    if (in >> ns)
        return std::chrono::nanoseconds(ns);
    return std::nullopt;
}

std::optional<std::chrono::nanoseconds> stat_time(const std::filesystem::path& task)
{
    const std::string text = rig::read_file(task / "stat");
    // The name in parentheses may hold spaces; the fields after it do not.
    const auto close = text.rfind(')');
    // A thread that has ended reads as empty text and leaves here.
    if (close == std::string::npos)
        return std::nullopt;
    // Skips the parenthesis and the space after it: "42 (a b) S 1" leaves "S 1", so the first word
    // read is field 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            utime = std::stoll(field);
        else if (number == 15)
            stime = std::stoll(field);
    }
    // Set only when the text ran out before field 15; a loop that ended by its count leaves the
    // stream usable.
    if (!fields)
        return std::nullopt;
    const long ticks = sysconf(_SC_CLK_TCK);
    // Multiplying first keeps the fraction of a second: 3 ticks at 100 per second give 30,000,000
    // ns, where dividing first would give 0.
    return std::chrono::nanoseconds((utime + stime) * 1'000'000'000LL / ticks);
}

}  // namespace

std::vector<ThreadTime> thread_times(pid_t pid)
{
    std::vector<ThreadTime> threads;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // With the error code, a process that is already gone gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        ThreadTime thread;
        try {
            thread.tid = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, thread.name);
        auto cpu = schedstat_time(entry.path());
        if (!cpu)
            cpu = stat_time(entry.path());
        if (!cpu)
            continue;  // the thread ended while being looked at
        thread.cpu = *cpu;
        threads.push_back(std::move(thread));
    }
    return threads;
}

CpuUse cpu_use(pid_t pid, const std::vector<ThreadTime>& before, const std::vector<ThreadTime>& after,
               std::chrono::steady_clock::duration wall)
{
    CpuUse use;
    const double wall_ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    // Without elapsed time there is nothing to divide by, so all shares stay zero.
    if (wall_ns <= 0)
        return use;
    for (const ThreadTime& now : after) {
        const auto then =
            std::find_if(before.begin(), before.end(), [&](const ThreadTime& t) { return t.tid == now.tid; });
        // A thread born in between counts from zero.
        const auto used = now.cpu - (then != before.end() ? then->cpu : std::chrono::nanoseconds{0});
        // 500 ms used in 2 s of wall time is 25; two threads busy throughout bring the process sum
        // to 200.
        const double percent = 100.0 * static_cast<double>(used.count()) / wall_ns;
        use.process += percent;
        if (now.tid == pid)
            use.main_thread = percent;
        use.threads.push_back({now.tid, now.name, percent});
    }
    std::sort(use.threads.begin(), use.threads.end(),
              [](const ThreadShare& a, const ThreadShare& b) { return a.percent > b.percent; });
    return use;
}

std::optional<long> peak_resident_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Matches at the start of the line only. stol skips the blanks before the number and stops
        // at the unit after it.
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return std::nullopt;
}

std::vector<Process> processes_with_environment(const std::string& entry)
{
    std::vector<Process> found;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        // The digits test comes first, so stoi sees only numeric names and never throws on the
        // other entries of /proc.
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == getpid())
            continue;
        // Entries end in a NUL each; one that ended meanwhile reads empty.
        const std::string environment = '\0' + rig::read_file(process.path() / "environ");
        // The NUL on both sides demands a whole entry: "A=1" matches neither "A=12" nor "BA=1".
        // The one put in front lets the first entry match too.
        if (environment.find('\0' + entry + '\0') == std::string::npos)
            continue;
        std::ifstream comm(process.path() / "comm");
        Process left{std::stoi(pid), {}};
        std::getline(comm, left.name);
        found.push_back(std::move(left));
    }
    return found;
}

}  // namespace bench
