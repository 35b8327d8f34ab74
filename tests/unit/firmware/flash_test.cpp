// Getting boards into the ROM bootloader and back out, chip detection, the watchdog reset and
// image writes, against the simulated ROM behind a fake port.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "firmware/flash.hpp"
#include "support/log_capture.hpp"
#include "unit/firmware/flash_support.hpp"

namespace {

using namespace fernwick::flash;
using fernwick::FlashRateOutcome;
using fwtest::Bench;
using fwtest::run_write;
using romsim::Fault;
using romsim::RateChange;
using romsim::RomConfig;
namespace cmd = romsim::cmd;


RomConfig rom_with_rate(TargetChip chip, RateChange change) {
    RomConfig c = fwtest::quick_rom(chip);
    c.rate_change = change;
    return c;
}

RomConfig silent_rom() {
    RomConfig c = fwtest::quick_rom();
    c.answers = false;
    return c;
}

Fault fault(std::uint8_t command, int nth, std::uint8_t error = 0x06, bool silent = false) {
    Fault f;
    f.command = command;
    f.nth = nth;
    f.error = error;
    f.silent = silent;
    return f;
}

RomConfig rom_failing(Fault f) {
    RomConfig c = fwtest::quick_rom();
    c.faults.push_back(f);
    return c;
}

TEST(ConnectFlasherTest, ReportsWhyNoConnectionCameAbout) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        std::string ask;
        std::string text;
    };
    const Case cases[] = {
        {"listing fails", [](Bench& b) { b.ports->error = "cannot read /sys/class/tty"; }, Bench::kPort,
         "serial port not found: cannot read /sys/class/tty"},
        {"names compare with case", [](Bench& b) { b.ports->entries[0].name = "COM7"; }, "com7",
         "serial port not found: com7"},
        {"open fails", [](Bench& b) { b.port->fail_opens("Permission denied"); }, Bench::kPort,
         "romflash error: open /dev/ttyUSB0 @ 115200: Permission denied"},
        {"no loader answers, lines fail",
         [](Bench& b) {
             b.rom = std::make_unique<romsim::RomSim>(silent_rom());
             romsim::attach_to_fake_port(*b.rom, b.port);
             b.port->fail_lines("Inappropriate ioctl for device");
             b.access.timing.loader.sync_reply = std::chrono::milliseconds(20);  // nothing will answer
         },
         Bench::kPort,
         "romflash error: failed to connect: no reply to SYNC from the ROM bootloader (reset lines: Inappropriate "
         "ioctl for device)"},
    };
    for (const auto& c : cases) {
        Bench b;
        c.arrange(b);
        auto connection = connect_flasher(c.ask, b.access);
        ASSERT_FALSE(connection.ok()) << c.name;
        EXPECT_EQ(connection.error().text(), c.text) << c.name;
        EXPECT_FALSE(b.port->is_open()) << c.name;
    }
}

TEST(DetectChipTest, DetectsEveryChipAndKeysTheFiveWithImages) {
    struct Case {
        TargetChip chip;
        std::string key_or_error;
    };
    const Case cases[] = {
        {TargetChip::Esp32, "esp32"},      // no security info: magic word
        {TargetChip::Esp32s2, "unsupported chip for CSI firmware: Esp32s2"},  // short security info
        {TargetChip::Esp32s3, "esp32s3"},  {TargetChip::Esp32c3, "esp32c3"},
        {TargetChip::Esp32c5, "esp32c5"},  {TargetChip::Esp32c6, "esp32c6"},
        {TargetChip::Esp32c2, "unsupported chip for CSI firmware: Esp32c2"},
        {TargetChip::Esp32c61, "unsupported chip for CSI firmware: Esp32c61"},
        {TargetChip::Esp32h2, "unsupported chip for CSI firmware: Esp32h2"},
        {TargetChip::Esp32p4, "unsupported chip for CSI firmware: Esp32p4"},
    };
    for (const auto& c : cases) {
        Bench b(fwtest::quick_rom(c.chip));
        auto chip = detect_chip(Bench::kPort, b.access);
        ASSERT_TRUE(chip.ok()) << chip_name(c.chip) << ": " << chip.error().text();
        EXPECT_EQ(*chip, c.chip);
        auto key = chip_manifest_key(*chip);
        EXPECT_EQ(key.ok() ? *key : key.error().text(), c.key_or_error);
        // Booted back into the application: the hard reset's EN pulse ends the timeline.
        const std::string lines = b.lines();
        EXPECT_EQ(lines.substr(lines.size() - 9), " D0 R1 R0") << chip_name(c.chip);
        EXPECT_FALSE(b.port->is_open());
    }
    EXPECT_EQ(chip_manifest_key(TargetChip::Esp32s31).error().text(), "unsupported chip for CSI firmware: Esp32s31");
}

