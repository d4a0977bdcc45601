// What the kernel tells about a running process: CPU time per thread, peak
// resident memory, and which processes carry a given environment entry.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct ThreadTime {
    pid_t tid = 0;
    std::string name;  // comm
    std::chrono::nanoseconds cpu{0};
};

// Every thread of pid with the CPU time it has used so far: from
// /proc/<pid>/task/<tid>/schedstat (nanoseconds) where the kernel keeps it,
// else from .../stat (utime + stime, in clock ticks).
std::vector<ThreadTime> thread_times(pid_t pid);

struct ThreadShare {
    pid_t tid = 0;
    std::string name;
    double percent = 0;  // of one core
};

// CPU use between two looks at the same process, in % of one core over
// wall: the whole process and each thread, busiest first. Threads alive at
// the second look count; one born in between counts from zero, one that
// ended in between is missed.
struct CpuUse {
    double process = 0;
    double main_thread = 0;  // tid == pid
    std::vector<ThreadShare> threads;
};
CpuUse cpu_use(pid_t pid, const std::vector<ThreadTime>& before, const std::vector<ThreadTime>& after,
               std::chrono::steady_clock::duration wall);

// VmHWM from /proc/<pid>/status, in KiB.
std::optional<long> peak_resident_kib(pid_t pid);

// Every process but this one whose environment holds entry ("NAME=value"),
// with its name (comm): what a program started with it left behind, and what
// that started in turn, whoever its parent is now (a daemon is reparented to
// init). The environment is read from /proc/<pid>/environ, which only the
// process's owner or root may read.
struct Process {
    pid_t pid = 0;
    std::string name;
};
std::vector<Process> processes_with_environment(const std::string& entry);

}  // namespace bench
