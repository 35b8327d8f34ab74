/*
 * Chooses one of three exclusive courses for the process, recovery, self-test or daemon, and
 * prepares the directories they use. Logging comes up first, then the arguments are parsed, and
 * the data directory is resolved and created before the choice, so even a recovery run creates it.
 * The helpers keep no state between calls: paths and flags are passed along as values. Filesystem
 * queries and creation here mostly go through error codes, so a missing path reads as false
 * instead of throwing.
 */
#include "daemon/startup.hpp"

#include <system_error>

#include "daemon/args.hpp"
#include "daemon/config.hpp"
#include "daemon/daemon.hpp"
#include "daemon/selftest.hpp"
#include "firmware/flash.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/log.hpp"
#include "util/platform.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kTarget = "ostrel";

bool is_dir(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

// The one-board recovery: a watchdog reset on the given port, on a blocking worker. Only
// logged; the run succeeds whatever the outcome.
boost::asio::awaitable<void> recover(std::string port) {
    // The port is captured by copy because it is needed again for the log lines after the worker
    // has finished.
    auto reset = [port] { return fernwick::flash::watchdog_reset(port); };
    auto outcome = co_await runtime::run_blocking(reset);
    // Two results are nested: the outer one tells whether the blocking job ran, the inner one
    // whether the reset itself worked. The inner one may be read only when the outer one is ok,
    // which the order of the test ensures.
    if (outcome.ok() && outcome->ok()) {
        bravolt::log_info(kTarget, "watchdog recovery issued \u2014 board should reboot into its app",
                          bravolt::field("port", port));
    } else {
        const std::string error = outcome.ok() ? outcome->error().text() : outcome.error().chain();
        bravolt::log_error(kTarget, "watchdog recovery failed", bravolt::field("port", port),
                           bravolt::field("error", error));
    }
}

}  // namespace

std::optional<std::filesystem::path> default_firmware_dir_for(const std::optional<std::filesystem::path>& exe) {
    // A bare program name such as "ostrel" has no parent path and yields nothing, so the current
    // directory is never searched.
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    const auto parent = exe->parent_path();
    if (auto beside = parent / "firmware"; is_dir(beside)) return beside;
    if (is_dir(parent)) return parent;
    return std::nullopt;
}

std::optional<std::filesystem::path> default_firmware_dir() { return default_firmware_dir_for(executable_path()); }

std::filesystem::path create_data_dirs(const std::filesystem::path& data_dir) {
    std::error_code ignored;  // a failure here meets the directories' users later
    auto dir = data_dir;
    // Without this step the parent of "a/b/" would be "a/b" itself, and the call for the parents
    // would create the data directory with the usual mode before the private creation.
    if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();  // "a/b/" names "a/b"
    if (!std::filesystem::exists(dir, ignored)) {
        if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ignored);
        util::platform::make_private_dir(dir);
    }
    const auto cache_dir = data_dir / "firmware";
    std::filesystem::create_directories(cache_dir, ignored);
    return cache_dir;
}

void pause_if_interactive(bool interactive, std::FILE* in, std::FILE* err) {
    if (!interactive) return;
    std::fputs("Press Enter to close this window.\n", err);
    std::fflush(err);
    // End of input ends the wait as well as a line feed, so a closed stream cannot hang the exit.
    for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
    }
}

std::string final_error_text(const util::Error& error) { return "\nerror: " + error.chain() + "\n\n"; }

boost::asio::awaitable<util::Result<int>> run(std::vector<std::string> argv,
                                              std::vector<std::filesystem::path> loaded_env_files) {
    bravolt::init("info,ostrel=debug");
    const Args args = Args::parse(argv);
    for (const auto& file : loaded_env_files) {
        bravolt::log_info(kTarget, "read settings from env file",
                          bravolt::field("file", util::platform::path_text(file)));
    }

    const std::filesystem::path data_dir = args.data_dir ? *args.data_dir : config::default_data_dir();
    // Must be read before create_data_dirs, after which a fresh directory would look like an old
    // one.
    const bool data_dir_existed = is_dir(data_dir);
    const auto cache_dir = create_data_dirs(data_dir);

    // Tested first, so when both options are given only the recovery runs.
    if (args.recover) {
        co_await recover(*args.recover);
        co_return kExitOk;
    }
    if (args.csi_selftest) {
        auto tested = co_await selftest::run_mode(args, cache_dir);
        if (!tested.ok()) co_return std::move(tested).error();
        co_return kExitOk;
    }
    co_return co_await run_daemon(args, data_dir, cache_dir, data_dir_existed);
}

}  // namespace ostrel
