// Throughput and wake-up cost of the kit's hot paths: a plain thread feeding a task through a
// channel (flat out, and paced at 100,000 messages/s as the CSI producers do), a task feeding
// another task of the same runtime, and one sender feeding four receiving tasks through a
// broadcast.
//
// futex_per_100k and csw_per_100k count the futex system calls and context switches of the
// whole process (every thread) per 100,000 messages while messages flow, read from the
// kernel's perf counters (the syscalls:sys_enter_futex tracepoint and the context-switch
// software event). Where the kernel refuses them the counters read -1.
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

runtime::Runtime::Options workers(std::size_t n) {
    runtime::Runtime::Options o;
    o.workers = n;
    o.blocking_threads = 1;
    return o;
}

// One kernel counter over this process and every thread it starts after the counter is
// opened (so open it before the runtime).
class ProcessCounter {
public:
    explicit ProcessCounter(perf_event_attr attr) {
        attr.size = sizeof(attr);
        attr.inherit = 1;
        attr.exclude_kernel = 0;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ProcessCounter(const ProcessCounter&) = delete;
    ProcessCounter& operator=(const ProcessCounter&) = delete;
    ~ProcessCounter() {
        if (fd_ >= 0) close(fd_);
    }

    // Inherited counts of threads still running are summed in by the kernel.
    std::int64_t read_now() const {
        std::uint64_t v = 0;
        if (fd_ < 0 || ::read(fd_, &v, sizeof(v)) != sizeof(v)) return -1;
        return static_cast<std::int64_t>(v);
    }

    static ProcessCounter futex_calls() {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.config = tracepoint_id("syscalls/sys_enter_futex");
        return ProcessCounter(attr);
    }
    static ProcessCounter context_switches() {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
        return ProcessCounter(attr);
    }

private:
    static std::uint64_t tracepoint_id(const char* name) {
        for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
            std::ifstream in(std::string(root) + name + "/id");
            std::uint64_t id = 0;
            if (in >> id) return id;
        }
        return ~std::uint64_t{0};  // refused by perf_event_open
    }

    int fd_ = -1;
};

// Futex calls and context switches between start() and stop(), per 100,000 messages.
struct WakeCounts {
    ProcessCounter futex = ProcessCounter::futex_calls();
    ProcessCounter switches = ProcessCounter::context_switches();
    std::int64_t futex_start = 0, switches_start = 0;
    double futex_total = 0, switches_total = 0, messages = 0;
    bool available = true;

    void start() {
        futex_start = futex.read_now();
        switches_start = switches.read_now();
    }
    void stop(std::uint64_t sent) {
        const auto f = futex.read_now();
        const auto s = switches.read_now();
        if (f < 0 || s < 0 || futex_start < 0 || switches_start < 0) available = false;
        futex_total += static_cast<double>(f - futex_start);
        switches_total += static_cast<double>(s - switches_start);
        messages += static_cast<double>(sent);
    }
    void report(benchmark::State& state) const {
        state.counters["futex_per_100k"] = available ? futex_total * 100000.0 / messages : -1;
        state.counters["csw_per_100k"] = available ? switches_total * 100000.0 / messages : -1;
    }
};

// A receiving task that sums what it takes with recv() until the channel closes.
template <class Receiver>
void spawn_summing_receiver(runtime::Runtime& rt, Receiver& rx, std::promise<std::uint64_t>& done) {
    runtime::spawn(rt.executor(), [&rx, &done]() -> asio::awaitable<void> {
        std::uint64_t total = 0;
        while (auto v = co_await rx.recv()) total += *v;
        done.set_value(total);
    });
}

// The same, taking whatever is queued at each wake-up with recv_batch().
template <class Receiver>
void spawn_batch_receiver(runtime::Runtime& rt, Receiver& rx, std::promise<std::uint64_t>& done) {
    runtime::spawn(rt.executor(), [&rx, &done]() -> asio::awaitable<void> {
        std::uint64_t total = 0;
        std::vector<std::uint64_t> batch;
        while (co_await rx.recv_batch(batch) > 0) {
            for (auto v : batch) total += v;
            batch.clear();
        }
        done.set_value(total);
    });
}

enum class Receive { One, Batch };

// (Kits without recv_batch measure recv() in its place.)
template <class Receiver>
void spawn_receiver(Receive how, runtime::Runtime& rt, Receiver& rx, std::promise<std::uint64_t>& done) {
    if constexpr (requires(std::vector<std::uint64_t>& into) { rx.recv_batch(into); }) {
        if (how == Receive::Batch) return spawn_batch_receiver(rt, rx, done);
    }
    spawn_summing_receiver(rt, rx, done);
}