TEST(ResetPlanTest, BridgeAndNativeBoardsGetTheirOwnResets) {
    {
        testsupport::LogCapture log("fernwick::flash=debug");
        Bench b(fwtest::quick_rom(TargetChip::Esp32s3));
        ASSERT_TRUE(detect_chip(Bench::kPort, b.access).ok());
        // Default reset into the loader, hard reset out of it, one open.
        EXPECT_EQ(b.lines(), "| D0 R1 D1 R0 D0 D0 R1 R0");
        auto plan = log.matching("flasher reset plan");
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_NE(plan[0].find(R"("native_usb":false)"), std::string::npos) << plan[0];
        EXPECT_NE(plan[0].find(R"("after":"hard_reset")"), std::string::npos) << plan[0];
        EXPECT_NE(plan[0].find(R"("before":"default_reset")"), std::string::npos) << plan[0];
    }
    {
        testsupport::LogCapture log("fernwick::flash=debug");
        Bench b(fwtest::quick_rom(TargetChip::Esp32c6), /*native=*/true);
        b.access.timing.usb_boot_step = std::chrono::milliseconds(100);
        ASSERT_TRUE(detect_chip(Bench::kPort, b.access).ok());
        // USB reset into the loader; then the port is closed and opened again for the boot
        // sequence: DTR off, RTS on, DTR off, RTS on, RTS off.
        EXPECT_EQ(b.lines(), "| R0 D0 D1 R0 R1 D0 R1 D0 R0 | D0 R1 D0 R1 R0");
        auto events = b.port->timeline();
        auto second_open = std::find_if(events.rbegin(), events.rend(), [](const auto& e) {
            return e.kind == testsupport::PortEvent::Kind::Open;
        });
        const auto first = std::next(second_open).base() + 1;  // the first line change after it
        auto last = std::find_if(events.rbegin(), events.rend(), [](const auto& e) {
            return e.kind == testsupport::PortEvent::Kind::Rts;
        });
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(last->at - first->at);
        EXPECT_GE(gap.count(), 195);
        EXPECT_LT(gap.count(), 2000);
        auto plan = log.matching("flasher reset plan");
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_NE(plan[0].find(R"("native_usb":true)"), std::string::npos) << plan[0];
        EXPECT_NE(plan[0].find(R"("after":"no_reset")"), std::string::npos) << plan[0];
        EXPECT_NE(plan[0].find(R"("before":"usb_reset")"), std::string::npos) << plan[0];
        EXPECT_EQ(log.matching("USB-JTAG reset sequence sent").size(), 1u);
    }
}

TEST(ResetPlanTest, FailedResetsAreLoggedNotReturned) {
    {
        // A bridge board whose lines cannot move (a pseudo-terminal): the loader still answers,
        // detection succeeds, the failed hard reset is a WARN.
        testsupport::LogCapture log;
        Bench b(fwtest::quick_rom(TargetChip::Esp32c3));
        b.port->fail_lines("Inappropriate ioctl for device");
        auto chip = detect_chip(Bench::kPort, b.access);
        ASSERT_TRUE(chip.ok()) << chip.error().text();
        EXPECT_EQ(*chip, TargetChip::Esp32c3);
        auto warn = log.matching("post-operation reset failed");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_NE(warn[0].find("Inappropriate ioctl for device"), std::string::npos) << warn[0];
    }
    {
        testsupport::LogCapture log;
        Bench b;
        b.port->fail_opens("Device or resource busy");
        usb_jtag_boot_app(Bench::kPort, b.access);
        auto warn = log.matching("post-flash reset: reopen /dev/ttyUSB0 failed");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_NE(warn[0].find("Device or resource busy"), std::string::npos) << warn[0];
        EXPECT_TRUE(log.matching("USB-JTAG reset sequence sent").empty());
        EXPECT_EQ(b.lines(), "");
    }
}

TEST(WatchdogResetTest, WritesTheFourRegistersInOrder) {
    testsupport::LogCapture log;
    Bench b(fwtest::quick_rom(TargetChip::Esp32c6));
    auto reset = watchdog_reset(Bench::kPort, b.access);
    ASSERT_TRUE(reset.ok()) << reset.error().text();
    const std::vector<romsim::RegisterWrite> expected{{0x600B1C18, 0x50D83AA1, 0xFFFFFFFF, 0},
                                                      {0x600B1C04, 2000, 0xFFFFFFFF, 0},
                                                      {0x600B1C00, 0xD0000104, 0xFFFFFFFF, 0},
                                                      {0x600B1C18, 0, 0xFFFFFFFF, 0}};
    EXPECT_EQ(b.rom->register_writes(), expected);
    EXPECT_EQ(log.matching("watchdog reset issued").size(), 1u);
    // Closed without a reset of its own: only the reset into the loader moved the lines.
    EXPECT_EQ(b.lines(), "| D0 R1 D1 R0 D0");
    EXPECT_FALSE(b.port->is_open());
}

TEST(WatchdogResetTest, StopsAtTheFirstFailedWriteAndRelocks) {
    struct Case {
        RomConfig rom;
        std::string text;
        std::vector<romsim::RegisterWrite> writes;  // those the ROM carried out
        int requests;                               // WRITE_REG requests sent
    };
    const std::string refused = "WRITE_REG failed: failed to act on received message (status 0x01)";
    const Case cases[] = {
        {rom_failing(fault(cmd::WriteReg, 1)), "romflash error: wdt write 0x600b1c18: " + refused, {}, 1},
        // Unlocked, then refused: the lock word goes out before the error returns.
        {rom_failing(fault(cmd::WriteReg, 2)),
         "romflash error: wdt write 0x600b1c04: " + refused,
         {{0x600B1C18, 0x50D83AA1, 0xFFFFFFFF, 0}, {0x600B1C18, 0, 0xFFFFFFFF, 0}},
         3},
        {fwtest::quick_rom(TargetChip::Esp32s3),
         "romflash error: watchdog reset is not supported on Esp32s3: only the ESP32-C5 and ESP32-C6 have the "
         "low-power watchdog at 0x600b1c00",
         {},
         0},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        Bench b(c.rom);
        auto reset = watchdog_reset(Bench::kPort, b.access);
        ASSERT_FALSE(reset.ok());
        EXPECT_EQ(reset.error().text(), c.text);
        EXPECT_EQ(b.rom->register_writes(), c.writes) << c.text;
        EXPECT_EQ(b.rom->count(cmd::WriteReg), c.requests) << c.text;
        EXPECT_TRUE(log.matching("watchdog reset issued").empty());
        EXPECT_FALSE(b.port->is_open());
    }
}

