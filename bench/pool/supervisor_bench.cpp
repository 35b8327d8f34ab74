// One scan of the port supervisor with N boards on the port list: when every board is known
// (the scan that runs every second for the life of the daemon) and when every board is new (the
// first scan, and the one after a re-initialisation). The list is the OSTREL_TEST_PORTS file,
// read and parsed afresh at every enumeration as the system's list is walked afresh.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include <fmt/format.h>

#include "capture/test_ports_file.hpp"
#include "pool/supervisor.hpp"
#include "runtime/runtime.hpp"
#include "support/board_sim/ports_file.hpp"

namespace {

namespace fs = std::filesystem;

runtime::Runtime& rt() {
    static runtime::Runtime runtime;
    return runtime;
}

// A port list of `boards` native boards, each named by its MAC.
std::shared_ptr<boardsim::PortsFile> hub_of(int boards) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("ostrel-bench-supervisor-{}", ::getpid());
    fs::create_directories(dir);
    auto file = std::make_shared<boardsim::PortsFile>(dir / "ports.json");
    for (int i = 0; i < boards; ++i) {
        tessaline::serial::PortEntry entry;
        entry.name = fmt::format("/dev/ttyACM{}", i);
        entry.kind = tessaline::serial::PortKind::Usb;
        entry.vid = 0x303A;
        entry.pid = 0x1001;
        entry.serial = fmt::format("F0:F5:BD:01:02:{:02X}", i);
        file->set(fmt::format("board{:02}", i), entry);
    }
    ::setenv(tessaline::serial::kTestPortsVar, file->path().c_str(), 1);
    return file;
}

void scan(ostrel::supervisor::Supervisor& supervisor) {
    std::promise<void> done;
    runtime::spawn(rt().executor(), [&]() -> boost::asio::awaitable<void> {
        co_await supervisor.scan_once();
        done.set_value();
    });
    done.get_future().get();
}

void run_scans(benchmark::State& state, bool boards_new) {
    const auto file = hub_of(static_cast<int>(state.range(0)));
    auto pool = ostrel::Pool::create({}, fs::temp_directory_path(), std::nullopt, 115200);
    auto events = runtime::Broadcast<pomerel::PoolServerMsg>::create(1024);
    auto listener = events.subscribe();
    ostrel::supervisor::Supervisor supervisor(pool, events);
    scan(supervisor);
    if (pool->snapshot_devices().size() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("the boards were not detected");
        return;
    }
    for (auto _ : state) {
        if (boards_new) {
            state.PauseTiming();
            pool->reinit();
            state.ResumeTiming();
        }
        scan(supervisor);
        state.PauseTiming();
        while (listener.try_recv()) {
        }
        state.ResumeTiming();
    }
    ::unsetenv(tessaline::serial::kTestPortsVar);
    fs::remove_all(file->path().parent_path());
}

void BM_ScanKnownBoards(benchmark::State& state) { run_scans(state, false); }
void BM_ScanNewBoards(benchmark::State& state) { run_scans(state, true); }

BENCHMARK(BM_ScanKnownBoards)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ScanNewBoards)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
