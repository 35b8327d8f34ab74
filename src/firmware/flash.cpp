#include "firmware/flash.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "telemetry/log.hpp"

namespace fernwick::flash {

namespace {

constexpr std::string_view kTarget = "fernwick::flash";
using Clock = std::chrono::steady_clock;
using tessaline::serial::PortKind;

// Whole milliseconds since `start`, never negative.
std::uint64_t ms_since(Clock::time_point start) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

void pause(Millis d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

// "4 MiB", "256 KiB".
std::string size_text(std::uint32_t bytes) {
    if (bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} KiB", bytes >> 10);
}

// What is known of the flash an image goes to: the flash chip's own size, read from its id, or
// why it could not be read; and the size that the image's bootloader header declares.
struct FlashSizes {
    std::optional<std::uint32_t> chip;
    std::string unread;
    std::optional<std::uint32_t> declared;

    // The flash the image must fit: the chip's, taken to be the least the boards carry when it
    // could not be read (a bigger header does not make it bigger), and no more than the header
    // declares.
    std::uint32_t limit() const {
        const std::uint32_t size = chip.value_or(romflash::kAssumedFlashSize);
        return declared ? std::min(size, *declared) : size;
    }

    // The size the loader is told and a whole-flash erase covers: the chip's; where that could
    // not be read, what the header declares, else the least the boards carry.
    std::uint32_t whole() const { return chip.value_or(declared.value_or(romflash::kAssumedFlashSize)); }

    // Why an image of `bytes` at `address` is refused, naming both sizes.
    std::string misfit(std::size_t bytes, std::uint32_t address) const {
        const std::string of_chip =
            chip ? fmt::format("the chip has {}", size_text(*chip))
                 : fmt::format("the chip's flash size could not be read ({}), so {} is assumed", unread,
                               size_text(romflash::kAssumedFlashSize));
        const std::string of_header = declared ? fmt::format("the image header declares {}", size_text(*declared))
                                               : std::string("the image header declares no size");
        return fmt::format("the image ({} bytes at {:#x}) does not fit in the flash: {}, and {}", bytes, address,
                           of_chip, of_header);
    }
};

FlashSizes flash_sizes(romflash::Flasher& flasher, std::uint32_t address, std::span<const std::uint8_t> image) {
    FlashSizes sizes;
    sizes.declared = romflash::declared_flash_size(flasher.chip(), address, image);
    if (auto id = flasher.read_flash_id(); !id.ok()) {
        sizes.unread = id.error().message();
    } else if (sizes.chip = romflash::flash_size_from_jedec_id(*id); !sizes.chip) {
        sizes.unread = fmt::format("flash id 0x{:06x} tells no size", *id);
    }
    return sizes;
}

// Erases the whole flash, as much of it as the loader has been told the chip has. Where the
// chip's size could not be read, that is what the image header declares, else the least the
// boards carry, and a warning says how much.
util::Result<void> erase_whole_flash(romflash::Flasher& flasher, std::string_view port, const FlashSizes& sizes) {
    if (!sizes.chip) {
        const std::uint32_t size = sizes.whole();
        bravolt::log_warn(kTarget, sizes.declared
                                       ? fmt::format("{}: the flash chip's size could not be read ({}); erasing only the "
                                                     "{} MiB that the image header declares",
                                                     port, sizes.unread, size >> 20)
                                       : fmt::format("{}: the flash chip's size could not be read ({}); erasing only the "
                                                     "first {} MiB, as the image header declares no flash size",
                                                     port, sizes.unread, size >> 20));
    }
    return flasher.erase_flash();
}

}  // namespace

PortAccess system_port_access() {
    // The ports are read and written with blocking calls; the context only has to exist for
    // their handles and is never run.
    static boost::asio::io_context unused_context;
    static auto opener = std::make_shared<tessaline::serial::SystemPortOpener>(unused_context.get_executor());
    return PortAccess{tessaline::serial::system_port_enumerator(), opener, Timing{}};
}

// ---- Resets and chip detection ------------------------------------------------------------

FirmwareResult<BootloaderConnection> connect_flasher(std::string_view port, const PortAccess& access) {
    auto ports = access.enumerator->list_ports();
    if (!ports.ok()) return FirmwareError::port_not_found(ports.error().message());
    const tessaline::serial::PortEntry* entry = nullptr;
    for (const auto& p : *ports) {
        if (p.name == port) {
            entry = &p;
            break;
        }
    }
    if (entry == nullptr) return FirmwareError::port_not_found(std::string(port));
    const bool native = entry->kind == PortKind::Usb && entry->vid == kNativeUsbVendor;

    auto opened = access.opener->open(port, rate::kRomBaud);
    if (!opened.ok()) {
        return FirmwareError::flasher(fmt::format("open {} @ {}: {}", port, rate::kRomBaud, opened.error().message()));
    }

    romflash::ConnectOptions options;
    options.before = native ? romflash::BeforeReset::UsbReset : romflash::BeforeReset::DefaultReset;
    options.after = native ? romflash::AfterReset::NoReset : romflash::AfterReset::HardReset;
    options.rate = rate::kRomBaud;
    options.timing = access.timing.loader;
    bravolt::log_debug(kTarget, "flasher reset plan", bravolt::field("port", port), bravolt::field("native_usb", native),
                       bravolt::field("after", romflash::reset_name(options.after)),
                       bravolt::field("before", romflash::reset_name(options.before)));

    auto flasher = romflash::Flasher::connect(std::move(opened).value(), options);
    if (!flasher.ok()) return FirmwareError::flasher(flasher.error().message());
    return BootloaderConnection{std::move(flasher).value(), native};
}

FirmwareResult<BootloaderConnection> connect_flasher(std::string_view port) {
    return connect_flasher(port, system_port_access());
}

void boot_user_code(std::unique_ptr<romflash::Flasher> connection, TargetChip chip, std::string_view port, bool native,
                    const PortAccess& access) {
    if (native) {
        if (connection) connection->close();
        connection.reset();
        usb_jtag_boot_app(port, access);
        return;
    }
    if (!connection) return;
    if (auto reset = connection->hard_reset(false, chip); !reset.ok()) {
        bravolt::log_warn(kTarget, fmt::format("post-operation reset failed on {}: {} \u2014 press the board's reset "
                                               "button if it doesn't come back on its own",
                                               port, reset.error().message()));
    }
    connection->close();
}

void boot_user_code(std::unique_ptr<romflash::Flasher> connection, TargetChip chip, std::string_view port,
                    bool native) {
    boot_user_code(std::move(connection), chip, port, native, system_port_access());
}

void usb_jtag_boot_app(std::string_view port, const PortAccess& access) {
    auto opened = access.opener->open(port, rate::kRomBaud);
    if (!opened.ok()) {
        bravolt::log_warn(kTarget, fmt::format("post-flash reset: reopen {} failed: {} \u2014 press the board's reset "
                                               "button",
                                               port, opened.error().message()));
        return;
    }
    auto& p = **opened;
    // A failed line change (a pseudo-terminal has no lines) does not stop the sequence.
    (void)p.set_dtr(false);
    pause(access.timing.usb_boot_step);
    (void)p.set_rts(true);
    (void)p.set_dtr(false);
    (void)p.set_rts(true);
    pause(access.timing.usb_boot_step);
    (void)p.set_rts(false);
    bravolt::log_info(kTarget, fmt::format("USB-JTAG reset sequence sent on {} \u2014 application booting", port));
    p.close();
}

void usb_jtag_boot_app(std::string_view port) { usb_jtag_boot_app(port, system_port_access()); }

FirmwareResult<TargetChip> detect_chip(std::string_view port, const PortAccess& access) {
    auto connection = connect_flasher(port, access);
    if (!connection.ok()) return std::move(connection).error();
    const TargetChip chip = connection->flasher->chip();
    boot_user_code(std::move(connection->flasher), chip, port, connection->native, access);
    return chip;
}

FirmwareResult<TargetChip> detect_chip(std::string_view port) { return detect_chip(port, system_port_access()); }

FirmwareResult<std::string> chip_manifest_key(TargetChip chip) {
    if (auto key = chip_key(chip)) return std::string(*key);
    return FirmwareError::unsupported_chip(std::string(chip_name(chip)));
}

FirmwareResult<std::monostate> watchdog_reset(std::string_view port, const PortAccess& access) {
    auto connection = connect_flasher(port, access);
    if (!connection.ok()) return std::move(connection).error();
    auto& flasher = *connection->flasher;
    const TargetChip chip = flasher.chip();
    if (chip != TargetChip::Esp32c5 && chip != TargetChip::Esp32c6) {
        // Other chips keep their watchdogs elsewhere: writing the unlock key and control words
        // there would poke unrelated registers and prove nothing.
        boot_user_code(std::move(connection->flasher), chip, port, connection->native, access);
        return FirmwareError::flasher(
            fmt::format("watchdog reset is not supported on {}: only the ESP32-C5 and ESP32-C6 have the low-power "
                        "watchdog at 0x600b1c00",
                        chip_name(chip)));
    }
    for (std::size_t i = 0; i < std::size(kWatchdogWrites); ++i) {
        const auto& w = kWatchdogWrites[i];
        auto written = flasher.write_reg(w.address, w.value);
        if (written.ok()) continue;
        // Unlocked but not armed: lock the registers again before giving up.
        if (i > 0 && i + 1 < std::size(kWatchdogWrites)) {
            (void)flasher.write_reg(kWatchdogWrites[3].address, kWatchdogWrites[3].value);
        }
        flasher.close();
        return FirmwareError::flasher(fmt::format("wdt write {:#x}: {}", w.address, written.error().message()));
    }
    pause(access.timing.watchdog_wait);
    bravolt::log_info(kTarget,
                      fmt::format("watchdog reset issued on {} \u2014 full-system reset (boot straps re-sampled)", port));
    flasher.close();
    return std::monostate{};
}

FirmwareResult<std::monostate> watchdog_reset(std::string_view port) {
    return watchdog_reset(port, system_port_access());
}

// ---- Writing an image -----------------------------------------------------------------------

void ProgressReporter::send(float value) { (void)sender_.try_send(value); }

void ProgressReporter::started(std::uint32_t /*address*/, std::size_t total) {
    total_ = total;
    send(0.0f);
}

void ProgressReporter::step(std::size_t done) {
    if (total_ == 0) return;
    send(std::min(static_cast<float>(done) / static_cast<float>(total_), 1.0f));
}

void ProgressReporter::finished(bool /*skipped*/) { send(1.0f); }

std::uint64_t kib_per_second(std::uint64_t bytes, std::uint64_t write_ms) {
    if (write_ms == 0) return 0;
    const unsigned __int128 num = static_cast<unsigned __int128>(bytes) * 1000u;
    const unsigned __int128 den = static_cast<unsigned __int128>(write_ms) * 1024u;
    return static_cast<std::uint64_t>(num / den);
}

FirmwareResult<FlashRateOutcome> write_bin_to_device(std::string_view port, std::uint32_t flash_address,
                                                     std::vector<std::uint8_t> image, ProgressSender progress,
                                                     bool erase, std::optional<std::uint32_t> flash_baud,
                                                     const PortAccess& access) {
    const auto start = Clock::now();
    // Writing nothing would pass for a successful flash.
    if (image.empty()) return FirmwareError::flasher("the image is empty; nothing to write");
    // The loader erases whole sectors from the address on: a write that starts inside one
    // would erase what lies before it.
    if (flash_address % romflash::kFlashSector != 0) {
        return FirmwareError::flasher(fmt::format(
            "the flash address {:#x} is not a multiple of 4 KiB (0x1000), the flash's erase sector", flash_address));
    }

    auto connection = connect_flasher(port, access);
    if (!connection.ok()) return std::move(connection).error();
    auto& flasher = *connection->flasher;
    const bool native = connection->native;

    FlashRateOutcome outcome;
    if (native) {
        outcome = FlashRateOutcome::moot(flash_baud);
    } else if (flash_baud == rate::kRomBaud) {
        outcome.achieved = rate::kRomBaud;
        outcome.requested = rate::kRomBaud;
        outcome.rate_applies = true;
    } else {
        const std::uint32_t target = flash_baud.value_or(rate::kDefaultFlashBaud);
        auto changed = flasher.change_rate(target);
        if (!changed.ok()) {
            // The loader answers at no rate: nothing was written, and a reset at least brings
            // the application back.
            const TargetChip chip = flasher.chip();
            boot_user_code(std::move(connection->flasher), chip, port, native, access);
            return FirmwareError::flasher(changed.error().message());
        }
        if (changed->raised) {
            bravolt::log_debug(kTarget, fmt::format("{}: raised flash rate to {}", port, target));
            outcome.achieved = target;
            outcome.requested = flash_baud;
            outcome.rate_applies = true;
        } else {
            // Only now that the link answers at 115200 again.
            bravolt::log_warn(kTarget, fmt::format("{}: {}", port, changed->refused));
            outcome = FlashRateOutcome::fell_back(target, changed->refused);
        }
    }
    bravolt::log_info(kTarget, "flash rate resolved", bravolt::field("port", port),
                      bravolt::field("rate", outcome.summary()));
    const std::uint64_t connect_ms = ms_since(start);

    // The image must fit the flash it goes to, the chip's own as much as the one its header
    // declares, and this is settled before anything is erased or written: an image that runs
    // off the end of the flash cannot be written whole, and with `erase` the board's firmware
    // would be gone by the time the write failed.
    const FlashSizes sizes = flash_sizes(flasher, flash_address, image);
    if (std::uint64_t(flash_address) + image.size() > sizes.limit()) {
        // Nothing was written: the board goes back to its application.
        const TargetChip chip = flasher.chip();
        boot_user_code(std::move(connection->flasher), chip, port, native, access);
        return FirmwareError::flasher(sizes.misfit(image.size(), flash_address));
    }
    if (sizes.whole() != flasher.options().flash_size) {
        if (auto set = flasher.set_flash_size(sizes.whole()); !set.ok()) {
            flasher.close();
            return FirmwareError::flasher(set.error().message());
        }
    }

    std::uint64_t erase_ms = 0;
    if (erase) {
        const auto t = Clock::now();
        if (auto erased = erase_whole_flash(flasher, port, sizes); !erased.ok()) {
            flasher.close();
            return FirmwareError::flasher("erasing flash: " + erased.error().message());
        }
        erase_ms = ms_since(t);
        bravolt::log_info(kTarget, "chip erased before flashing", bravolt::field("port", port),
                          bravolt::field("erase_ms", erase_ms));
    }

    std::uint64_t write_ms = 0;
    {
        ProgressReporter reporter(std::move(progress));
        const auto t = Clock::now();
        auto written = flasher.write_flash(flash_address, image, reporter);
        write_ms = ms_since(t);
        if (!written.ok()) {
            // The board stays in its loader.
            flasher.close();
            return FirmwareError::flasher(written.error().message());
        }
    }

    const auto boot_start = Clock::now();
    const TargetChip chip = flasher.chip();
    boot_user_code(std::move(connection->flasher), chip, port, native, access);
    const std::uint64_t boot_ms = ms_since(boot_start);

    const std::uint64_t bytes = image.size();
    const std::uint64_t kib_per_s = kib_per_second(bytes, write_ms);
    bravolt::log_info(kTarget, "flash timing", bravolt::field("port", port), bravolt::field("bytes", bytes),
                      bravolt::field("connect_ms", connect_ms), bravolt::field("erase_ms", erase_ms),
                      bravolt::field("write_ms", write_ms), bravolt::field("boot_ms", boot_ms),
                      bravolt::field("kib_per_s", kib_per_s));
    outcome.console_baud.reset();
    return outcome;
}

FirmwareResult<FlashRateOutcome> write_bin_to_device(std::string_view port, std::uint32_t flash_address,
                                                     std::vector<std::uint8_t> image, ProgressSender progress,
                                                     bool erase, std::optional<std::uint32_t> flash_baud) {
    return write_bin_to_device(port, flash_address, std::move(image), std::move(progress), erase, flash_baud,
                               system_port_access());
}

}  // namespace fernwick::flash
