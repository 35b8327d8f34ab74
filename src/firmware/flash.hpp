#pragma once
// fernwick::flash: work done on a board through its chip's ROM serial bootloader: getting it
// into the loader and back into its application, chip detection, the low-power watchdog
// reset, writing an image with progress, and the flash job that chooses the image.
//
// The blocking operations own the port while they run: nothing else may have it open.
//
//     // Flash a board (on the runtime; progress is called on the awaiting task):
//     auto outcome = co_await fernwick::flash::flash_firmware(port, release, cache_dir, override_image,
//                                                             flash_baud, [&](float f) { sink.report(f); });
//     // Recover a wedged board (blocking: run it on a blocking worker):
//     auto reset = fernwick::flash::watchdog_reset(port);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "capture/port_list.hpp"
#include "capture/serial_port.hpp"
#include "firmware/error.hpp"
#include "firmware/http.hpp"
#include "firmware/rate.hpp"
#include "firmware/release.hpp"
#include "firmware/rom_loader.hpp"
#include "firmware/target_chip.hpp"
#include "runtime/channel.hpp"

namespace fernwick::flash {

using Millis = std::chrono::milliseconds;

struct Timing {
    Millis usb_boot_step{100};    // the two waits of the USB-JTAG boot sequence
    Millis watchdog_wait{50};     // after the watchdog writes, before the port is closed
    romflash::Timing loader;      // the bootloader link
};

// Where the bootloader code lists and opens ports. The system's by default; tests hand in
// their own.
struct PortAccess {
    std::shared_ptr<const tessaline::serial::PortEnumerator> enumerator;
    std::shared_ptr<tessaline::serial::PortOpener> opener;
    Timing timing;
};

// The system's port list (honouring the test port list in test builds) and POSIX ports.
PortAccess system_port_access();

// ---- Resets and chip detection ------------------------------------------------------------

// The USB vendor id of the chips' own USB-Serial-JTAG port.
inline constexpr std::uint16_t kNativeUsbVendor = 0x303A;

// An open bootloader connection and whether the board is on the chip's native USB port.
struct BootloaderConnection {
    std::unique_ptr<romflash::Flasher> flasher;
    bool native = false;
};

// Finds `port` in the port list (exact name), opens it at 115200 and connects to the ROM
// bootloader with the reset plan of its kind (native: USB reset, then no reset after;
// bridge: DTR/RTS reset, then a hard reset after).
FirmwareResult<BootloaderConnection> connect_flasher(std::string_view port, const PortAccess& access);
FirmwareResult<BootloaderConnection> connect_flasher(std::string_view port);

// Returns the board to its application and closes the connection. Never fails: a failed
// reset is logged.
void boot_user_code(std::unique_ptr<romflash::Flasher> connection, TargetChip chip, std::string_view port,
                    bool native, const PortAccess& access);
void boot_user_code(std::unique_ptr<romflash::Flasher> connection, TargetChip chip, std::string_view port,
                    bool native);

// The line sequence that boots a native USB-Serial-JTAG board into its application. Never
// fails: an open failure is logged, failed line changes are ignored.
void usb_jtag_boot_app(std::string_view port, const PortAccess& access);
void usb_jtag_boot_app(std::string_view port);

// Connects, takes the chip the loader reports and boots the board back into its application.
FirmwareResult<TargetChip> detect_chip(std::string_view port, const PortAccess& access);
FirmwareResult<TargetChip> detect_chip(std::string_view port);

// The image key of a chip, or UnsupportedChip naming it.
FirmwareResult<std::string> chip_manifest_key(TargetChip chip);

// The low-power watchdog registers of the ESP32-C5 and ESP32-C6 and what the reset writes.
struct RegisterWrite {
    std::uint32_t address;
    std::uint32_t value;
};
inline constexpr RegisterWrite kWatchdogWrites[4] = {
    {0x600B1C18, 0x50D83AA1},  // write protection: unlock
    {0x600B1C04, 2000},        // stage-0 timeout, slow-clock cycles
    {0x600B1C00, 0xD0000104},  // enable, stage 0 resets the system, chip-reset width 4
    {0x600B1C18, 0},           // write protection: lock
};

// Resets the whole chip behind `port` through its low-power watchdog, so that the boot straps
// are sampled again: for a board that no longer answers. Only the ESP32-C5 and ESP32-C6 have
// this watchdog; on another chip nothing is written, the board is booted back into its
// application and the call fails. Blocking.
FirmwareResult<std::monostate> watchdog_reset(std::string_view port, const PortAccess& access);
FirmwareResult<std::monostate> watchdog_reset(std::string_view port);

// ---- Writing an image -----------------------------------------------------------------------

using ProgressSender = runtime::Channel<float>::Sender;

// Turns the loader's progress into fractions on the channel: 0 at the start, done/total while
// it runs (nothing before the start), nothing for verification, 1 at the end.
class ProgressReporter final : public romflash::WriteProgress {
public:
    explicit ProgressReporter(ProgressSender sender) : sender_(std::move(sender)) {}

