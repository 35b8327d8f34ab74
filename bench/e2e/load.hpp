#pragma once
// The end-to-end load run: simulated boards on pseudo-terminals stream stamped wire-format
// frames at a set rate, the real daemon (pinned to its own cores) reads, decodes and forwards
// them, and an agent on this side counts what arrives. One Scenario is one fresh daemon.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Scenario {
    std::string name;
    int boards = 1;
    double rate = 1000;    // frames per second per board; 0: silent boards (idle)
    bool max_rate = false;  // the boards write as fast as the daemon reads
    bool quick_ack = false; // the agent acknowledges every TCP segment at once
};

struct RunOptions {
    std::filesystem::path daemon;
    std::string daemon_cpus = "0,1";
    std::chrono::seconds warmup{2};
    std::chrono::seconds window{10};
    // While the window lasts, `perf record -g` on the daemon writes <perf_dir>/<name>.data.
    std::optional<std::filesystem::path> perf_dir;
    // Called about once a minute during the window (long runs).
    std::function<void(const struct Progress&)> progress;
};

// What one window measured. Rates are per second of the window.
struct Result {
    std::string name;
    double offered = 0;      // the boards' set rate, all boards (-1: as fast as the daemon reads)
    double sent = 0;         // frames the boards wrote
    double read = 0;         // binary frames the daemon's serial tasks read (its throughput line)
    double delivered = 0;    // CSI records that reached the agent
    std::uint64_t shed = 0;  // records the daemon built and dropped (gaps in `seq`)
    std::int64_t lost = 0;   // written but never built into a record (sent - delivered - shed)
    double messages = 0;     // WebSocket messages with CSI
    double cpu_percent = 0;  // of one core
    // Time the daemon's threads were ready to run but waited for one of its processors (held by
    // its other threads or by other processes), in % of one core. With cpu % well under the
    // daemon's share, a high figure says that other work on a shared machine took its cores.
    double wait_percent = 0;
    double context_switches = 0;
    std::optional<double> p50_ms, p99_ms;
    std::uint64_t rss_start_kib = 0, rss_end_kib = 0;
    std::string error;  // the run failed: why
};

struct Progress {
    std::chrono::seconds elapsed{};
    std::uint64_t rss_kib = 0;
    double delivered = 0;    // per second since the last report
    std::uint64_t shed = 0;  // since the window began
};

Result run_scenario(const Scenario& scenario, const RunOptions& options);

}  // namespace e2e
