#pragma once
// A simulated ROM serial bootloader of one chip, with a SPI flash behind it.
//
// It takes what the host writes (SLIP frames of requests), answers every request it
// understands as the chips' ROM does (four status bytes), and keeps a record of what it was
// asked. Its SLIP and packet code is written apart from the product's on purpose, so that one
// misunderstanding cannot hide in both. Bytes that reach it while the host's line rate differs
// from its own are noise and are ignored.
//
// It sees the host's control lines as the usual auto-reset circuit wires them to the chip:
// RTS released while DTR is held restarts the chip in its loader, at the rate it starts at.
// (A restart into the application is not played: the loader stays.)
//
// It keeps the chips' time: a thread of its own plays the chip, so the host waits for its
// answers as it waits for a board. Each byte takes ten bit times at the line rate in both
// directions, erasing and programming take as long as on a common SPI flash, and the ROM does
// one thing at a time. RomTiming::instant() switches all of that off for tests that only look
// at what was said.
//
//     romsim::RomConfig config;
//     config.chip = fernwick::flash::TargetChip::Esp32c6;
//     config.timing = romsim::RomTiming::instant();
//     romsim::RomSim rom(config);
//     auto port = hub.add("/dev/ttyUSB0");
//     romsim::attach_to_fake_port(rom, port);

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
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

// How long the chip takes. The defaults are a chip's: the line paced to its rate, and the
// erase and program times of a common SPI NOR flash.
struct RomTiming {
    bool pace_line = true;                              // 10 bit times a byte, both ways
    std::chrono::microseconds erase_sector{45000};      // per 4 KiB sector erased
    std::chrono::microseconds program_page{700};        // per 256 bytes written

    // No time at all: answers come as soon as the request is read.
    static RomTiming instant() { return RomTiming{false, {}, {}}; }
};

struct RomConfig {
    fernwick::flash::TargetChip chip = fernwick::flash::TargetChip::Esp32c6;
    std::uint32_t flash_size = 4u << 20;
    // What the flash answers to its read-id command (manufacturer, memory type, capacity in
    // the low three bytes); by default a Winbond-style id of `flash_size`. 0xFFFFFF is a flash
    // that does not answer.
    std::optional<std::uint32_t> jedec_id;
    std::uint32_t rate = 115200;  // the rate it starts at
    // The fastest rate the line between host and chip carries (a long cable, a slow bridge):
    // bytes sent faster arrive as noise, both ways. None: every rate.
    std::optional<std::uint32_t> line_limit;
    int sync_replies = 8;         // identical replies to each SYNC, as the chips send
    bool answers = true;          // false: a board that never reaches its loader
    RateChange rate_change = RateChange::Accept;
    std::vector<Fault> faults;
    // A flash cell that does not hold what is written to it: after every write that reaches
    // it, the byte at this address reads back with its lowest bit inverted (a worn flash).
    // The ROM still answers every write as done; only reading the flash back tells.
    std::optional<std::uint32_t> bad_cell;
    RomTiming timing;
};

struct RegisterWrite {
    std::uint32_t address, value, mask, delay;
    bool operator==(const RegisterWrite&) const = default;
};

// The time the simulated chip has spent, by what it spent it on.
struct TimeSpent {
    std::chrono::nanoseconds receiving{0};   // request bytes on the line
    std::chrono::nanoseconds sending{0};     // reply bytes on the line
    std::chrono::nanoseconds erasing{0};
    std::chrono::nanoseconds programming{0};
};

class RomSim {
public:
    explicit RomSim(RomConfig config);
    ~RomSim();
    RomSim(const RomSim&) = delete;
    RomSim& operator=(const RomSim&) = delete;

    // Where replies go (called from the simulator's own thread).
    void set_output(std::function<void(std::span<const std::uint8_t>)> output);
    // Bytes from the host, sent at `host_rate`; they start on the line now.
    void feed(std::span<const std::uint8_t> bytes, std::uint32_t host_rate);
    // Waits until everything fed so far has been answered.
    void settle();
    // The host's control lines, each change as it happens.
    void set_dtr(bool level);
    void set_rts(bool level);

