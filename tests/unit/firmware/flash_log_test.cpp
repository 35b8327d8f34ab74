// The flashing events as they are written: the values in the message where the event has
// placeholders, named fields where it has fields.

#include <regex>

#include <gtest/gtest.h>

#include "firmware/flash.hpp"
#include "support/file_io.hpp"
#include "support/log_capture.hpp"
#include "unit/firmware/flash_support.hpp"
#include "unit/firmware/temp_dir.hpp"

namespace {

using namespace fernwick::flash;
using fwtest::Bench;

// `text` with the characters that mean something to a regular expression escaped.
std::string literal(std::string_view text) {
    // Built once, on the first call, and shared by later ones. The class covers the ECMAScript
    // metacharacters, including the braces and brackets that JSON lines and log messages contain.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // In the replacement text `$&` stands for the matched character and the backslash is plain, so
    // "(0x01)" becomes "\(0x01\)".
    return std::regex_replace(std::string(text), special, R"(\$&)");
}

// The rest of a JSON log line after its timestamp, for an event that carries only its message.
std::string message_only(std::string_view level, std::string_view message) {
    // Only `level` goes in unescaped, so it must be a plain word such as INFO. The pattern runs to
    // the closing brace, so an event that gains a field no longer matches.
    return literal(R"("level":")") + std::string(level) + literal(R"(","message":")") + literal(message) +
           literal(R"(","target":"fernwick::flash"})");
}