TEST(WriteBinTest, WritesTheImageWithProgressAndBootsTheBoard) {
    testsupport::LogCapture log;
    Bench b(fwtest::quick_rom(TargetChip::Esp32c6));
    const auto image = fwtest::sample_image(40 * 1024);
    auto run = run_write(b, 0x10000, image, false, std::nullopt);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text();

    const auto flash = b.rom->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x10000));
    EXPECT_EQ(flash[0x10000 + image.size()], 0xFF);

    ASSERT_GE(run.progress.size(), 3u);
    EXPECT_EQ(run.progress.front(), 0.0f);
    EXPECT_EQ(run.progress.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end()));
    EXPECT_TRUE(run.closed);

    // The port is tried at the rate before the loader is asked, then moved with it.
    EXPECT_EQ(b.port->rate_changes(), (std::vector<std::uint32_t>{921600, 115200, 921600}));
    EXPECT_EQ(b.rom->rate(), 921600u);
    EXPECT_EQ(run.result->achieved, 921600u);
    EXPECT_EQ(run.result->requested, std::nullopt);
    EXPECT_FALSE(run.result->console_baud);
    // Booted: the hard reset comes last.
    const std::string lines = b.lines();
    EXPECT_EQ(lines.substr(lines.size() - 9), " D0 R1 R0");
    auto timing = log.matching("flash timing");
    ASSERT_EQ(timing.size(), 1u);
    EXPECT_NE(timing[0].find(R"("bytes":40960)"), std::string::npos) << timing[0];
    auto resolved = log.matching("flash rate resolved");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_NE(resolved[0].find(R"("rate":"flashed at 921600 baud")"), std::string::npos) << resolved[0];
}

TEST(WriteBinTest, LinkRateOutcomes) {
    const std::string moot =
        "this board is native USB-Serial-JTAG, where the wire rate is ignored \u2014 the link is USB bulk and is "
        "already at full speed";
    struct Case {
        const char* name;
        bool native;
        RateChange change;
        std::optional<std::uint32_t> asked;
        FlashRateOutcome expected;
        std::string summary;
        int rate_requests;
    };
    const Case cases[] = {
        {"native, none asked", true, RateChange::Accept, std::nullopt,
         FlashRateOutcome{std::nullopt, std::nullopt, std::nullopt, 115200, false},
         "native USB-Serial-JTAG \u2014 full speed, no rate to choose", 0},
        {"native, 2000000 asked", true, RateChange::Accept, 2000000,
         FlashRateOutcome{moot, 2000000, std::nullopt, 115200, false}, moot, 0},
        {"bridge, 115200 asked", false, RateChange::Accept, 115200,
         FlashRateOutcome{std::nullopt, 115200, std::nullopt, 115200, true}, "flashed at 115200 baud", 0},
        {"bridge, 460800 asked", false, RateChange::Accept, 460800,
         FlashRateOutcome{std::nullopt, 460800, std::nullopt, 460800, true}, "flashed at 460800 baud", 1},
        {"bridge, refused", false, RateChange::Reject, std::nullopt,
         FlashRateOutcome::fell_back(921600, "CHANGE_BAUDRATE failed: failed to act on received message (status 0x01)"),
         "could not raise the link to 921600 (CHANGE_BAUDRATE failed: failed to act on received message (status "
         "0x01)); flashed at 115200 instead, which is slower but works",
         1},
        {"bridge, silent at the new rate", false, RateChange::StayAtOldRate, 460800,
         FlashRateOutcome::fell_back(460800, "no reply from the ROM bootloader at 460800 baud"),
         "could not raise the link to 460800 (no reply from the ROM bootloader at 460800 baud); flashed at 115200 "
         "instead, which is slower but works",
         1},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        Bench b(rom_with_rate(TargetChip::Esp32s3, c.change), c.native);
        const auto image = fwtest::sample_image(6000, 3);
        auto run = run_write(b, 0, image, false, c.asked);
        ASSERT_TRUE(run.result.ok()) << c.name << ": " << run.result.error().text();
        EXPECT_EQ(*run.result, c.expected) << c.name;
        EXPECT_EQ(run.result->summary(), c.summary) << c.name;
        // At most the one raise is asked for; the image goes over whatever the outcome.
        EXPECT_GE(b.rom->count(cmd::ChangeBaudrate), c.rate_requests) << c.name;
        if (c.rate_requests == 0) {
            EXPECT_EQ(b.rom->count(cmd::ChangeBaudrate), 0) << c.name;
        }
        const auto flash = b.rom->flash();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << c.name;
        EXPECT_EQ(log.matching(R"("level":"WARN","message":"/dev/ttyUSB0: )").size(),
                  c.expected.note && c.native == false ? 1u : 0u)
            << c.name;
    }
}

