// Throughput of the kit's hot paths: a plain thread feeding a task through a channel, and
// one sender feeding four receiving tasks through a broadcast.
#include <atomic>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;

runtime::Runtime::Options workers(std::size_t n) {
    runtime::Runtime::Options o;
    o.workers = n;
    o.blocking_threads = 1;
    return o;
}

// A plain producer thread try_sends into a bounded channel (capacity of the CSI lane); one
// task on a one-thread runtime receives with recv(). Items/s is the channel's throughput.
void BM_ChannelTrySendIntoTaskRecv(benchmark::State& state) {
    const auto items = static_cast<std::uint64_t>(state.range(0));
    runtime::Runtime rt(workers(1));
    std::uint64_t full = 0;
    for (auto _ : state) {
        auto [tx, rx] = runtime::Channel<std::uint64_t>::bounded(2048);
        std::promise<std::uint64_t> done;
        auto sum = done.get_future();
        runtime::spawn(rt.executor(), [&rx = rx, &done]() -> asio::awaitable<void> {
            std::uint64_t total = 0;
            while (auto v = co_await rx.recv()) total += *v;
            done.set_value(total);
        });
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
BENCHMARK(BM_ChannelTrySendIntoTaskRecv)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// A plain sender thread sends into a broadcast (capacity of a board's frame broadcast) read
// by four tasks on a four-thread runtime. Items/s counts values sent; `delivered` is the
// share of the 4 x sent values the receivers read (the rest they were told they lost).
void BM_BroadcastToFourReceivers(benchmark::State& state) {
    const auto items = static_cast<std::uint64_t>(state.range(0));
    constexpr int receivers = 4;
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
        std::thread sender([&tx, items] {
            for (std::uint64_t i = 0; i < items; ++i) tx->send(i);
            tx.reset();
        });
        sender.join();
        while (!std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.is_finished(); })) {
            std::this_thread::yield();
        }
        delivered += static_cast<double>(read.load()) / static_cast<double>(items * receivers);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
    state.counters["delivered"] = delivered / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BroadcastToFourReceivers)->Arg(1 << 18)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