    void started(std::uint32_t address, std::size_t total) override;
    void step(std::size_t done) override;
    void verifying() override {}
    void finished(bool skipped) override;

    std::size_t total() const { return total_; }

private:
    void send(float value);
    ProgressSender sender_;
    std::size_t total_ = 0;
};

// The transfer speed the timing event reports: bytes × 1000 / (write_ms × 1024), rounded
// down; 0 when the write took 0 ms.
std::uint64_t kib_per_second(std::uint64_t bytes, std::uint64_t write_ms);

// Writes `image` at `flash_address` of the board on `port`, at a raised link rate where the
// board allows one, optionally erasing the whole flash first, and boots the board back into
// its application. The sender is dropped on every return. Blocking.
FirmwareResult<FlashRateOutcome> write_bin_to_device(std::string_view port, std::uint32_t flash_address,
                                                     std::vector<std::uint8_t> image, ProgressSender progress,
                                                     bool erase, std::optional<std::uint32_t> flash_baud,
                                                     const PortAccess& access);
FirmwareResult<FlashRateOutcome> write_bin_to_device(std::string_view port, std::uint32_t flash_address,
                                                     std::vector<std::uint8_t> image, ProgressSender progress,
                                                     bool erase, std::optional<std::uint32_t> flash_baud);

// ---- The flash job ------------------------------------------------------------------------

// Receives every progress fraction of a flash, on the task awaiting the job.
using Progress = std::function<void(float)>;

// What the job reaches out through: ports and the HTTP client's settings.
struct FlashEnvironment {
    PortAccess ports = system_port_access();
    http::Options http;
};

// Chooses the image (the override file; else, after detecting the chip, the local image
// directory's image or the firmware server's through the cache), reads it, writes it on a
// blocking worker and forwards every progress fraction to `progress`, then returns the
// link-rate outcome with the image's console rate. `release`, `progress` and `environment`
// must outlive the await.
boost::asio::awaitable<FirmwareResult<FlashRateOutcome>> flash_firmware_inner(
    std::string port, const FirmwareRelease& release, std::filesystem::path cache_dir,
    std::optional<std::filesystem::path> override_image, bool erase, bool defmt,
    std::optional<std::uint32_t> flash_baud, const Progress& progress, const FlashEnvironment& environment);

// The entries: without erase; with erase; the deferred-formatting build (no override image).
boost::asio::awaitable<FirmwareResult<FlashRateOutcome>> flash_firmware(
    std::string port, const FirmwareRelease& release, std::filesystem::path cache_dir,
    std::optional<std::filesystem::path> override_image, std::optional<std::uint32_t> flash_baud,
    const Progress& progress);
boost::asio::awaitable<FirmwareResult<FlashRateOutcome>> flash_firmware_with_erase(
    std::string port, const FirmwareRelease& release, std::filesystem::path cache_dir,
    std::optional<std::filesystem::path> override_image, std::optional<std::uint32_t> flash_baud,
    const Progress& progress);
boost::asio::awaitable<FirmwareResult<FlashRateOutcome>> flash_firmware_defmt(
    std::string port, const FirmwareRelease& release, std::filesystem::path cache_dir, bool erase,
    std::optional<std::uint32_t> flash_baud, const Progress& progress);

}  // namespace fernwick::flash
