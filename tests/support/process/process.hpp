#pragma once
// Runs a program as a child process with a chosen environment and standard input, collecting
// its standard output and standard error (tests only).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // The child's whole environment; only the sanitizer settings of the test's own
    // environment are passed on besides these.
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> cwd;
    // Standard input: /dev/null, or a pseudo-terminal (an interactive console) whose
    // controlling side the test can write to.
    bool stdin_terminal = false;
    // Standard output is a pipe whose reading end is already closed.
    bool stdout_closed = false;
};

class Process {
public:
    explicit Process(const ProcessOptions& options);
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Collects output until standard output holds `needle` `count` times, standard error
    // holds `err_needle` (when given), or the time is up. True when found.
    bool wait_for_stdout(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout);
    bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout);

    // Waits for the exit; nullopt when the time ran out (the child is then still running).
    std::optional<int> wait(std::chrono::milliseconds timeout);

    bool running();

    // Takes in what the child has written so far, waiting at most `slice` for more. Tests
    // that wait on something else meanwhile call it now and then, so that a chatty child
    // never blocks on a full pipe.
    void collect(std::chrono::milliseconds slice = std::chrono::milliseconds(0)) { pump(slice); }

    pid_t pid() const { return pid_; }

    // Types into the pseudo-terminal that is the child's standard input.
    void type(std::string_view text);

    void kill();

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Reads what is available, waiting at most `slice`.
    void pump(std::chrono::milliseconds slice);
    bool reap(bool block);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int terminal_fd_ = -1;
    std::optional<int> status_;
    std::string out_;
    std::string err_;
};

// Runs to completion (or kills after `timeout`): the exit status (-1 on time-out) and output.
struct Completed {
    int status = -1;
    std::string out;
    std::string err;
};
Completed run_process(const ProcessOptions& options, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testsupport
