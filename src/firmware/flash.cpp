#include "firmware/flash.hpp"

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

// The flash size an image is written for: what its bootloader header declares, else the
// smallest power of two from 4 MiB up that holds it (at most 16 MiB).
struct FlashSize {
    std::uint32_t bytes;
    bool declared;  // by the image's header
};

std::optional<FlashSize> flash_size_for(TargetChip chip, std::uint32_t address, std::span<const std::uint8_t> image) {
    if (auto declared = romflash::declared_flash_size(chip, address, image)) return FlashSize{*declared, true};
    const std::uint64_t end = std::uint64_t(address) + image.size();
    for (std::uint64_t size = 4u << 20; size <= (16u << 20); size *= 2)
        if (end <= size) return FlashSize{static_cast<std::uint32_t>(size), false};
    return std::nullopt;
}

// Erases the whole flash chip, whose size its JEDEC id tells. A chip whose size cannot be read
// has the size the image is written for erased, with a warning that says how much that is.
util::Result<void> erase_whole_flash(romflash::Flasher& flasher, std::string_view port, FlashSize assumed) {
    std::optional<std::uint32_t> chip_size;
    std::string why;
    if (auto id = flasher.read_flash_id(); !id.ok()) {
        why = id.error().message();
    } else if (chip_size = romflash::flash_size_from_jedec_id(*id); !chip_size) {
        why = fmt::format("flash id 0x{:06x} tells no size", *id);
    }
    const std::uint32_t size = chip_size.value_or(assumed.bytes);
    if (!chip_size) {
        bravolt::log_warn(kTarget, assumed.declared
                                       ? fmt::format("{}: the flash chip's size could not be read ({}); erasing only the "
                                                     "{} MiB that the image header declares",
                                                     port, why, size >> 20)
                                       : fmt::format("{}: the flash chip's size could not be read ({}); erasing only the "
                                                     "first {} MiB, as the image header declares no flash size",
                                                     port, why, size >> 20));
    }
    if (size != flasher.options().flash_size) {
        if (auto set = flasher.set_flash_size(size); !set.ok()) return set;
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

    // The image must fit the flash it goes to.
    const auto flash_size = flash_size_for(flasher.chip(), flash_address, image);
    if (!flash_size || std::uint64_t(flash_address) + image.size() > flash_size->bytes) {
        // Nothing was written: the board goes back to its application.
        const TargetChip chip = flasher.chip();
        boot_user_code(std::move(connection->flasher), chip, port, native, access);
        return FirmwareError::flasher(fmt::format("the image ({} bytes at {:#x}) does not fit in the flash", image.size(),
                                                  flash_address));
    }
    if (flash_size->bytes != flasher.options().flash_size) {
        if (auto set = flasher.set_flash_size(flash_size->bytes); !set.ok()) {
            flasher.close();
            return FirmwareError::flasher(set.error().message());
        }
    }

    std::uint64_t erase_ms = 0;
    if (erase) {
        const auto t = Clock::now();
        if (auto erased = erase_whole_flash(flasher, port, *flash_size); !erased.ok()) {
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
