// The process entry: env files first (before any thread exists), then the runtime, then `run`.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "pool/config.hpp"
#include "pool/startup.hpp"

namespace {

// The strings and paths are taken by value, so the coroutine frame owns them across the wait.
// `done` is a reference into `main`, which therefore waits on its future and joins the workers
// before it returns.
boost::asio::awaitable<void> drive(std::vector<std::string> arguments, std::vector<std::filesystem::path> loaded,
                                   std::promise<util::Result<int>>& done) {
    auto result = co_await ostrel::run(std::move(arguments), std::move(loaded));
    done.set_value(std::move(result));
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output must not end the daemon: a failed log write is reported on
    // standard error by the logger instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv, argv + argc);

    ostrel::ProcessEnvironment environment;
    auto loaded = ostrel::config::load_env_files(ostrel::config::env_file_candidates(), environment);

    // `hardware_concurrency` may return 0 when the count is unknown; the maximum turns that into
    // one worker.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    boost::asio::io_context io(static_cast<int>(workers));
    // The workers start before any task is spawned. Without this guard `run` would find no work
    // and return at once, leaving nobody to run the task.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    } catch (const std::exception& e) {
        // Starting a thread can throw after some have started. Those must be joined before
        // `threads` is destroyed, since destroying a joinable thread terminates the process.
        std::fprintf(stderr, "Error: %s\n", e.what());
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        return ostrel::kExitError;
    }

    std::promise<util::Result<int>> done;
    auto finished = done.get_future();
    boost::asio::co_spawn(io, drive(std::move(arguments), std::move(loaded), done),
                          [&done](std::exception_ptr failure) {
                              // Without an exception `drive` has already filled the promise, and
                              // setting it a second time would throw.
                              if (!failure) return;
                              try {
                                  std::rethrow_exception(failure);
                              } catch (const std::exception& e) {
                                  done.set_value(util::Error(e.what()));
                              } catch (...) {
                                  done.set_value(util::Error("the start-up task failed"));
                              }
                          });
    auto result = finished.get();

    // Drop whatever still runs before anything is printed.
    work.reset();
    // Dropping the guard alone would leave the workers running while other tasks remain; `stop`
    // makes `run` return regardless.
    io.stop();
    for (auto& t : threads) t.join();

    if (result.ok()) return result.value();
    const auto text = ostrel::final_error_text(result.error());
    // Written by length, not as a format string, so a percent sign in the message is printed as it
    // stands.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    ostrel::pause_if_interactive_windows();
    return ostrel::kExitError;
}
