// One run of the program under test.
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "internal.h"
#include "run.h"

namespace rig {

std::string ExitResult::describe() const
{
    if (timed_out)
        return "did not end within " + std::to_string(elapsed.count()) + " ms (killed)";
    if (exited)
        return "exit status " + std::to_string(status);
    if (signal != 0)
        return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "still running";
}

Program::Program(LaunchOptions options)
{
    if (options.output_dir.empty())
        options.output_dir = artefacts_dir("unnamed");
    std::filesystem::create_directories(options.output_dir);
    stdout_path_ = options.output_dir / "stdout.txt";
    stderr_path_ = options.output_dir / "stderr.txt";

    detail::SpawnOptions spawn;
    spawn.argv.push_back(options.binary);
    spawn.argv.insert(spawn.argv.end(), options.args.begin(), options.args.end());
    spawn.environment = std::move(options.environment);
    spawn.working_dir = options.working_dir;
    spawn.stdout_file = stdout_path_;
    spawn.stderr_file = stderr_path_;
    pid_ = detail::spawn(spawn);
}

Program::~Program()
{
    kill();
}

void Program::reap(int wait_status, Clock::time_point started)
{
    ExitResult r;
    r.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    if (WIFEXITED(wait_status)) {
        r.exited = true;
        r.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        r.signal = WTERMSIG(wait_status);
    }
    result_ = r;
    // Helpers it may have left in its group go with it.
    ::kill(-pid_, SIGKILL);
}

bool Program::running()
{
    if (result_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reap(status, Clock::now());
        return false;
    }
    return true;
}

ExitResult Program::wait(milliseconds limit)
{
    if (result_)
        return *result_;
    const auto started = Clock::now();
    int status = 0;
    const bool ended = poll_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit, milliseconds{1});
    if (ended) {
        reap(status, started);
        return *result_;
    }
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    ExitResult r;
    r.timed_out = true;
    r.signal = SIGKILL;
    r.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    result_ = r;
    return r;
}

void Program::kill()
{
    if (result_ || pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reap(status, Clock::now());
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Program::stdout_text() const
{
    return read_file(stdout_path_);
}
std::string Program::stderr_text() const
{
    return read_file(stderr_path_);
}

std::unique_ptr<Program> launch(LaunchOptions options)
{
    return std::make_unique<Program>(std::move(options));
}

}  // namespace rig
