// Any program the rig runs: started, run for its output, or fed sound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "internal.h"
#include "run.h"

namespace rig {

// Runs child programs and keeps track of how each one ended. Program starts a process group
// through detail::spawn, sends its output to two files and records the end once in result_, which
// running(), wait() and kill() consult before they touch the pid again. run_tool wraps one Program
// in a temporary folder and reads its output after the wait. PacatFeeder keeps a pacat and a
// thread that polls its pipe, fetches a block and hands it to Program::feed, until a stop or a
// failed write ends the loop.
std::string ExitResult::describe() const
{
    // Tested first because a timeout in wait() also sets signal to SIGKILL, which would otherwise
    // read as a plain death by signal.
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
    if (!options.fed) {
        pid_ = detail::spawn(spawn);
        return;
    }
    std::tie(pid_, input_) = detail::spawn_with_pipe(std::move(spawn), detail::Pipe::to_child);
    // F_SETPIPE_SZ returns the capacity really set, which the kernel may round up: with 4096-byte
    // pages a request for 5000 bytes gives 8192, and the mismatch is refused. The destructor does
    // not run when a constructor throws, so the child and the descriptor are released by hand.
    if (options.input_bytes && fcntl(input_, F_SETPIPE_SZ, options.input_bytes) != options.input_bytes) {
        kill();
        close(input_);
        throw std::runtime_error("cannot make the input of " + options.binary.string() + " hold " +
                                 std::to_string(options.input_bytes) + " bytes");
    }
}

Program::~Program()
{
    kill();
    if (input_ >= 0)
        close(input_);
}

bool Program::feed(const void* data, std::size_t size)
{
    // Once the program has gone, a write breaks the pipe: it fails (EPIPE)
    // instead of the signal ending this process, and the signal is taken.
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    // An interrupted write may have taken only part of the data, so the loop goes on from there:
    // of 10000 bytes with 4096 taken, 5904 remain. With EINTR nothing was taken and the same write
    // is repeated.
    while (done < size) {
        const ssize_t n = write(input_, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    if (done < size) {
        const timespec now{};
        // The zero timeout removes a SIGPIPE left pending by the failed write and does not wait
        // for one. This must come before the old mask is restored, or the pending signal would be
        // delivered then.
        sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return done == size;
}

// Turns a waitpid status into result_, so it may run only after waitpid has returned this pid.
// elapsed counts from started: running() and kill() pass the present moment and so record about
// zero.
void Program::reap(int wait_status, Clock::time_point started)
{
    ExitResult r;
    r.ended = Clock::now();
    r.elapsed = std::chrono::duration_cast<milliseconds>(r.ended - started);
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
    // The waitpid that succeeds also reaps the child, so its status is kept here and the call is
    // not made again.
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
    // Once an end is recorded the pid has been reaped and the system may reuse it, so it is
    // signalled no more. A pid of 0 or less, once negated, would address something other than this
    // program's group.
    if (result_ || pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reap(status, Clock::now());
}

// A file that is missing or empty gives an empty string, not an error.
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

std::string ToolRun::describe() const
{
    return result.describe() + "\nstdout:\n" + out + "\nstderr:\n" + err;
}

ToolRun run_tool(const std::vector<std::string>& argv, Environment environment, milliseconds limit)
{
    // Its streams go to a folder of its own, gone again once read.
    const std::filesystem::path dir = detail::make_temp_dir("piano-rig-tool");
    LaunchOptions options;
    options.binary = argv.at(0);
    options.args.assign(argv.begin() + 1, argv.end());
    options.environment = std::move(environment);
    options.output_dir = dir;
    ToolRun run;
    try {
        // The Program lives inside the try block so that its destructor has run before either
        // remove_all deletes the folder its streams go to.
        Program tool(std::move(options));
        run.result = tool.wait(limit);
        run.out = tool.stdout_text();
        run.err = tool.stderr_text();
    } catch (...) {
        std::filesystem::remove_all(dir);
        throw;
    }
    std::filesystem::remove_all(dir);
    return run;
}

PacatFeeder::PacatFeeder(const std::vector<std::string>& pacat_options, Environment environment,
                         const std::filesystem::path& output_dir, int input_bytes, NextBlock next)
    : next_(std::move(next))
{
    LaunchOptions options;
    options.binary = "pacat";
    options.args = {"--playback", "--raw", "--format=s16le", "--rate=" + std::to_string(SAMPLE_RATE),
                    "--channels=" + std::to_string(CHANNELS)};
    options.args.insert(options.args.end(), pacat_options.begin(), pacat_options.end());
    options.working_dir = output_dir;
    options.environment = std::move(environment);
    options.output_dir = output_dir;
    options.fed = true;
    options.input_bytes = input_bytes;
    pacat_ = launch(std::move(options));
    writer_ = std::thread([this] { write_blocks(); });
}

PacatFeeder::~PacatFeeder()
{
    // The flag goes first so that the loop ends at its next check, and the join last, once nothing
    // can hold the thread up. The pipe stays open throughout, as pacat_ is destroyed only after
    // this body.
    stop_ = true;
    // A write waiting for room fails once pacat has gone.
    pacat_->kill();
    writer_.join();
}

void PacatFeeder::write_blocks()
{
    // How long the wait for room lasts before the thread looks whether it
    // should stop.
    constexpr int POLL_MS = 50;
    std::vector<std::uint8_t> bytes;
    while (!stop_) {
        pollfd room{pacat_->input(), POLLOUT, 0};
        // A timeout gives 0 and an error -1, and both lead back to the stop check. Once pacat has
        // gone, poll reports an error event, which counts as more than 0; feed() then returns
        // false and the thread ends.
        if (poll(&room, 1, POLL_MS) <= 0)
            continue;
        // pacat takes s16le whatever this machine's byte order.
        bytes.clear();
        append_s16le(bytes, next_());
        if (!pacat_->feed(bytes.data(), bytes.size()))
            return;
    }
}

}  // namespace rig