    // The flash and a way to preload it.
    Bytes flash() const;
    void load_flash(std::uint32_t address, std::span<const std::uint8_t> bytes);

    // Every request understood, by command code, in order.
    std::vector<std::uint8_t> requests() const;
    int count(std::uint8_t command) const;
    // Every WRITE_REG, the flash controller's included.
    std::vector<RegisterWrite> register_writes() const;
    std::uint32_t rate() const;
    // How many times the lines restarted the chip in its loader.
    int loader_resets() const;
    // The flash size the host set with SPI_SET_PARAMS (0 before).
    std::uint32_t flash_size_set() const;
    // Regions erased by FLASH_BEGIN / FLASH_DEFL_BEGIN: (offset, size).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erased() const;
    // How many times the host read the flash's id.
    int flash_id_reads() const;
    TimeSpent time_spent() const;

    // The SLIP frame of a packet, by this simulator's own encoder.
    static Bytes slip(std::span<const std::uint8_t> packet);

private:
    using Clock = std::chrono::steady_clock;
    struct Chunk {
        Bytes bytes;
        std::uint32_t rate;
        Clock::time_point at;
        bool reset = false;  // no bytes: the lines restart the chip in its loader
    };
    struct Answer {
        Bytes replies;                     // SLIP frames, back to back
        std::chrono::nanoseconds busy{0};  // flash work before the reply
    };

    void run();
    void take(const Chunk& chunk, std::unique_lock<std::mutex>& lock);
    void answer(const Answer& a, std::uint32_t rate, std::unique_lock<std::mutex>& lock);
    // Waits until `t` unless the simulator is stopping; false when it is.
    bool wait_until(Clock::time_point t, std::unique_lock<std::mutex>& lock);
    bool garbled(std::uint32_t rate) const;
    std::chrono::nanoseconds byte_time(std::uint32_t rate) const;

    void handle_locked(const Bytes& packet, Answer& out);
    Bytes reply(std::uint8_t command, std::uint32_t value, Bytes payload, std::uint8_t status = 0,
                std::uint8_t error = 0) const;
    std::uint32_t read_reg_locked(std::uint32_t address) const;
    void write_reg_locked(std::uint32_t address, std::uint32_t value);
    // Puts `bytes` into the flash at `at` as the flash keeps them (see RomConfig::bad_cell).
    void store_locked(std::uint64_t at, std::span<const std::uint8_t> bytes);

    RomConfig config_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void(std::span<const std::uint8_t>)> output_;
    std::deque<Chunk> inbox_;
    bool busy_ = false;
    bool stop_ = false;
    Clock::time_point line_in_free_{}, line_out_free_{};
    TimeSpent spent_;

    Bytes flash_;
    Bytes frame_;
    bool in_frame_ = false, escaped_ = false;
    std::uint32_t rate_;
    bool dtr_ = false, rts_ = false;
    int loader_resets_ = 0;
    std::vector<std::uint8_t> requests_;
    std::vector<RegisterWrite> writes_;
    std::map<std::uint32_t, std::uint32_t> registers_;
    int flash_id_reads_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erased_;
    std::uint32_t flash_size_set_ = 0;
    // The write in progress.
    std::uint32_t write_at_ = 0, block_size_ = 0, next_seq_ = 0, written_ = 0;
    bool deflating_ = false;
    z_stream inflater_{};
    bool inflater_ready_ = false;

    std::thread chip_;  // last: it starts once everything above is ready
};

// Puts the simulator behind a fake port: what the host writes reaches it at the port's
// current rate, its replies arrive on the port, and it sees the port's control lines.
void attach_to_fake_port(RomSim& rom, const std::shared_ptr<testsupport::FakePort>& port);

}  // namespace romsim