// A plain producer thread try_sends into a bounded channel (capacity of the CSI lane) as fast
// as it can; one task on a one-thread runtime receives with recv() (or recv_batch()).
void BM_ChannelTrySendIntoTaskRecv(benchmark::State& state) {
    const auto items = static_cast<std::uint64_t>(state.range(0));
    const auto how = static_cast<Receive>(state.range(1));
    runtime::Runtime rt(workers(1));
    std::uint64_t full = 0;
    for (auto _ : state) {
        auto [tx, rx] = runtime::Channel<std::uint64_t>::bounded(2048);
        std::promise<std::uint64_t> done;
        auto sum = done.get_future();
        spawn_receiver(how, rt, rx, done);
        std::thread producer([&tx = tx, items, &full] {
            for (std::uint64_t i = 0; i < items;) {
                if (tx.try_send(i) == runtime::SendStatus::Sent) {
                    ++i;
                } else {
                    ++full;
                    std::this_thread::yield();
                }
            }
            auto last = std::move(tx);  // closes the channel
        });
        producer.join();
        benchmark::DoNotOptimize(sum.get());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
    state.counters["full_retries"] = static_cast<double>(full) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChannelTrySendIntoTaskRecv)
    ->ArgNames({"items", "batch"})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The CSI shape: a plain thread try_sends 100,000 messages/s (one every 10 us) into a
// bounded channel read by one task on a four-thread runtime (recv(), or recv_batch()). Each
// iteration sends one second's worth; items/s is what the task received per second of wall
// time.
void BM_ChannelPacedIntoTask(benchmark::State& state) {
    static constexpr std::uint64_t items = 100000;
    static constexpr auto period = 10us;
    const auto how = static_cast<Receive>(state.range(0));
    WakeCounts counts;  // before the runtime, so its threads are counted
    runtime::Runtime rt(workers(4));
    std::uint64_t full = 0;
    for (auto _ : state) {
        auto [tx, rx] = runtime::Channel<std::uint64_t>::bounded(2048);
        std::promise<std::uint64_t> done;
        auto sum = done.get_future();
        spawn_receiver(how, rt, rx, done);
        counts.start();
        std::thread producer([&tx = tx, &full] {
            // Keeps the pace by spinning on the clock: its own sleeps would dwarf the
            // context switches the channel causes.
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t i = 0; i < items; ++i) {
                while (std::chrono::steady_clock::now() < start + period * i) {
                }
                if (tx.try_send(i) != runtime::SendStatus::Sent) ++full;
            }
            auto last = std::move(tx);
        });
        producer.join();
        benchmark::DoNotOptimize(sum.get());
        counts.stop(items);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
    state.counters["full"] = static_cast<double>(full) / static_cast<double>(state.iterations());
    counts.report(state);
}
BENCHMARK(BM_ChannelPacedIntoTask)
    ->ArgName("batch")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A task sends into a bounded channel with the waiting send; another task of the same
// four-thread runtime receives. Wake-ups come from workers of the same context.
void BM_ChannelTaskToTask(benchmark::State& state) {
    const auto items = static_cast<std::uint64_t>(state.range(0));
    WakeCounts counts;
    runtime::Runtime rt(workers(4));
    for (auto _ : state) {
        auto [tx, rx] = runtime::Channel<std::uint64_t>::bounded(64);
        std::promise<std::uint64_t> done;
        auto sum = done.get_future();
        counts.start();
        spawn_summing_receiver(rt, rx, done);
        runtime::spawn(rt.executor(), [tx = std::move(tx), items]() mutable -> asio::awaitable<void> {
            for (std::uint64_t i = 0; i < items; ++i) {
                if (!co_await tx.send(i)) break;
            }
            auto last = std::move(tx);
        });
        benchmark::DoNotOptimize(sum.get());
        counts.stop(items);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
    counts.report(state);
}
BENCHMARK(BM_ChannelTaskToTask)->Arg(1 << 18)->UseRealTime()->Unit(benchmark::kMillisecond);

// A plain sender thread sends into a broadcast (capacity of a board's frame broadcast) read
// by four tasks on a four-thread runtime: flat out (`paced` 0), or 100,000 values/s as a
// board's frames come (`paced` 1). Items/s counts values sent; `delivered` is the share of
// the 4 x sent values the receivers read (the rest they were told they lost).
void BM_BroadcastToFourReceivers(benchmark::State& state) {
    const auto items = static_cast<std::uint64_t>(state.range(0));
    const bool paced = state.range(1) != 0;
    constexpr int receivers = 4;
    WakeCounts counts;
    runtime::Runtime rt(workers(receivers));
    double delivered = 0;
    for (auto _ : state) {
        auto tx = std::make_optional(runtime::Broadcast<std::uint64_t>::create(1024));
        std::vector<runtime::Broadcast<std::uint64_t>::Receiver> rxs;
        for (int i = 0; i < receivers; ++i) rxs.push_back(tx->subscribe());
        std::atomic<std::uint64_t> read{0};
        std::vector<runtime::TaskHandle> tasks;
        for (auto& rx : rxs) {
            tasks.push_back(runtime::spawn(rt.executor(), [&rx, &read]() -> asio::awaitable<void> {
                std::uint64_t n = 0;
                for (;;) {
                    auto r = co_await rx.recv();
                    if (r.status() == runtime::BroadcastStatus::Closed) break;
                    if (r) ++n;
                }
                read += n;
            }));
        }
        counts.start();
        std::thread sender([&tx, items, paced] {
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t i = 0; i < items; ++i) {
                while (paced && std::chrono::steady_clock::now() < start + 10us * i) {
                }
                tx->send(i);
            }
            tx.reset();
        });
        sender.join();
        while (!std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.is_finished(); })) {
            std::this_thread::yield();
        }
        counts.stop(items);
        delivered += static_cast<double>(read.load()) / static_cast<double>(items * receivers);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
    state.counters["delivered"] = delivered / static_cast<double>(state.iterations());
    counts.report(state);
}
BENCHMARK(BM_BroadcastToFourReceivers)
    ->ArgNames({"items", "paced"})
    ->Args({1 << 18, 0})
    ->Args({100000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
