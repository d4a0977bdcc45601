// Shared by the rig's own sources only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rig.h"

namespace rig::detail {

struct SpawnOptions {
    std::vector<std::string> argv;
    Environment environment = Environment::inherited();
    std::filesystem::path working_dir;  // empty: stay where we are
    // Files for the output streams (empty: /dev/null).
    std::filesystem::path stdout_file;
    std::filesystem::path stderr_file;
    // Descriptors to hand on as they are (everything else is closed).
    std::vector<int> keep_fds;
    // The child's stdout goes to this descriptor instead of stdout_file.
    std::optional<int> stdout_fd;
    // The child reads stdin from this descriptor instead of /dev/null.
    std::optional<int> stdin_fd;
};

// fork + exec in a process group of its own, dying with this process.
// Throws std::runtime_error if the program cannot be started.
pid_t spawn(const SpawnOptions& options);

// Spawns options with a pipe between it and this process: the child's
// stdout (Pipe::from_child) or stdin (Pipe::to_child). The child and this
// process's end of the pipe; the pipe is gone again if the spawn throws.
enum class Pipe { from_child, to_child };
std::pair<pid_t, int> spawn_with_pipe(SpawnOptions options, Pipe direction);

// SIGTERM to the group, then SIGKILL if it is still there after grace;
// reaps the leader. Safe to call with -1.
void stop_group(pid_t pid, milliseconds grace);

std::filesystem::path make_temp_dir(const std::string& prefix);

// Words separated by spaces, each with every {placeholder} in it replaced:
// a command or an environment in one of the rig's tables.
std::vector<std::string> words_of(const std::string& text, const std::map<std::string, std::string>& values = {});
// NAME=VALUE words set in env.
void set_words(Environment& env, const std::vector<std::string>& words);
// The kinds of a table's rows (desktop_table.h, sound_server_table.h), in
// its order.
template <typename Row, std::size_t N>
auto kinds_of(const Row (&rows)[N])
{
    std::vector<decltype(Row::kind)> kinds;
    for (const Row& row : rows)
        kinds.push_back(row.kind);
    return kinds;
}

// True until the process has ended (reaps it when it has): a server the rig
// started, asked while the rig waits for it to answer.
bool still_running(pid_t pid);

// An X connection to display (an Xlib Display*), opened again and again
// until the server answers, server (the process serving it, if above 0)
// ends or limit passes: nullptr then. X errors on any connection of this process are
// ignored from then on: the windows the rig looks at may vanish meanwhile.
void* open_display(const std::string& display, pid_t server, milliseconds limit);
// The server's keyboard auto-repeat on or off, handled once this returns.
void set_auto_repeat(void* display, bool on);

}  // namespace rig::detail
