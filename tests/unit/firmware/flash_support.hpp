#pragma once
// A board on a fake port with the simulated ROM bootloader behind it, listed by a port list
// of the test's own, and the port access that reaches it.

#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "capture/port_list.hpp"
#include "firmware/flash.hpp"
#include "support/fake_port/fake_port.hpp"
#include "support/rom_sim/rom_sim.hpp"
#include "unit/runtime/harness.hpp"

namespace fwtest {

class ListedPorts final : public tessaline::serial::PortEnumerator {
public:
    std::vector<tessaline::serial::PortEntry> entries;
    std::optional<std::string> error;
    bool crash = false;  // throws, as a defect would

    util::Result<std::vector<tessaline::serial::PortEntry>> list_ports() const override {
        if (crash) throw std::runtime_error("port list exploded");
        if (error) return util::Error(*error);
        return entries;
    }
};

inline tessaline::serial::PortEntry usb_entry(std::string name, std::uint16_t vid, std::uint16_t pid) {
    tessaline::serial::PortEntry e;
    e.name = std::move(name);
    e.kind = tessaline::serial::PortKind::Usb;
    e.vid = vid;
    e.pid = pid;
    return e;
}

// Short pauses everywhere; the USB boot sequence keeps its own unless a test sets it. Waits for
// a reply stay long enough for the simulated ROM's thread to answer on a loaded machine (a
// test that expects no answer shortens them).
inline fernwick::flash::Timing fast_timing() {
    fernwick::flash::Timing t;
    t.usb_boot_step = std::chrono::milliseconds(1);
    t.loader.sync_reply = std::chrono::milliseconds(1000);
    t.loader.syncs_per_reset = 2;
    t.loader.resets = 2;
    t.loader.reset_pulse = std::chrono::milliseconds(1);
    t.loader.strap_hold = std::chrono::milliseconds(1);
    t.loader.rate_settle = std::chrono::milliseconds(1);
    t.loader.command = std::chrono::milliseconds(1000);
    return t;
}

// A ROM of `chip` that answers at once: for tests that look at what was said, not when.
inline romsim::RomConfig quick_rom(fernwick::flash::TargetChip chip = fernwick::flash::TargetChip::Esp32c6) {
    romsim::RomConfig c;
    c.chip = chip;
    c.timing = romsim::RomTiming::instant();
    return c;
}

struct Bench {
    static constexpr const char* kPort = "/dev/ttyUSB0";

    explicit Bench(romsim::RomConfig config = quick_rom(), bool native = false)
        : rom(std::make_unique<romsim::RomSim>(std::move(config))),
          hub(std::make_shared<testsupport::FakePortHub>(io.get_executor())),
          ports(std::make_shared<ListedPorts>()) {
        port = hub->add(kPort);
        romsim::attach_to_fake_port(*rom, port);
        ports->entries.push_back(native ? usb_entry(kPort, 0x303A, 0x1001) : usb_entry(kPort, 0x10C4, 0xEA60));
        access = fernwick::flash::PortAccess{ports, hub, fast_timing()};
    }

    // "D0 R1 ..." for the line changes on the port's timeline, "|" for each open.
    std::string lines() const {
        std::string out;
        for (const auto& e : port->timeline()) {
            using K = testsupport::PortEvent::Kind;
            if (e.kind == K::Open) out += out.empty() ? "|" : " |";
            if (e.kind == K::Dtr) out += e.level ? " D1" : " D0";
            if (e.kind == K::Rts) out += e.level ? " R1" : " R0";
        }
        return out;
    }

    std::unique_ptr<romsim::RomSim> rom;  // outlives the port that calls it
    boost::asio::io_context io;
    std::shared_ptr<testsupport::FakePortHub> hub;
    std::shared_ptr<ListedPorts> ports;
    std::shared_ptr<testsupport::FakePort> port;
    fernwick::flash::PortAccess access;
};

// Bytes that compress somewhat, like a real image: runs of text among noise.
inline std::vector<std::uint8_t> sample_image(std::size_t size, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = (i / 64) % 3 == 0 ? static_cast<std::uint8_t>(rng()) : 'A' + i % 26;
    return out;
}

// Runs a write with a fresh progress channel; returns the result and every value sent.
struct WriteRun {
    fernwick::FirmwareResult<fernwick::FlashRateOutcome> result;
    std::vector<float> progress;
    bool closed = false;
};

inline WriteRun run_write(Bench& b, std::uint32_t address, std::vector<std::uint8_t> image, bool erase,
                          std::optional<std::uint32_t> baud) {
    auto [tx, rx] = runtime::Channel<float>::unbounded();
    auto result =
        fernwick::flash::write_bin_to_device(Bench::kPort, address, std::move(image), std::move(tx), erase, baud, b.access);
    WriteRun run{std::move(result), {}, false};
    for (;;) {
        auto r = rx.try_recv();
        if (!r) {
            run.closed = r.status() == runtime::RecvStatus::Closed;
            break;
        }
        run.progress.push_back(*r);
    }
    return run;
}

// Runs the flash job on a small runtime; returns its result and every fraction it forwarded.
struct JobRun {
    fernwick::FirmwareResult<fernwick::FlashRateOutcome> result;
    std::vector<float> progress;
};

struct Job {
    std::optional<std::filesystem::path> override_image;
    bool erase = false;
    bool defmt = false;
    std::optional<std::uint32_t> baud;
};

inline JobRun run_job(Bench& b, const fernwick::FirmwareRelease& release, const std::filesystem::path& cache, Job job) {
    using namespace fernwick::flash;
    runtime::Runtime rt(runtime_test::small_runtime());
    FlashEnvironment environment{b.access, {}};
    environment.http.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    std::vector<float> seen;
    const Progress progress = [&seen](float f) { seen.push_back(f); };
    auto result = runtime_test::block_on(
        rt, [&]() -> boost::asio::awaitable<fernwick::FirmwareResult<fernwick::FlashRateOutcome>> {
            co_return co_await flash_firmware_inner(Bench::kPort, release, cache, job.override_image, job.erase,
                                                    job.defmt, job.baud, progress, environment);
        });
    return JobRun{std::move(result), std::move(seen)};
}

}  // namespace fwtest