TEST(FlashLogTest, EventsAreWrittenAsTheyRead) {
    fwtest::TempDir dir;
    // The name joins the last part of the release's "acme/morrowfin" to the chip key "esp32s3".
    // The job looks the image up under it, and the expected messages repeat the whole path.
    const std::string local = (dir.path() / "morrowfin-esp32s3.bin").string();
    {
        const auto image = fwtest::sample_image(3000);
        // The size is passed explicitly because the image is binary: a zero byte would otherwise
        // end the text early.
        testsupport::write_file(local, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    }
    // Makes the action for a case that writes the sample image at address 0. The inner lambda
    // copies `baud` and `erase`, as it runs long after this call has returned. With no baud given,
    // the write aims for 921600.
    const auto write_at = [](std::optional<std::uint32_t> baud, bool erase = false) {
        return [=](Bench& b) { (void)fwtest::run_write(b, 0, fwtest::sample_image(3000), erase, baud); };
    };
    const std::string dash = " \u2014 ";
    struct Case {
        const char* name;
        romsim::RomConfig rom;
        // Lists the port with the USB ids of a native board instead of a bridge, which changes the
        // resets used: "usb_reset" and "no_reset" in the plan.
        bool native;
        std::function<void(Bench&)> act;
        std::string line;  // a regular expression for the line after its timestamp
    };
    romsim::RomConfig refusing = fwtest::quick_rom();
    // The loader turns down CHANGE_BAUDRATE, so the write warns and carries on at 115200.
    refusing.rate_change = romsim::RateChange::Reject;
    // The first two cases run the same job, and each looks for a different line from it.
    const Case cases[] = {
        {"local image", fwtest::quick_rom(TargetChip::Esp32s3), false,
         [&](Bench& b) {
             (void)fwtest::run_job(b, fernwick::FirmwareRelease{"acme/morrowfin", std::nullopt, dir.path(), std::nullopt},
                                   dir.path(), fwtest::Job{std::nullopt, false, false, 115200});
         },
         message_only("INFO", "Using vendored firmware " + local + " for esp32s3")},
        {"flashed", fwtest::quick_rom(TargetChip::Esp32s3), false,
         [&](Bench& b) {
             (void)fwtest::run_job(b, fernwick::FirmwareRelease{"acme/morrowfin", std::nullopt, dir.path(), std::nullopt},
                                   dir.path(), fwtest::Job{std::nullopt, false, false, 115200});
         },
         message_only("INFO", "Flashed /dev/ttyUSB0 from " + local + " (flashed at 115200 baud)")},
        {"hard reset failed", fwtest::quick_rom(), false,
         [](Bench& b) {
             // Set before detection, so both resets fail. The simulated loader answers all the
             // same, which lets the run get as far as the hard reset whose warning is expected.
             b.port->fail_lines("Inappropriate ioctl for device");
             (void)detect_chip(Bench::kPort, b.access);
         },
         message_only("WARN", "post-operation reset failed on /dev/ttyUSB0: hard reset: Inappropriate ioctl for device" +
                                  dash + "press the board's reset button if it doesn't come back on its own")},
        {"boot reopen failed", fwtest::quick_rom(), true,
         [](Bench& b) {
             b.port->fail_opens("Device or resource busy");
             // Returns nothing, so the log line is the only sign that the reopen failed.
             usb_jtag_boot_app(Bench::kPort, b.access);
         },
         message_only("WARN", "post-flash reset: reopen /dev/ttyUSB0 failed: Device or resource busy" + dash +
                                  "press the board's reset button")},
        {"boot sequence sent", fwtest::quick_rom(), true, [](Bench& b) { usb_jtag_boot_app(Bench::kPort, b.access); },
         message_only("INFO", "USB-JTAG reset sequence sent on /dev/ttyUSB0" + dash + "application booting")},
        {"watchdog reset", fwtest::quick_rom(TargetChip::Esp32c6), false,
         [](Bench& b) { (void)watchdog_reset(Bench::kPort, b.access); },
         message_only("INFO", "watchdog reset issued on /dev/ttyUSB0" + dash +
                                  "full-system reset (boot straps re-sampled)")},
        {"rate raised", fwtest::quick_rom(), false, write_at(460800),
         message_only("DEBUG", "/dev/ttyUSB0: raised flash rate to 460800")},
        {"rate refused", refusing, false, write_at(std::nullopt),
         message_only("WARN",
                      "/dev/ttyUSB0: CHANGE_BAUDRATE failed: failed to act on received message (status 0x01)")},
        {"reset plan", fwtest::quick_rom(), true, [](Bench& b) { (void)detect_chip(Bench::kPort, b.access); },
         literal(R"("level":"DEBUG","message":"flasher reset plan","port":"/dev/ttyUSB0","native_usb":true,)"
                 R"("after":"no_reset","before":"usb_reset","target":"fernwick::flash"})")},
        {"rate resolved", fwtest::quick_rom(), false, write_at(std::nullopt),
         literal(R"("level":"INFO","message":"flash rate resolved","port":"/dev/ttyUSB0",)"
                 R"("rate":"flashed at 921600 baud","target":"fernwick::flash"})")},
        {"erased", fwtest::quick_rom(), false, write_at(115200, true),
         literal(R"("level":"INFO","message":"chip erased before flashing","port":"/dev/ttyUSB0","erase_ms":)") +
             R"(\d+)" + literal(R"(,"target":"fernwick::flash"})")},
        {"timing", fwtest::quick_rom(), false, write_at(115200),
         literal(R"("level":"INFO","message":"flash timing","port":"/dev/ttyUSB0","bytes":3000,"connect_ms":)") +
             R"(\d+,"erase_ms":0,"write_ms":\d+,"boot_ms":\d+,"kib_per_s":\d+)" +
             literal(R"(,"target":"fernwick::flash"})")},
    };
    for (const auto& c : cases) {
        // The debug level is needed for the reset plan and the raised rate. A new capture for each
        // case, opened before the action, keeps earlier cases' lines out of the count.
        testsupport::LogCapture log("fernwick::flash=debug");
        Bench b(c.rom, c.native);
        c.act(b);
        // The timestamp may be any non-empty text without a quote; `c.line` picks up right after
        // its comma.
        const std::regex line(R"(\{"timestamp":"[^"]+",)" + c.line);
        int found = 0;
        // regex_match must cover the whole line, so extra, missing or reordered fields count as no
        // match.
        for (const auto& l : log.lines()) found += std::regex_match(l, line) ? 1 : 0;
        // Other lines may be present, but the expected one must appear exactly once: 0 means it is
        // missing or reworded, 2 that it was logged twice.
        EXPECT_EQ(found, 1) << c.name << ": no line matches\n" << c.line << "\namong:\n"
                            << [&] {
                                   std::string all;
                                   for (const auto& l : log.lines()) all += l + "\n";
                                   return all;
                               }();
    }
}

}  // namespace
