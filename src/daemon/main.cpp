// The process entry: env files first (before any thread exists), then the runtime, then `run`.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/startup.hpp"
#include "pool/producer.hpp"
#include "runtime/runtime.hpp"
#include "util/platform.hpp"

int main(int argc, char** argv) {
    // A closed standard output must not end the daemon: a failed log write is reported on
    // standard error by the logger instead.
    util::platform::prepare_process();
    auto arguments = util::platform::command_line(argc, argv);

    ostrel::ProcessEnvironment environment;
    auto loaded = ostrel::config::load_env_files(ostrel::config::env_file_candidates(), environment);

    std::optional<runtime::Runtime> rt;
    try {
        rt.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return ostrel::kExitError;
    }

    std::promise<util::Result<int>> done;
    auto finished = done.get_future();
    runtime::spawn(rt->executor(), [&]() -> boost::asio::awaitable<void> {
        util::Result<int> result = util::Error("the start-up task ended without a result");
        try {
            result = co_await ostrel::run(std::move(arguments), std::move(loaded));
        } catch (const std::exception& e) {
            result = util::Error(e.what());
        }
        done.set_value(std::move(result));
    });
    auto result = finished.get();

    // Drop whatever still runs before anything is printed. The producer threads feed tasks
    // of the runtime: they end first.
    ostrel::stop_and_join_producers();
    rt->stop();

    if (result.ok()) return result.value();
    const auto text = ostrel::final_error_text(result.error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    ostrel::pause_if_interactive_windows();
    return ostrel::kExitError;
}
