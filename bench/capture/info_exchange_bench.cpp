// The information exchange against a board that prints plenty of console lines before its
// block (foreign firmware, or a chatty log level): time per exchange and bytes per second, for
// growing amounts of chatter. The work should grow with the chatter, not with its square.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <string>

#include <fmt/format.h>

#include "capture/serial_task.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_port/fake_port.hpp"

namespace {

// Console lines of the length and kind such firmware prints.
std::string chatter(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i)
        out += fmt::format("I ({}) wifi:STA_CONNECTED EVT {:06} rssi=-52\r\n", 1000 + i, i);
    return out;
}

void BM_InfoExchangeAfterChatter(benchmark::State& state) {
    static runtime::Runtime rt;
    const std::string reply = chatter(static_cast<std::size_t>(state.range(0))) +
                              "MORROWFIN/0.5.0\r\nname=chatty\r\nchip=esp32c6\r\nprotocol=4\r\nEND-INFO\r\n";
    tessaline::serial::Timing timing;
    timing.info_reply = std::chrono::seconds(600);
    for (auto _ : state) {
        state.PauseTiming();
        testsupport::FakePortHub hub(rt.executor());
        hub.add("/dev/chatty")->reply_to("info\r\n", reply, 1);
        auto port = std::move(hub.open("/dev/chatty", 115200)).value();
        tessaline::serial::PortReader reader(*port, runtime::Doorbell{});
        std::promise<bool> done;
        state.ResumeTiming();
        runtime::spawn(rt.executor(), [&]() -> boost::asio::awaitable<void> {
            auto result = co_await tessaline::serial::do_info_exchange(*port, reader, "", timing);
            done.set_value(std::holds_alternative<tessaline::DeviceInfo>(result));
        });
        if (!done.get_future().get()) {
            state.SkipWithError("the exchange did not verify the board");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_InfoExchangeAfterChatter)
    ->RangeMultiplier(2)
    ->Range(64 << 10, 2 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()  // the exchange runs on the runtime's threads, not the benchmark's
    ->Complexity(benchmark::oN);  // a small RMS: the time grows linearly

}  // namespace

BENCHMARK_MAIN();
