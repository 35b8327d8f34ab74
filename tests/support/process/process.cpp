/*
 * Starts a child with fork and execve, its output going to two pipes that the parent reads without
 * blocking. The waiting methods share one pattern: reap() checks for the exit without blocking,
 * and pump() moves pipe data into out_ and err_ in slices of at most 20 ms until a condition or
 * deadline is met. Output is gathered only while one of these calls runs. The exit status is
 * collected once and kept in status_, which later calls rely on.
 */
#include "support/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

// Lets pump() read until the pipe is empty instead of blocking. The descriptor is -1 when standard
// output was closed on purpose.
void set_nonblocking(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Runs in the child only. _exit skips the atexit handlers and stdio buffers inherited from the
// parent. After the dup2 calls the message lands in the parent's err(), so a missing program shows
// up as status 127 with an "execve: ..." line.
[[noreturn]] void child_fail(const char* what) {
    const char* msg = std::strerror(errno);
    (void)!::write(2, what, std::strlen(what));
    (void)!::write(2, ": ", 2);
    (void)!::write(2, msg, std::strlen(msg));
    (void)!::write(2, "\n", 1);
    ::_exit(127);
}

}  // namespace

Process::Process(const ProcessOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the dup2 copies below do
    // not inherit the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::string slave_name;
    if (options.stdin_terminal) {
        // O_NOCTTY stops the terminal from becoming the test process's own controlling terminal.
        terminal_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_fd_ < 0 || ::grantpt(terminal_fd_) != 0 || ::unlockpt(terminal_fd_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        slave_name = ::ptsname(terminal_fd_);
    }

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
    // A value given in options.env wins over the inherited one.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (options.env.count(keep) == 0) {
            if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
        }
    }
    // These pointers refer into env_text, which must not change from here on.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argvp;
    for (auto& a : args) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = -1;
        // setsid comes before the open: only a session leader without a terminal can acquire one
        // this way.
        if (options.stdin_terminal) {
            ::setsid();
            in = ::open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
            if (in < 0) child_fail("open terminal");
        } else {
            in = ::open("/dev/null", O_RDONLY);
            if (in < 0) child_fail("open /dev/null");
        }
        if (::dup2(in, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) child_fail("dup2");
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail("chdir");
        ::execve(argvp[0], argvp.data(), envp.data());
        child_fail("execve");
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent has dropped its writing ends, so end of file arrives once the last holder of the
    // other ends closes them.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // With no reader left, the child's writes to standard output fail with EPIPE or raise SIGPIPE.
    if (options.stdout_closed) {
        ::close(out_fd_);
        out_fd_ = -1;
    }
    set_nonblocking(out_fd_);
    set_nonblocking(err_fd_);
}

Process::~Process() {
    kill();
    for (int fd : {out_fd_, err_fd_, terminal_fd_})
        if (fd >= 0) ::close(fd);
}

// poll skips negative descriptors, so a closed standard output needs no special case here.
void Process::pump(std::chrono::milliseconds slice) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(slice.count()));
    if (n <= 0) return;
    char buf[4096];
    for (auto& p : fds) {
        if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
        for (;;) {
            const ssize_t r = ::read(p.fd, buf, sizeof buf);
            // Stops at end of file (0) as well as when the pipe is empty for now (-1).
            if (r <= 0) break;
            (p.fd == out_fd_ ? out_ : err_).append(buf, static_cast<std::size_t>(r));
        }
    }
}

// True once the exit status is known. waitpid can deliver it only once, hence the early return on
// a stored status.
bool Process::reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    // Death by signal follows the shell's convention: SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

bool Process::wait_for_stdout(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto occurrences = [&] {
        std::size_t n = 0;
        // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
        for (auto p = out_.find(needle); p != std::string::npos; p = out_.find(needle, p + 1)) ++n;
        return n;
    };
    while (occurrences() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The exit is checked before the last read, so whatever the child wrote before ending is
        // already in the pipe and gets counted.
        if (reap(false)) {
            pump(std::chrono::milliseconds(0));
            return occurrences() >= count;
        }
        pump(std::chrono::milliseconds(20));
    }
    return true;
}

bool Process::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (err_.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (reap(false)) {
            pump(std::chrono::milliseconds(0));
            return err_.find(needle) != std::string::npos;
        }
        pump(std::chrono::milliseconds(20));
    }
    return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pump(std::chrono::milliseconds(20));
    }
    // Drain what is left in the pipes.
    for (int i = 0; i < 50; ++i) {
        const auto before = out_.size() + err_.size();
        pump(std::chrono::milliseconds(10));
        if (out_.size() + err_.size() == before) break;
    }
    return status_;
}

bool Process::running() { return !reap(false); }

void Process::type(std::string_view text) {
    if (terminal_fd_ < 0) throw std::logic_error("standard input is not a terminal");
    if (::write(terminal_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("write to terminal failed");
}

// Does nothing once the child has been reaped, as its pid may by then belong to another process.
// Otherwise it blocks until the killed child is collected, leaving no zombie.
void Process::kill() {
    if (pid_ > 0 && !reap(false)) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

Completed run_process(const ProcessOptions& options, std::chrono::milliseconds timeout) {
    Process p(options);
    auto status = p.wait(timeout);
    // The status stays empty here, so the result reports -1 rather than 137, with the output
    // collected until the time-out.
    if (!status) p.kill();
    return Completed{status.value_or(-1), p.out(), p.err()};
}

}  // namespace testsupport