// A ROM that keeps a chip's time on the line and in its flash (the flash quicker than a
// chip's, so that a test stays short).
RomConfig paced_rom(TargetChip chip = TargetChip::Esp32c6) {
    RomConfig c;
    c.chip = chip;
    c.timing.erase_sector = std::chrono::microseconds(500);
    c.timing.program_page = std::chrono::microseconds(20);
    return c;
}

TEST(WriteBinTest, WorksWhateverCountOfSyncRepliesThePacedRomSends) {
    for (const int replies : {1, 8, 20}) {
        RomConfig config = paced_rom(TargetChip::Esp32s3);
        config.sync_replies = replies;
        Bench b(config);
        const auto image = fwtest::sample_image(8 * 1024, 4);
        auto run = run_write(b, 0x1000, image, false, std::nullopt);
        ASSERT_TRUE(run.result.ok()) << replies << ": " << run.result.error().text();
        EXPECT_EQ(run.result->achieved, 921600u) << replies;
        const auto flash = b.rom->flash();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x1000)) << replies;
        // Two SYNCs: one at 115200 and the one that checks the raised rate.
        EXPECT_EQ(b.rom->count(cmd::Sync), 2) << replies;
    }
}

TEST(WriteBinTest, APortThatRefusesTheRateKeepsTheLinkAt115200) {
    // The host port cannot take the rate: the loader must not be asked to switch, or the
    // two ends would no longer hear each other.
    testsupport::LogCapture log;
    Bench b(paced_rom(TargetChip::Esp32c3));
    b.port->fail_rate_changes("Invalid argument");
    const auto image = fwtest::sample_image(6000, 5);
    auto run = run_write(b, 0, image, false, std::nullopt);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text();
    EXPECT_EQ(*run.result, FlashRateOutcome::fell_back(921600, "setting the port to 921600 baud: Invalid argument"));
    EXPECT_EQ(b.rom->count(cmd::ChangeBaudrate), 0);
    EXPECT_EQ(b.rom->rate(), 115200u);
    const auto flash = b.rom->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST(WriteBinTest, ALoaderOutOfReachAtTheRaisedRateIsResetIntoItsLoaderAt115200) {
    // The loader takes 921600, but the line between host and chip does not carry it: nothing
    // sent at 921600 reaches it, a request to go back included. A reset into the loader brings
    // it back at 115200, where the image goes and is verified. Where the loader does not answer
    // there either, the flash fails before anything is erased, and the board is reset into its
    // application.
    RomConfig slow_line = paced_rom(TargetChip::Esp32c3);
    slow_line.line_limit = 460800;
    RomConfig gone = slow_line;
    for (int nth = 2; nth <= 5; ++nth) gone.faults.push_back(fault(cmd::Sync, nth, 0, true));
    const std::string no_reply = "no reply from the ROM bootloader at 921600 baud";
    struct Case {
        const char* name;
        RomConfig rom;
        bool flashed;
        int loader_resets;  // to connect, and to fall back
    };
    const Case cases[] = {{"answers after the reset", slow_line, true, 2}, {"silent after the reset", gone, false, 3}};
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        Bench b(c.rom);
        const auto image = fwtest::sample_image(6000, 6);
        auto run = run_write(b, 0, image, false, std::nullopt);
        EXPECT_EQ(b.rom->loader_resets(), c.loader_resets) << c.name;
        EXPECT_EQ(b.rom->rate(), 115200u) << c.name;
        EXPECT_TRUE(run.closed) << c.name;
        const auto fell_back = log.matching(R"("level":"WARN","message":"/dev/ttyUSB0: )" + no_reply);
        if (c.flashed) {
            ASSERT_TRUE(run.result.ok()) << c.name << ": " << run.result.error().text();
            EXPECT_EQ(*run.result, FlashRateOutcome::fell_back(921600, no_reply)) << c.name;
            const auto flash = b.rom->flash();
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << c.name;
            // Once to skip a region already holding the image, once to verify the write.
            EXPECT_EQ(b.rom->count(cmd::FlashMd5), 2) << c.name;
            EXPECT_EQ(fell_back.size(), 1u) << c.name;
        } else {
            ASSERT_FALSE(run.result.ok()) << c.name;
            EXPECT_EQ(run.result.error().text(),
                      "romflash error: " + no_reply + "; no reply at 115200 baud either after a reset into the loader")
                << c.name;
            EXPECT_TRUE(fell_back.empty()) << c.name << ": " << fell_back[0];
            EXPECT_TRUE(b.rom->erased().empty()) << c.name;
            EXPECT_TRUE(run.progress.empty()) << c.name;
            // Into the loader twice, then the hard reset into the application.
            EXPECT_EQ(b.lines(), "| D0 R1 D1 R0 D0 D0 R1 D1 R0 D0 D0 R1 D1 R0 D0 D0 R1 R0") << c.name;
            EXPECT_FALSE(b.port->is_open()) << c.name;
        }
    }
}

