#pragma once
// romflash: our client of the chips' ROM serial bootloader, over an open serial port.
//
// It talks to the ROM directly (no RAM program is uploaded): reset into the loader, SYNC,
// chip detection, SPI flash set-up, link-rate change, whole-flash erase, compressed image
// writes with MD5 verification (regions already holding the image are skipped), register
// writes and the resets back into the application. Every failure is a util::Error whose
// message is the flasher's own text. Blocking; one connection owns its port.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/serial_port.hpp"
#include "firmware/rom_protocol.hpp"
#include "firmware/target_chip.hpp"
#include "util/error.hpp"

namespace fernwick::romflash {

using Millis = std::chrono::milliseconds;

// How a connection gets the board into its loader.
enum class BeforeReset { DefaultReset, UsbReset };
// What happens to the board after the operation.
enum class AfterReset { HardReset, NoReset };

// "default_reset", "usb_reset", "hard_reset", "no_reset".
std::string_view reset_name(BeforeReset reset);
std::string_view reset_name(AfterReset reset);

struct Timing {
    Millis sync_reply{100};          // wait for each SYNC reply
    int syncs_per_reset = 5;         // SYNC attempts after each reset into the loader
    int resets = 3;                  // resets into the loader before giving up
    Millis reset_pulse{100};         // reset line held
    Millis strap_hold{50};           // boot strap held after the reset is released
    Millis command{3000};            // reply to an ordinary command
    Millis erase_per_mib{30000};     // erase time allowed per MiB (FLASH_BEGIN, DEFL_BEGIN)
    Millis write_per_mib{30000};     // write time allowed per MiB a data block unpacks to
    Millis md5_per_mib{8000};        // MD5 time allowed per MiB
    Millis rate_settle{50};          // after a link-rate change, before the first byte
    Millis write_limit{2000};        // sending one frame
};

// The flash size a board is taken to have while its flash chip's own size is not known: the
// least that the boards flashed here carry.
inline constexpr std::uint32_t kAssumedFlashSize = 4u << 20;

struct ConnectOptions {
    BeforeReset before = BeforeReset::DefaultReset;
    AfterReset after = AfterReset::HardReset;
    std::uint32_t rate = 115200;      // the link rate the port was opened at
    bool verify = true;              // check what was written by MD5
    bool skip_unchanged = true;      // skip regions that already hold the image
    std::uint32_t flash_size = kAssumedFlashSize;  // the flash size assumed for erase and SPI set-up
    Timing timing;
};

// How a link-rate change ended while the link works: raised, or back at the rate it had.
struct RateChange {
    bool raised = false;
    std::string refused;  // why it was not raised
};

// The receiver of one write's progress.
class WriteProgress {
public:
    virtual ~WriteProgress() = default;
    // The write starts at `address` with `total` units of work.
    virtual void started(std::uint32_t address, std::size_t total) = 0;
    // `done` units of work are done.
    virtual void step(std::size_t done) = 0;
    // The written region is being verified.
    virtual void verifying() = 0;
    // The write ended; `skipped` when the flash already held the image.
    virtual void finished(bool skipped) = 0;
};

class Flasher {
public:
    // Resets the board into its loader as `options.before` says, syncs, detects the chip and
    // sets up the SPI flash. On failure the port is closed.
    static util::Result<std::unique_ptr<Flasher>> connect(std::unique_ptr<tessaline::serial::SerialPort> port,
                                                          const ConnectOptions& options);
    ~Flasher();
    Flasher(const Flasher&) = delete;
    Flasher& operator=(const Flasher&) = delete;

    flash::TargetChip chip() const { return chip_; }
    std::uint32_t link_rate() const { return rate_; }
    const ConnectOptions& options() const { return options_; }

    // Moves the loader and the port to `rate` together. When the loader does not take the
    // rate or does not answer at it, the link goes back: to the rate it had when the loader
    // stayed there, else to the rate the port was opened at, after a reset into the loader
    // (which starts there) and the flash set up again; RateChange then says why. An error
    // means that the loader answers at no rate any more.
    util::Result<RateChange> change_rate(std::uint32_t rate);
    // Erases the whole flash (options().flash_size bytes from address 0).
    util::Result<void> erase_flash();
    // Writes `image` at `address`, compressed, reporting to `progress`.
    util::Result<void> write_flash(std::uint32_t address, std::span<const std::uint8_t> image,
                                   WriteProgress& progress);
    // WRITE_REG without a mask.
    util::Result<void> write_reg(std::uint32_t address, std::uint32_t value);
    // READ_REG.
    util::Result<std::uint32_t> read_reg(std::uint32_t address);
    // The flash chip's JEDEC id (manufacturer, memory type, capacity in the low three bytes),
    // asked with the flash's read-id command through the flash controller's registers, which
    // are left as they were found.
    util::Result<std::uint32_t> read_flash_id();
    // Tells the loader the flash size (SPI_SET_PARAMS); later erases cover that size.
    util::Result<void> set_flash_size(std::uint32_t bytes);
    // The reset of options().after; `stub` tells whether a RAM program was in use (none
    // ever is here). NoReset does nothing.
    util::Result<void> hard_reset(bool stub, flash::TargetChip chip);
    // Closes the port; nothing is sent.
    void close();

private:
    Flasher(std::unique_ptr<tessaline::serial::SerialPort> port, ConnectOptions options);

    util::Result<void> enter_loader();
    // Resets the board into its loader and syncs, up to timing.resets times; the first failed
    // line change is kept in `line_failure`.
    bool reach_loader(std::string& line_failure);
    bool try_sync();
    // Brings the link back after a change to a faster rate failed for `why`; `switched` when
    // the loader said it would take the rate.
    util::Result<RateChange> fall_back(std::string why, bool switched);
    util::Result<flash::TargetChip> detect();
    util::Result<void> attach_flash();
    util::Result<void> send(Command command, std::span<const std::uint8_t> data, std::uint32_t checksum);
    // Sends a request and waits for its reply; `payload` is the reply's payload length.
    util::Result<Reply> command(Command command, std::span<const std::uint8_t> data, Millis timeout,
                                std::uint32_t checksum = 0, std::size_t payload = 0);
    util::Result<Reply> await_reply(Command command, Millis timeout);
    util::Result<std::string> flash_md5(std::uint32_t address, std::uint32_t size);
    Millis scaled(Millis per_mib, std::size_t bytes) const;
    void drain(Millis quiet);

    std::unique_ptr<tessaline::serial::SerialPort> port_;
    ConnectOptions options_;
    std::uint32_t rate_;
    flash::TargetChip chip_ = flash::TargetChip::Esp32;
    SlipDecoder decoder_;
    std::vector<Bytes> frames_;
};

// The MD5 of `bytes` as 32 lower-case hex digits.
std::string md5_hex(std::span<const std::uint8_t> bytes);

// The flash size an image declares in its bootloader header, if it has one where the chip
// looks for it (at the chip's bootloader_offset).
std::optional<std::uint32_t> declared_flash_size(flash::TargetChip chip, std::uint32_t address,
                                                 std::span<const std::uint8_t> image);

}  // namespace fernwick::romflash
