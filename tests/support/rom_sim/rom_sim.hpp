#pragma once
// A simulated ROM serial bootloader of one chip, with a flash array behind it.
//
// It takes what the host writes (SLIP frames of requests), answers every request it
// understands as the chips' ROM does (four status bytes), and keeps a record of what it was
// asked. Its SLIP and packet code is written apart from the product's on purpose, so that one
// misunderstanding cannot hide in both. Bytes that reach it while the host's line rate differs
// from its own are noise and are ignored.
//
//     romsim::RomSim rom({.chip = fernwick::flash::TargetChip::Esp32c6});
//     auto port = hub.add("/dev/ttyUSB0");
//     romsim::attach_to_fake_port(rom, port);

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

#include "firmware/target_chip.hpp"
#include "support/fake_port/fake_port.hpp"

namespace romsim {

using Bytes = std::vector<std::uint8_t>;

// Request codes, kept here apart from the product's list.
namespace cmd {
inline constexpr std::uint8_t FlashBegin = 0x02, FlashData = 0x03, FlashEnd = 0x04, Sync = 0x08, WriteReg = 0x09,
                              ReadReg = 0x0A, SpiSetParams = 0x0B, SpiAttach = 0x0D, ChangeBaudrate = 0x0F,
                              DeflBegin = 0x10, DeflData = 0x11, DeflEnd = 0x12, FlashMd5 = 0x13,
                              SecurityInfo = 0x14;
}

enum class RateChange {
    Accept,        // answers, then talks at the new rate
    Reject,        // answers with a failure status and stays
    StayAtOldRate, // answers as if it switched, but stays at the old rate
};

// The n-th request (1-based) of a command fails: with `error` as the ROM's error code, or
// with no reply at all when `silent`.
struct Fault {
    std::uint8_t command;
    int nth = 1;
    std::uint8_t error = 0x06;
    bool silent = false;
};

struct RomConfig {
    fernwick::flash::TargetChip chip = fernwick::flash::TargetChip::Esp32c6;
    std::uint32_t flash_size = 4u << 20;
    std::uint32_t rate = 115200;  // the rate it starts at
    int sync_replies = 3;         // identical replies to each SYNC, as the ROM sends
    bool answers = true;          // false: a board that never reaches its loader
    RateChange rate_change = RateChange::Accept;
    std::vector<Fault> faults;
};

struct RegisterWrite {
    std::uint32_t address, value, mask, delay;
    bool operator==(const RegisterWrite&) const = default;
};

class RomSim {
public:
    explicit RomSim(RomConfig config);
    ~RomSim();

    // Where replies go.
    void set_output(std::function<void(std::span<const std::uint8_t>)> output);
    // Bytes from the host, sent at `host_rate`.
    void feed(std::span<const std::uint8_t> bytes, std::uint32_t host_rate);

    // The flash and a way to preload it.
    Bytes flash() const;
    void load_flash(std::uint32_t address, std::span<const std::uint8_t> bytes);

    // Every request understood, by command code, in order.
    std::vector<std::uint8_t> requests() const;
    int count(std::uint8_t command) const;
    std::vector<RegisterWrite> register_writes() const;
    std::uint32_t rate() const;
    // The flash size the host set with SPI_SET_PARAMS (0 before).
    std::uint32_t flash_size_set() const;
    // Regions erased by FLASH_BEGIN / FLASH_DEFL_BEGIN: (offset, size).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erased() const;

    // The SLIP frame of a packet, by this simulator's own encoder.
    static Bytes slip(std::span<const std::uint8_t> packet);

private:
    void handle_locked(const Bytes& packet, std::vector<Bytes>& out);
    Bytes reply(std::uint8_t command, std::uint32_t value, Bytes payload, std::uint8_t status = 0,
                std::uint8_t error = 0) const;

    RomConfig config_;
    mutable std::mutex mutex_;
    std::function<void(std::span<const std::uint8_t>)> output_;
    Bytes flash_;
    Bytes frame_;
    bool in_frame_ = false, escaped_ = false;
    std::uint32_t rate_;
    std::vector<std::uint8_t> requests_;
    std::vector<RegisterWrite> writes_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erased_;
    std::uint32_t flash_size_set_ = 0;
    // The write in progress.
    std::uint32_t write_at_ = 0, block_size_ = 0, next_seq_ = 0, written_ = 0;
    bool deflating_ = false;
    z_stream inflater_{};
    bool inflater_ready_ = false;
};

// Puts the simulator behind a fake port: what the host writes reaches it at the port's
// current rate, and its replies arrive on the port.
void attach_to_fake_port(RomSim& rom, const std::shared_ptr<testsupport::FakePort>& port);

}  // namespace romsim