TEST(WriteBinTest, ABlockGetsTheTimeTheFlashTakesToWriteWhatItUnpacksTo) {
    // Merged images carry long runs of 0xFF: one compressed block then stands for a great deal
    // of flash, which the chip writes before it answers.
    RomConfig config = paced_rom();
    config.timing.erase_sector = std::chrono::microseconds(0);
    config.timing.program_page = std::chrono::microseconds(700);  // a chip's
    Bench b(config);
    b.access.timing.loader.command = std::chrono::milliseconds(150);
    std::vector<std::uint8_t> image(32 * 1024);
    std::mt19937 rng(8);
    for (auto& x : image) x = static_cast<std::uint8_t>(rng());
    image.resize(image.size() + 192 * 1024, 0xFF);
    auto run = run_write(b, 0, image, false, std::nullopt);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text();
    const auto flash = b.rom->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST(WriteBinTest, EraseClearsTheWholeFlashChip) {
    // A 16 MiB chip with data near its end. Its size comes from the flash's id; where that
    // cannot be read, the size the image is written for is erased, with a warning.
    const auto plain = fwtest::sample_image(5000);
    auto declaring_8mib = plain;
    declaring_8mib[0] = 0xE9;
    declaring_8mib[3] = 0x30;
    auto declaring_8mib_at_0x2000 = fwtest::sample_image(0x2000 + 5000);
    declaring_8mib_at_0x2000[0x2000] = 0xE9;
    declaring_8mib_at_0x2000[0x2003] = 0x30;
    struct Case {
        const char* name;
        TargetChip chip;
        std::optional<std::uint32_t> jedec;
        std::vector<std::uint8_t> image;
        std::uint32_t erased;
        std::string warning;
    };
    const std::string unread = "/dev/ttyUSB0: the flash chip's size could not be read (";
    const Case cases[] = {
        {"id read", TargetChip::Esp32c5, std::nullopt, plain, 16u << 20, ""},
        {"id read, the image declares less", TargetChip::Esp32s3, std::nullopt, declaring_8mib, 16u << 20, ""},
        {"no answer, nothing declared", TargetChip::Esp32c6, 0xFFFFFF, plain, 4u << 20,
         unread + "flash id 0xffffff tells no size); erasing only the first 4 MiB, as the image header declares no "
                  "flash size"},
        {"no answer, 8 MiB declared", TargetChip::Esp32c3, 0xFFFFFF, declaring_8mib, 8u << 20,
         unread + "flash id 0xffffff tells no size); erasing only the 8 MiB that the image header declares"},
        {"no answer, 8 MiB declared where the ESP32-C5 looks", TargetChip::Esp32c5, 0xFFFFFF, declaring_8mib_at_0x2000,
         8u << 20, unread + "flash id 0xffffff tells no size); erasing only the 8 MiB that the image header declares"},
        {"controller not known", TargetChip::Esp32c61, std::nullopt, plain, 4u << 20,
         unread + "the flash controller of the Esp32c61 is not known); erasing only the first 4 MiB, as the image "
                  "header declares no flash size"},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        RomConfig config = fwtest::quick_rom(c.chip);
        config.flash_size = 16u << 20;
        config.jedec_id = c.jedec;
        Bench b(config);
        const std::vector<std::uint8_t> old(4096, 0x5A);
        b.rom->load_flash(12u << 20, old);
        b.rom->load_flash(6u << 20, old);
        auto run = run_write(b, 0, c.image, true, 115200);
        ASSERT_TRUE(run.result.ok()) << c.name << ": " << run.result.error().text();
        const auto erased = b.rom->erased();
        ASSERT_FALSE(erased.empty()) << c.name;
        EXPECT_EQ(erased.front(), (std::pair<std::uint32_t, std::uint32_t>{0, c.erased})) << c.name;
        EXPECT_EQ(b.rom->flash_size_set(), c.erased) << c.name;
        const auto flash = b.rom->flash();
        for (const std::uint32_t at : {6u << 20, 12u << 20}) {
            EXPECT_EQ(flash[at], c.erased > at ? 0xFF : 0x5A) << c.name << " at " << at;
        }
        EXPECT_TRUE(std::equal(c.image.begin(), c.image.end(), flash.begin())) << c.name;
        const auto warned = log.matching(R"("level":"WARN")");
        if (c.warning.empty()) {
            EXPECT_TRUE(warned.empty()) << c.name << ": " << warned[0];
        } else {
            ASSERT_EQ(warned.size(), 1u) << c.name;
            EXPECT_NE(warned[0].find(R"("message":")" + c.warning + R"(","target")"), std::string::npos)
                << c.name << ": " << warned[0];
        }
    }
}

TEST(DeclaredFlashSizeTest, IsReadWhereTheChipsLoaderLooksForTheBootloader) {
    // An image whose byte 0 and byte at `header` start a bootloader header (magic 0xE9, the size
    // code in the high nibble of its fourth byte): 2 MiB at 0, 16 MiB at `header`.
    auto image_with = [](std::uint32_t header) {
        std::vector<std::uint8_t> image(0x3000, 0xFF);
        image[0] = 0xE9;
        image[3] = 0x10;
        image[header] = 0xE9;
        image[header + 3] = 0x40;
        return image;
    };
    struct Case {
        TargetChip chip;
        std::uint32_t address;
        std::uint32_t header;
        std::optional<std::uint32_t> declared;
    };
    const Case cases[] = {
        {TargetChip::Esp32, 0, 0x1000, 16u << 20},
        {TargetChip::Esp32s2, 0, 0x1000, 16u << 20},
        {TargetChip::Esp32c5, 0, 0x2000, 16u << 20},
        {TargetChip::Esp32p4, 0, 0x2000, 16u << 20},
        {TargetChip::Esp32c6, 0, 0x2000, 2u << 20},   // its loader looks at 0
        {TargetChip::Esp32s3, 0, 0x1000, 2u << 20},
        {TargetChip::Esp32c5, 0x1000, 0x1000, 16u << 20},  // the image starts before the header
        {TargetChip::Esp32p4, 0x3000, 0, std::nullopt},     // and here after it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fernwick::romflash::declared_flash_size(c.chip, c.address, image_with(c.header)), c.declared)
            << chip_name(c.chip) << " at " << c.address;
    }
}

TEST(WriteBinTest, FailuresEndTheWriteWithTheFlashersText) {
    struct Case {
        const char* name;
        RomConfig rom;
        bool erase;
        std::string text;
        std::size_t progress_values;
    };
    const Case cases[] = {
        {"erase refused", rom_failing(fault(cmd::FlashBegin, 1)), true,
         "romflash error: erasing flash: FLASH_BEGIN failed: failed to act on received message (status 0x01)", 0},
        {"third block refused", rom_failing(fault(cmd::DeflData, 3, 0x07)), false,
         "romflash error: FLASH_DEFL_DATA failed: invalid CRC in message (status 0x01) (block 3 of ", 3},
        {"third block unanswered", rom_failing(fault(cmd::DeflData, 3, 0, true)), false,
         "romflash error: timed out waiting for the reply to FLASH_DEFL_DATA (block 3 of ", 3},
    };
    for (const auto& c : cases) {
        Bench b(c.rom);
        b.access.timing.loader.command = std::chrono::milliseconds(200);
        // Noise compresses badly: several blocks.
        std::vector<std::uint8_t> image(12 * 1024);
        std::mt19937 rng(5);
        for (auto& x : image) x = static_cast<std::uint8_t>(rng());
        auto run = run_write(b, 0, image, c.erase, 115200);
        ASSERT_FALSE(run.result.ok()) << c.name;
        EXPECT_EQ(run.result.error().text().substr(0, c.text.size()), c.text) << c.name;
        EXPECT_EQ(run.progress.size(), c.progress_values) << c.name;  // 0.0 and the blocks that went
        EXPECT_TRUE(std::find(run.progress.begin(), run.progress.end(), 1.0f) == run.progress.end()) << c.name;
        EXPECT_TRUE(run.closed) << c.name;
        // Left in the loader: no hard reset after the reset into it.
        EXPECT_EQ(b.lines(), "| D0 R1 D1 R0 D0") << c.name;
        EXPECT_FALSE(b.port->is_open()) << c.name;
    }
}

// A flash that does not hold what it was sent: the loader takes every block, and only the
// digest read back shows the difference. The write fails with the verification's text, and
// nothing tells of a success: no timing, no boot (the board stays in its loader).
TEST(WriteBinTest, AFlashThatHoldsOtherBytesFailsItsVerification) {
    testsupport::LogCapture log;
    RomConfig rom = fwtest::quick_rom();
    rom.bad_cell = 0x10000 + 1234;
    Bench b(rom);
    const auto image = fwtest::sample_image(8 * 1024);
    auto run = run_write(b, 0x10000, image, false, 115200);
    ASSERT_FALSE(run.result.ok());
    const std::string text = run.result.error().text();
    EXPECT_TRUE(text.starts_with("romflash error: verification failed at 0x10000: flash has md5 ")) << text;
    EXPECT_EQ(b.rom->flash()[0x10000 + 1234], image[1234] ^ 0x01);  // the one byte it did not keep
    EXPECT_TRUE(log.matching("flash timing").empty());
    EXPECT_EQ(b.lines(), "| D0 R1 D1 R0 D0");
    EXPECT_FALSE(b.port->is_open());
    EXPECT_TRUE(run.closed);
}

TEST(WriteBinTest, RefusesImagesThatCannotBeWritten) {
    {
        Bench b;
        auto run = run_write(b, 0, {}, false, std::nullopt);
        ASSERT_FALSE(run.result.ok());
        EXPECT_EQ(run.result.error().text(), "romflash error: the image is empty; nothing to write");
        EXPECT_EQ(b.port->open_count(), 0);
        EXPECT_TRUE(run.closed);
    }
    for (const std::uint32_t address : {0x10800u, 0x1u, 0xFFFu}) {
        // The loader erases whole 4 KiB sectors from the address on: what lies before it
        // in its sector would go.
        Bench b;
        auto run = run_write(b, address, fwtest::sample_image(100), true, std::nullopt);
        ASSERT_FALSE(run.result.ok()) << address;
        EXPECT_EQ(run.result.error().text(), fmt::format("romflash error: the flash address {:#x} is not a multiple of 4 "
                                                         "KiB (0x1000), the flash's erase sector",
                                                         address));
        EXPECT_EQ(b.port->open_count(), 0) << address;
        EXPECT_TRUE(run.closed) << address;
        EXPECT_TRUE(run.progress.empty()) << address;
    }
}

// An image with a bootloader header that declares 1 MiB << `size_code` wherever a chip's loader
// looks for one (0, 0x1000, 0x2000), or with none anywhere.
std::vector<std::uint8_t> image_declaring(std::size_t bytes, std::optional<std::uint8_t> size_code) {
    auto image = fwtest::sample_image(bytes);
    for (const std::size_t at : {0x0, 0x1000, 0x2000}) {
        if (at + 4 > image.size()) break;
        image[at] = size_code ? 0xE9 : 0x00;
        image[at + 3] = static_cast<std::uint8_t>(size_code.value_or(0) << 4);
    }
    return image;
}

// Whether the board went back to its application: the last line changes are those of its
// kind's return.
bool booted_back(const Bench& b, bool native) {
    return b.lines().ends_with(native ? " | D0 R1 D0 R1 R0" : " D0 R1 D1 R0 D0 D0 R1 R0");
}

// A board with 4 MiB of flash holding its firmware is handed a 5 MiB image, without a header or
// with one that declares 16 MiB. The flash is refused with both sizes before anything is erased
// or written, and the board goes back to the firmware it had: all four cases on one board, and
// every other chip family (where its loader looks for the header, whether its flash's size can
// be read) and kind of board with one of them. Where the size cannot be read, the chip is taken
// to have 4 MiB, whatever the header declares.
TEST(WriteBinTest, AnImageBiggerThanTheChipsFlashIsRefusedBeforeTheBoardIsTouched) {
    const auto headerless = image_declaring(5u << 20, std::nullopt);
    const auto declaring_16mib = image_declaring(5u << 20, 4);
    const std::string no_size = "the image header declares no size";
    const std::string says_16mib = "the image header declares 16 MiB";
    const std::string has_4mib = "the chip has 4 MiB";
    const std::string unread = "the chip's flash size could not be read (";
    struct Case {
        TargetChip chip;
        bool native;
        std::optional<std::uint32_t> jedec;
        bool declares_16mib;
        bool erase;
        std::string chip_says;
    };
    const Case cases[] = {
        {TargetChip::Esp32c6, false, std::nullopt, false, false, has_4mib},
        {TargetChip::Esp32c6, false, std::nullopt, false, true, has_4mib},
        {TargetChip::Esp32c6, false, std::nullopt, true, false, has_4mib},
        {TargetChip::Esp32c6, false, std::nullopt, true, true, has_4mib},
        {TargetChip::Esp32, false, std::nullopt, true, true, has_4mib},  // the header at 0x1000
        {TargetChip::Esp32s2, false, std::nullopt, true, false, has_4mib},
        {TargetChip::Esp32s3, true, std::nullopt, false, true, has_4mib},
        {TargetChip::Esp32c2, false, std::nullopt, false, false, has_4mib},
        {TargetChip::Esp32c3, false, std::nullopt, true, true, has_4mib},
        {TargetChip::Esp32c5, true, std::nullopt, true, true, has_4mib},  // the header at 0x2000
        {TargetChip::Esp32h2, true, std::nullopt, false, true, has_4mib},
        {TargetChip::Esp32c61, true, std::nullopt, false, true,
         unread + "the flash controller of the Esp32c61 is not known), so 4 MiB is assumed"},
        {TargetChip::Esp32p4, true, std::nullopt, true, true,
         unread + "the flash controller of the Esp32p4 is not known), so 4 MiB is assumed"},
        {TargetChip::Esp32c6, false, 0xFFFFFF, true, true,
         unread + "flash id 0xffffff tells no size), so 4 MiB is assumed"},
    };
    const auto old_firmware = fwtest::sample_image(256 * 1024, 3);
    const auto old_data = fwtest::sample_image(64 * 1024, 4);
    for (const auto& c : cases) {
        const std::string name = fmt::format("{} {}{}, {}, erase {}", chip_name(c.chip), c.native ? "native" : "bridge",
                                             c.jedec ? fmt::format(" (flash id {:#x})", *c.jedec) : "",
                                             c.declares_16mib ? "16 MiB declared" : "no header", c.erase);
        RomConfig config = fwtest::quick_rom(c.chip);
        config.flash_size = 4u << 20;
        config.jedec_id = c.jedec;
        Bench b(config, c.native);
        b.rom->load_flash(0, old_firmware);
        b.rom->load_flash((4u << 20) - old_data.size(), old_data);
        const auto before = b.rom->flash();

        auto run = run_write(b, 0, c.declares_16mib ? declaring_16mib : headerless, c.erase, 115200);
        ASSERT_FALSE(run.result.ok()) << name;
        EXPECT_EQ(run.result.error().text(),
                  fmt::format("romflash error: the image (5242880 bytes at 0x0) does not fit in the flash: {}, and {}",
                              c.chip_says, c.declares_16mib ? says_16mib : no_size))
            << name;
        EXPECT_TRUE(b.rom->erased().empty()) << name;
        for (const std::uint8_t request : {cmd::FlashBegin, cmd::DeflBegin, cmd::FlashData, cmd::DeflData})
            EXPECT_EQ(b.rom->count(request), 0) << name << ": request " << int(request);
        EXPECT_TRUE(b.rom->flash() == before) << name;
        EXPECT_TRUE(run.progress.empty()) << name;
        EXPECT_TRUE(run.closed) << name;
        EXPECT_TRUE(booted_back(b, c.native)) << name << ": " << b.lines();
        EXPECT_FALSE(b.port->is_open()) << name;
    }
}

// Where the image ends, at its address, against the chip's flash and the size its header
// declares: up to the end of the smaller it is written; a sector beyond it, refused.
TEST(WriteBinTest, TheImageMustEndWithinTheChipsFlashAndTheSizeItsHeaderDeclares) {
    struct Case {
        const char* name;
        std::uint32_t flash_size;
        std::optional<std::uint32_t> jedec;
        std::uint32_t address;
        std::size_t bytes;
        std::optional<std::uint8_t> size_code;
        std::string refusal;  // empty: written
    };
    const Case cases[] = {
        {"ends where a 4 MiB chip's flash ends", 4u << 20, std::nullopt, (4u << 20) - 0x10000, 0x10000, std::nullopt, ""},
        {"runs a sector past a 4 MiB chip's flash", 4u << 20, std::nullopt, (4u << 20) - 0xF000, 0x10000, std::nullopt,
         "romflash error: the image (65536 bytes at 0x3f1000) does not fit in the flash: the chip has 4 MiB, and the "
         "image header declares no size"},
        {"starts beyond a 4 MiB chip's flash", 4u << 20, std::nullopt, 16u << 20, 3, std::nullopt,
         "romflash error: the image (3 bytes at 0x1000000) does not fit in the flash: the chip has 4 MiB, and the "
         "image header declares no size"},
        {"past 4 MiB on a 16 MiB chip", 16u << 20, std::nullopt, 5u << 20, 0x10000, std::nullopt, ""},
        {"a header that declares less than the chip has", 16u << 20, std::nullopt, 0, (1u << 20) + 0x1000, 0,
         "romflash error: the image (1052672 bytes at 0x0) does not fit in the flash: the chip has 16 MiB, and the "
         "image header declares 1 MiB"},
        {"a 256 KiB chip", 256u << 10, 0x1240EF, 0x38000, 0x10000, std::nullopt,
         "romflash error: the image (65536 bytes at 0x38000) does not fit in the flash: the chip has 256 KiB, and the "
         "image header declares no size"},
        {"an unread size is not taken from the header", 16u << 20, 0xFFFFFF, 0, (4u << 20) + 0x1000, 3,
         "romflash error: the image (4198400 bytes at 0x0) does not fit in the flash: the chip's flash size could not "
         "be read (flash id 0xffffff tells no size), so 4 MiB is assumed, and the image header declares 8 MiB"},
    };
    for (const auto& c : cases) {
        RomConfig config = fwtest::quick_rom();
        config.flash_size = c.flash_size;
        config.jedec_id = c.jedec;
        Bench b(config);
        const auto image = image_declaring(c.bytes, c.size_code);
        const auto before = b.rom->flash();
        auto run = run_write(b, c.address, image, false, 115200);
        if (c.refusal.empty()) {
            ASSERT_TRUE(run.result.ok()) << c.name << ": " << run.result.error().text();
            const auto flash = b.rom->flash();
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + c.address)) << c.name;
        } else {
            ASSERT_FALSE(run.result.ok()) << c.name;
            EXPECT_EQ(run.result.error().text(), c.refusal) << c.name;
            EXPECT_EQ(b.rom->count(cmd::DeflBegin), 0) << c.name;
            EXPECT_TRUE(b.rom->flash() == before) << c.name;
            EXPECT_TRUE(booted_back(b, false)) << c.name << ": " << b.lines();
        }
    }
}

