// Flashing speed: an image written through the ROM bootloader client to the simulated ROM on a
// pseudo-terminal, which keeps a chip's time (bytes paced to the line rate, the erase and
// program times of a common SPI flash). Image bytes per second against the line rate, for an
// image that compresses like firmware and one that does not compress at all.
//
// Counters: image_Bps is the image size over the whole call (connect, rate change, erase,
// transfer, verification, boot); transfer_Bps over the transfer alone (from the first progress
// value to the last, which includes the flash writes and the final MD5); line_Bps is what the
// line carries at 10 bits a byte; transfer_vs_line is transfer_Bps / line_Bps, above 1 where
// compression wins more than the protocol costs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/port_list.hpp"
#include "firmware/flash.hpp"
#include "support/rom_sim/pty_rom.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using fernwick::flash::TargetChip;

constexpr std::size_t kImageSize = 64 * 1024;

// Firmware-like: code and tables that repeat, strings, and a share of noise.
std::vector<std::uint8_t> compressible_image() {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> out(kImageSize);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::size_t row = i / 64;
        if (row % 4 == 0) {
            out[i] = static_cast<std::uint8_t>(rng());
        } else if (row % 4 == 1) {
            out[i] = static_cast<std::uint8_t>("morrowfin csi console "[i % 22]);
        } else {
            out[i] = static_cast<std::uint8_t>((i * 7) & 0x3F);
        }
    }
    return out;
}

std::vector<std::uint8_t> incompressible_image() {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> out(kImageSize);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Lists the pseudo-terminal as a board behind a USB-UART bridge, so the link rate applies.
class OnePort final : public tessaline::serial::PortEnumerator {
public:
    explicit OnePort(std::string name) {
        entry_.name = std::move(name);
        entry_.kind = tessaline::serial::PortKind::Usb;
        entry_.vid = 0x10C4;
        entry_.pid = 0xEA60;
    }
    util::Result<std::vector<tessaline::serial::PortEntry>> list_ports() const override {
        return std::vector<tessaline::serial::PortEntry>{entry_};
    }

private:
    tessaline::serial::PortEntry entry_;
};

void BM_FlashOverPty(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const bool compressible = state.range(1) != 0;
    const auto image = compressible ? compressible_image() : incompressible_image();
    double whole_s = 0, transfer_s = 0;
    for (auto _ : state) {
        romsim::RomConfig config;  // a chip's timing
        config.chip = TargetChip::Esp32c3;
        romsim::PtyRom rom(config);
        auto access = fernwick::flash::system_port_access();
        access.enumerator = std::make_shared<OnePort>(rom.port_name());

        auto [tx, rx] = runtime::Channel<float>::unbounded();
        std::atomic<bool> done{false};
        Clock::time_point first{}, last{};
        std::thread watcher([&rx = rx, &done, &first, &last] {
            bool seen = false;
            for (;;) {
                const bool finishing = done.load();
                while (auto r = rx.try_recv()) {
                    if (!seen) first = Clock::now();
                    seen = true;
                    last = Clock::now();
                }
                if (finishing) return;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const auto start = Clock::now();
        auto result = fernwick::flash::write_bin_to_device(rom.port_name(), 0x10000, image, std::move(tx), false, rate,
                                                           access);
        const auto end = Clock::now();
        done = true;
        watcher.join();
        if (!result.ok()) {
            state.SkipWithError(result.error().text().c_str());
            return;
        }
        if (result->achieved != rate) {
            state.SkipWithError(result->summary().c_str());
            return;
        }
        const double whole = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(whole);
        whole_s += whole;
        transfer_s += std::chrono::duration<double>(last - first).count();
    }
    const double runs = static_cast<double>(state.iterations());
    const double bytes = static_cast<double>(image.size());
    state.counters["line_Bps"] = rate / 10.0;
    state.counters["image_Bps"] = bytes * runs / whole_s;
    state.counters["transfer_Bps"] = bytes * runs / transfer_s;
    state.counters["transfer_vs_line"] = (bytes * runs / transfer_s) / (rate / 10.0);
    state.SetLabel(compressible ? "compressible 64 KiB" : "incompressible 64 KiB");
}
BENCHMARK(BM_FlashOverPty)
    ->ArgNames({"baud", "compressible"})
    ->ArgsProduct({{115200, 460800, 921600}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
