// Paths, environments, process spawning and the Rig itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "desktop.h"
#include "internal.h"
#include "wine.h"

// Helpers the tests build on: where the piano, its data and the artefacts are, what environment a
// program gets, and how processes are started, watched and ended. A Rig brings up a sound server,
// an X server if the desktop needs one, and the desktop, then composes the environment that points
// programs at them. Processes go through detail::spawn, which returns once the exec has gone
// through or throws with its errno; still_running and stop_group then reap them. Waiting is done
// by poll_until, which stop_group uses for its grace period.
extern char** environ;

namespace rig {

// An installed piano is named from outside, never by the program:
// PIANO_RIG_PROGRAM its launcher (/usr/bin/piano), PIANO_RIG_DATA_DIR its
// data (/usr/share/piano); PIANO_RIG_ARTEFACTS_DIR moves the artefacts out
// of the build folder (debian/tests/e2e sets all three for autopkgtest).
namespace {
std::filesystem::path from_environment(const char* name, const std::filesystem::path& otherwise)
{
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so PIANO_RIG_DATA_DIR= still yields the fallback.
    return value && *value ? std::filesystem::path(value) : otherwise;
}
}  // namespace

std::filesystem::path piano_binary()
{
    // A Windows piano wins over PIANO_RIG_PROGRAM here, whereas in build_dir the variable wins
    // over the folder of the Windows piano.
    if (const auto exe = windows_piano())
        return *exe;
    const std::filesystem::path program = from_environment("PIANO_RIG_PROGRAM", PIANO_BINARY);
    if (program.empty())
        throw std::runtime_error(
            "this rig was built for an installed piano (PIANO_TESTS=installed): PIANO_RIG_PROGRAM names it");
    return program;
}

std::filesystem::path build_dir()
{
    // The Windows piano's data lies beside it.
    const auto exe = windows_piano();
    return from_environment("PIANO_RIG_DATA_DIR", exe ? exe->parent_path() : PIANO_BUILD_DIR);
}

std::filesystem::path artefacts_dir(const std::string& name)
{
    // Both statics last as long as the process: the first request for a name clears its folder,
    // and later ones keep what this run has put there. The lock covers clearing and creating too,
    // so a second thread asking for the same name cannot get the folder while it is being emptied.
    static std::mutex lock;
    static std::set<std::string> fresh;
    // Runs under any sound server but the first keep theirs apart from the
    // same tests' runs under the first, in a folder named by its kind.
    std::filesystem::path dir =
        from_environment("PIANO_RIG_ARTEFACTS_DIR", std::filesystem::path(PIANO_BUILD_DIR) / "artefacts");
    if (const SoundServerKind kind = sound_server_from_environment(); kind != all_sound_servers().front())
        dir /= row_of(kind).word;
    if (windows_piano())
        dir /= "wine";
    dir /= name;
    const std::scoped_lock hold(lock);
    // What an earlier run left there would only mislead.
    if (fresh.insert(name).second)
        std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

milliseconds left_until(Clock::time_point deadline)
{
    // The cast drops fractions, so 0.9 ms left counts as 0. A deadline already past gives 0 as
    // well, never a negative wait.
    return std::max(milliseconds{0}, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

bool poll_until(const std::function<bool()>& done, milliseconds limit, std::chrono::microseconds interval)
{
    // A limit of 0 calls done() exactly once. The sleep is not shortened to fit the deadline, so
    // the wait can overrun by about one interval plus the time done() takes.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Past the deadline, done() still gets its last look.
        const bool last = Clock::now() >= deadline;
        if (done())
            return true;
        if (last)
            return false;
        std::this_thread::sleep_for(interval);
    }
}

// ---------------------------------------------------------------- Environment

Environment Environment::inherited()
{
    Environment env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Split at the first '=', since a value may hold more of them: A=b=c gives A the value
        // b=c. An entry without any is dropped.
        const auto eq = text.find('=');
        if (eq != std::string::npos)
            env.vars_[text.substr(0, eq)] = text.substr(eq + 1);
    }
    return env;
}

Environment Environment::homed_in(const std::filesystem::path& dir)
{
    // Starts from the inherited variables, so PATH and the like survive while the home and XDG
    // folders move under dir. The subfolders are named here but not created.
    Environment env = inherited();
    env.set("HOME", dir)
        .set("XDG_RUNTIME_DIR", dir)
        .set("XDG_CONFIG_HOME", dir / "config")
        .set("XDG_CACHE_HOME", dir / "cache")
        .set("XDG_DATA_HOME", dir / "data")
        .set("XDG_STATE_HOME", dir / "state");
    return env;
}

Environment Environment::empty()
{
    return {};
}

Environment& Environment::set(const std::string& name, const std::string& value)
{
    vars_[name] = value;
    return *this;
}

Environment& Environment::unset(const std::string& name)
{
    vars_.erase(name);
    return *this;
}

std::optional<std::string> Environment::get(const std::string& name) const
{
    const auto it = vars_.find(name);
    if (it == vars_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> Environment::entries() const
{
    std::vector<std::string> out;
    for (const auto& [name, value] : vars_)
        out.push_back(name + "=" + value);
    return out;
}

// ---------------------------------------------------------------- Rig

Rig::Rig(RigOptions options)
{
    // The desktop comes last because it is handed the X server, or a null pointer when it brings
    // its own.
    sound_ = std::make_unique<SoundServer>(options.sound_server);
    if (!has_own_x_server(options.desktop))
        x_ = std::make_unique<XServer>(options.x);
    desktop_ = std::make_unique<Desktop>(options.desktop, x_.get(), options.x);
}

Rig::~Rig() = default;

std::string Rig::display() const
{
    return desktop_->display();
}

Environment Rig::program_environment() const
{
    Environment env = Environment::inherited();
    // A run's preload is its own choice (RunOptions::preload), never inherited.
    env.unset("LD_PRELOAD");
    env.set("DISPLAY", display());
    // With no authority file from the desktop, an inherited XAUTHORITY stays as it is.
    if (!desktop_->xauthority().empty())
        env.set("XAUTHORITY", desktop_->xauthority());
    env = sound_->client_environment(std::move(env));
    return env;
}

// ---------------------------------------------------------------- processes

namespace detail {

std::filesystem::path make_temp_dir(const std::string& prefix)
{
    // mkdtemp writes the name it chose over the X's in this string, so pattern is the real path
    // afterwards. Removing the folder is left to the caller.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    return pattern;
}

std::vector<std::string> words_of(const std::string& text, const std::map<std::string, std::string>& values)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        // Replacement comes after the split, so a value with spaces stays inside one word:
        // "--dir={dir}" with {dir} as "/tmp/a b" gives the single word "--dir=/tmp/a b".
        for (const auto& [placeholder, value] : values)
            for (auto at = word.find(placeholder); at != std::string::npos; at = word.find(placeholder, at))
                word.replace(at, placeholder.size(), value);
        words.push_back(word);
    }
    return words;
}

void set_words(Environment& env, const std::vector<std::string>& words)
{
    for (const std::string& word : words) {
        // A word without '=' sets a variable of that name to the empty string, because substr up
        // to npos takes the whole word.
        const auto equals = word.find('=');
        env.set(word.substr(0, equals), equals == std::string::npos ? "" : word.substr(equals + 1));
    }
}

namespace {

int open_or_null(const std::filesystem::path& path, int flags)
{
    const char* name = path.empty() ? "/dev/null" : path.c_str();
    // Close-on-exec keeps these descriptors out of programs started meanwhile; the copies dup2
    // makes in the child do not carry the flag. The mode matters only when O_CREAT makes a new
    // file.
    return open(name, flags | O_CLOEXEC, 0644);
}

// A bare name is looked up in PATH, as a shell would.
std::string find_program(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    // This is the test process's own PATH, not the one in the environment the child will get.
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // min turns "no more colons" into the end of the string, so the last folder is tried too.
        // For "/a:/b" (size 5), end is 2 and then 5; start becomes 6 and the loop stops.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    // Not found: execve then takes the bare name relative to the child's folder, and its failure
    // is reported by spawn.
    return name;
}

}  // namespace

pid_t spawn(const SpawnOptions& options)
{
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> env_strings = options.environment.entries();
    // These pointers reach into env_strings, as argv's do into argv_strings, so neither vector may
    // change or go away before the exec.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = options.argv;
    argv_strings.at(0) = find_program(argv_strings[0]);
    std::vector<char*> argv;
    for (auto& s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const int in = options.stdin_fd ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = options.stdout_fd ? -1 : open_or_null(options.stdout_file, O_WRONLY | O_CREAT | O_TRUNC);
    const int err = open_or_null(options.stderr_file, O_WRONLY | O_CREAT | O_TRUNC);
    if ((!options.stdin_fd && in < 0) || (!options.stdout_fd && out < 0) || err < 0)
        throw std::runtime_error("cannot open the streams for " + options.argv.at(0));

    // The child reports a failed exec through this pipe.
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");

    // Taken before the fork so the child can tell whether its parent died before prctl took
    // effect; in that case no death signal would ever come.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setpgid(0, 0);
        // Nothing the rig started outlives the test process, even a crashed one.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        // An ignored signal stays ignored across exec, so the default is restored in case this
        // process ignores SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        dup2(options.stdin_fd ? *options.stdin_fd : in, 0);
        dup2(options.stdout_fd ? *options.stdout_fd : out, 1);
        dup2(err, 2);
        for (int fd : options.keep_fds)
            fcntl(fd, F_SETFD, 0);
        // The output files were opened before this, so their relative paths start from the
        // parent's folder, while a relative program path containing a slash starts from
        // working_dir.
        if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) {
            const int e = errno;
            (void)!write(status_pipe[1], &e, sizeof e);
            _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        const int e = errno;
        (void)!write(status_pipe[1], &e, sizeof e);
        // _exit rather than exit: the parent's exit handlers and buffered output, copied by fork,
        // must not run or be written twice.
        _exit(127);
    }
    // Set here too, so the group exists whichever side runs first.
    setpgid(pid, pid);
    // Has to come before the read below: while this process held a write end, the pipe would never
    // reach end of file and the read would hang after a successful exec.
    close(status_pipe[1]);
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    close(err);
    int child_errno = 0;
    // Blocks until the child execs, which closes its close-on-exec end and gives 0 bytes, or until
    // it sends the errno of a failed chdir or execve.
    const ssize_t got = read(status_pipe[0], &child_errno, sizeof child_errno);
    close(status_pipe[0]);
    if (got > 0) {
        // The failed child is reaped here because the caller never learns its pid.
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("cannot start " + options.argv.at(0) + ": " + std::strerror(child_errno));
    }
    return pid;
}

std::pair<pid_t, int> spawn_with_pipe(SpawnOptions options, Pipe direction)
{
    int fds[2];
    // Close-on-exec matters on both ends: a child reading its stdin would otherwise also hold the
    // write end and never see end of file.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    const auto [read_end, write_end] = fds;
    const bool from_child = direction == Pipe::from_child;
    (from_child ? options.stdout_fd : options.stdin_fd) = from_child ? write_end : read_end;
    pid_t pid = -1;
    try {
        pid = spawn(options);
    } catch (...) {
        close(read_end);
        close(write_end);
        throw;
    }
    // With the child's end closed here, the end of the child shows up as end of file or a broken
    // pipe. The returned descriptor is the caller's to close.
    close(from_child ? write_end : read_end);
    return {pid, from_child ? read_end : write_end};
}

bool still_running(pid_t pid)
{
    // 0 means still running. Once ended, this call collects the exit status and discards it; later
    // calls get -1, which also reads as ended.
    return waitpid(pid, nullptr, WNOHANG) == 0;
}

void stop_group(pid_t pid, milliseconds grace)
{
    // Without this guard, pid 0 would signal the rig's own group, and -1 would turn into process
    // 1.
    if (pid <= 0)
        return;
    ::kill(-pid, SIGTERM);
    const bool ended = poll_until(
        [pid] {
            const pid_t r = waitpid(pid, nullptr, WNOHANG);
            // ECHILD means the leader was already reaped, for instance by still_running, so it
            // counts as ended.
            return r == pid || (r < 0 && errno == ECHILD);
        },
        grace, milliseconds{2});
    if (!ended) {
        ::kill(-pid, SIGKILL);
        // Can wait without a limit because SIGKILL cannot be caught or ignored.
        waitpid(pid, nullptr, 0);
    }
    // Whatever else of the group is left.
    ::kill(-pid, SIGKILL);
}

}  // namespace detail
}  // namespace rig