TEST(WriteBinTest, SkipsARegionThatAlreadyHoldsTheImage) {
    Bench b;
    const auto image = fwtest::sample_image(3000);
    b.rom->load_flash(0x8000, image);
    auto run = run_write(b, 0x8000, image, false, 115200);
    ASSERT_TRUE(run.result.ok()) << run.result.error().text();
    EXPECT_EQ(b.rom->count(cmd::DeflData), 0);
    EXPECT_EQ(run.progress, (std::vector<float>{0.0f, 1.0f}));
}

TEST(ProgressReporterTest, TurnsLoaderProgressIntoFractions) {
    struct Case {
        const char* name;
        std::function<void(ProgressReporter&)> calls;
        std::vector<float> sent;
    };
    const Case cases[] = {
        {"a whole write",
         [](ProgressReporter& p) {
             p.started(0, 4);
             p.step(1);
             p.step(2);
             p.verifying();
             p.finished(false);
         },
         {0.0f, 0.25f, 0.5f, 1.0f}},
        {"steps before the start", [](ProgressReporter& p) { p.step(3); }, {}},
        {"a total of zero", [](ProgressReporter& p) { p.started(0, 0); p.step(5); }, {0.0f}},
        {"a step beyond the total", [](ProgressReporter& p) { p.started(0, 10); p.step(25); }, {0.0f, 1.0f}},
        {"skipped", [](ProgressReporter& p) { p.started(0, 10); p.finished(true); }, {0.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = runtime::Channel<float>::unbounded();
        {
            ProgressReporter reporter(std::move(tx));
            c.calls(reporter);
        }
        std::vector<float> got;
        while (auto r = rx.try_recv()) got.push_back(*r);
        EXPECT_EQ(got, c.sent) << c.name;
    }
    // A reader that is gone is no error.
    auto [tx, rx] = runtime::Channel<float>::unbounded();
    { auto gone = std::move(rx); }
    ProgressReporter reporter(std::move(tx));
    reporter.started(0, 1);
    reporter.finished(false);
}

TEST(FlashRateOutcomeTest, TextsAndSpeed) {
    EXPECT_EQ(FlashRateOutcome::fell_back(921600, "boom").summary(),
              "could not raise the link to 921600 (boom); flashed at 115200 instead, which is slower but works");
    EXPECT_EQ(FlashRateOutcome::moot(std::nullopt).note, std::nullopt);
    EXPECT_EQ((FlashRateOutcome{std::nullopt, std::nullopt, std::nullopt, 921600, true}).summary(),
              "flashed at 921600 baud");
    EXPECT_EQ(kib_per_second(1048576, 2000), 512u);
    EXPECT_EQ(kib_per_second(1048576, 0), 0u);
    EXPECT_EQ(kib_per_second(1023, 1000), 0u);
}

}  // namespace
