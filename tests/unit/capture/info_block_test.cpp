// The information block reader, the boot-fault detector, text frames and command-line redaction.
#include "capture/info_block.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tessaline::serial::DeviceInfo;
using tessaline::serial::detect_boot_fault;
using tessaline::serial::parse_info_block;

// The wording is compared character for character in MalformedBlocks, so a change to either error
// text in the reader has to be repeated here.
const std::string kNoBanner = "info magic prefix 'MORROWFIN/' not seen \u2014 firmware is not morrowfin";
const std::string kNoEnd = "END-INFO sentinel not seen in info block";

// Unwraps the reader's variant for tests that expect success. A non-void helper can't use ASSERT,
// so a rejected block records a failure and yields a default DeviceInfo, and the caller's checks
// carry on. The error text is streamed when the check fails, which is exactly when the variant
// holds the string, so std::get does not throw on a good reply.
DeviceInfo info_of(const std::string& reply) {
    auto parsed = parse_info_block(reply);
    EXPECT_TRUE(std::holds_alternative<DeviceInfo>(parsed)) << std::get<std::string>(parsed);
    return std::holds_alternative<DeviceInfo>(parsed) ? std::get<DeviceInfo>(parsed) : DeviceInfo{};
}

TEST(InfoBlock, ReadsAFullBlockAfterConsoleNoise) {
    // The noise includes control bytes and ends in a line feed, which puts the banner at the start
    // of its own line. The line after END-INFO shows that reading stops there.
    const auto info = info_of(
        "boot chatter\r\n\x01\x02garbage\nMORROWFIN/0.5.0\r\nname=sim-board\r\nmac=F0:F5:BD:01:02:03\r\n"
        "chip=esp32c6\r\nversion=0.5.0-rc1\r\nprotocol=4\r\nfeatures=csi, defmt ,,jtag-serial\r\nlog=text\r\n"
        "END-INFO\r\nafter=ignored\r\n");
    // This value comes from the banner, while version comes from its own key. The sample gives
    // them different texts, 0.5.0 and 0.5.0-rc1, so that mixing them up fails.
    EXPECT_EQ(info.firmware_version, "0.5.0");
    EXPECT_EQ(info.name, "sim-board");
    EXPECT_EQ(info.mac, "F0:F5:BD:01:02:03");
    EXPECT_EQ(info.chip, "esp32c6");
    EXPECT_EQ(info.version, "0.5.0-rc1");
    EXPECT_EQ(info.protocol, 4u);
    // The list is split at commas, the pieces are trimmed and empty ones are dropped: "csi, defmt
    // ,,jtag-serial" has four pieces and keeps three.
    EXPECT_EQ(info.features, (std::vector<std::string>{"csi", "defmt", "jtag-serial"}));
}

TEST(InfoBlock, KeyLineRules) {
    struct Case {
        const char* name;
        std::string keys;  // lines between the banner and END-INFO
        DeviceInfo expected;
    };
    // Builds the expected record from defaults plus the version in the banner that the loop
    // prepends. A case with an empty change therefore says that its key lines leave no trace in
    // the record.
    auto with = [](auto change) {
        DeviceInfo i;
        i.firmware_version = "1.2";
        change(i);
        return i;
    };
    // White space is trimmed from the ends of the whole line, not around the first =, which is why
    // "name= x" keeps its space. For protocol the last line decides even if it can't be read: 4
    // followed by x leaves the field unset, and so does 4294967296, one above the 32-bit maximum.
    // In the UTF-8 case, ff and fe give one U+FFFD apiece and the cut-off pair e2 82 gives one
    // more. That literal is split before the b, which would otherwise be read as another hex digit
    // of \xfe.
    const std::vector<Case> cases = {
        {"empty block", "", with([](DeviceInfo&) {})},
        {"space before = makes another key", "name =x\n", with([](DeviceInfo&) {})},
        {"space after = stays in the value", "name= x\n", with([](DeviceInfo& i) { i.name = " x"; })},
        {"value keeps further =", "name=a=b=c\n", with([](DeviceInfo& i) { i.name = "a=b=c"; })},
        {"keys are case-sensitive", "Name=x\nCHIP=y\n", with([](DeviceInfo&) {})},
        {"last occurrence wins", "chip=a\nchip=b\n", with([](DeviceInfo& i) { i.chip = "b"; })},
        {"lines without = and blank lines skipped", "junk\n\n   \nmac=m\n", with([](DeviceInfo& i) { i.mac = "m"; })},
        {"protocol with plus", "protocol=+7\n", with([](DeviceInfo& i) { i.protocol = 7; })},
        {"protocol at u32 max", "protocol=4294967295\n", with([](DeviceInfo& i) { i.protocol = 4294967295u; })},
        {"protocol overflow", "protocol=4294967296\n", with([](DeviceInfo&) {})},
        {"protocol negative", "protocol=-4\n", with([](DeviceInfo&) {})},
        {"protocol inner space", "protocol=4 2\n", with([](DeviceInfo&) {})},
        {"protocol leading space", "protocol= 4\n", with([](DeviceInfo&) {})},
        {"protocol letters", "protocol=four\n", with([](DeviceInfo&) {})},
        {"protocol empty", "protocol=\n", with([](DeviceInfo&) {})},
        {"later invalid protocol clears", "protocol=4\nprotocol=x\n", with([](DeviceInfo&) {})},
        {"features empty", "features=\n", with([](DeviceInfo&) {})},
        {"later features replace", "features=a,b\nfeatures=c\n",
         with([](DeviceInfo& i) { i.features = {"c"}; })},
        {"invalid UTF-8 becomes U+FFFD", "name=a\xff\xfe" "b\xe2\x82\n",
         with([](DeviceInfo& i) { i.name = "a\uFFFD\uFFFDb\uFFFD"; })},
        {"unicode white space trimmed", "\u00a0name=x\u2003\r\n", with([](DeviceInfo& i) { i.name = "x"; })},
        {"unknown keys ignored", "log=defmt\nbaud=921600\n", with([](DeviceInfo&) {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key lines bring their own line feeds, so an empty string puts END-INFO straight
        // after the banner. The banner ends in CR LF and most key lines in a bare LF, so one block
        // mixes both endings.
        EXPECT_EQ(info_of("MORROWFIN/1.2\r\n" + c.keys + "END-INFO\n"), c.expected);
    }
}

TEST(InfoBlock, MalformedBlocks) {
    struct Case {
        const char* name;
        std::string reply;
        std::string error;  // empty: accepted
    };
    // The banner has to start a line, and END-INFO counts only as a whole line after it. The
    // binary case passes its length because a plain literal would stop at the zero byte: 3 bytes,
    // 12 for the banner line and 9 for the end line make 24. The last case shows that the end line
    // needs no line feed and that nothing after the slash is still a valid banner.
    const std::vector<Case> cases = {
        {"no banner", "name=x\nEND-INFO\n", kNoBanner},
        {"nothing at all", "", kNoBanner},
        {"END-INFO before the banner", "END-INFO\nMORROWFIN/1\n", kNoEnd},
        {"no end line", "MORROWFIN/1\nname=x\n", kNoEnd},
        {"END-INFO only inside a longer line", "MORROWFIN/1\nxEND-INFO\n", kNoEnd},
        {"banner glued to a binary frame tail", std::string("\x05\x01\x00MORROWFIN/1\nEND-INFO\n", 24), kNoBanner},
        {"banner in lower case", "morrowfin/1\nEND-INFO\n", kNoBanner},
        {"empty version, no line feed at the end", "MORROWFIN/\nEND-INFO", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_info_block(c.reply);
        // The ASSERT in either branch comes before std::get, which would throw if the variant held
        // the other type.
        if (c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<DeviceInfo>(parsed));
            EXPECT_EQ(std::get<DeviceInfo>(parsed).firmware_version, "");
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
            EXPECT_EQ(std::get<std::string>(parsed), c.error);
        }
    }
}

TEST(BootFault, DetectsTheKnownFaultsInOrder) {
    const std::string loop = "USB-JTAG reset loop (rst:0x15 USB_UART_HPSYS)";
    const std::string halted = "chip halted after a USB-JTAG-triggered reset";
    const std::string download = "chip is stuck in ROM download mode";
    const std::string boot_loop = "boot loop: ROM banner repeating";
    struct Case {
        const char* name;
        std::string output;
        // A prefix is enough to tell the faults apart, since the messages go on with advice after
        // it.
        std::string starts;  // empty: no fault
    };
    // Both reset names add to one count, and two of them in any mix mean the loop. A single reset
    // means a halted chip unless the banner word shows that the firmware started; then the later
    // checks still run, so the same output with "waiting for download" reports download mode. ROM
    // banners need three occurrences, as two can come from an ordinary restart. Two reset names
    // with nothing between them still count as two.
    const std::vector<Case> cases = {
        {"two HPSYS resets", "rst:0x15 (USB_UART_HPSYS)\nrst:0x15 (USB_UART_HPSYS)\n", loop},
        {"one of each reset name", "USB_UART_HPSYS USB_UART_CHIP_RESET", loop},
        {"one reset, no banner word", "rst:0x15 (USB_UART_CHIP_RESET),boot:0x8\n", halted},
        {"one reset with the banner word", "USB_UART_HPSYS\nMORROWFIN/1\n", ""},
        {"one reset, banner word, download", "USB_UART_HPSYS MORROWFIN waiting for download", download},
        {"download mode", "ESP-ROM:esp32c6\nwaiting for download\n", download},
        {"three ROM banners", "ESP-ROM:a\nESP-ROM:b\nESP-ROM:c\n", boot_loop},
        {"two ROM banners", "ESP-ROM:a\nESP-ROM:b\n", ""},
        {"overlapping counts do not count twice", "USB_UART_HPSYSUSB_UART_HPSYS", loop},
        {"quiet console", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fault = detect_boot_fault(std::string_view(c.output));
        if (c.starts.empty()) {
            // The message is built only when the check fails, that is when fault holds a value, so
            // the dereference is valid.
            EXPECT_FALSE(fault) << *fault;
        } else {
            ASSERT_TRUE(fault);
            EXPECT_TRUE(fault->starts_with(c.starts)) << *fault;
        }
    }
    EXPECT_EQ(*detect_boot_fault(std::string_view("waiting for download")),
              "chip is stuck in ROM download mode (waiting for download) \u2014 reflash it or reset out of download "
              "mode");
}

TEST(TextFrame, LengthAndByteRules) {
    auto frame = [](std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); };
    // The accepted length runs from 1 to 256 bytes, and an empty frame is not text.
    EXPECT_TRUE(tessaline::serial::is_text_frame(frame(256, 'a')));
    EXPECT_FALSE(tessaline::serial::is_text_frame(frame(257, 'a')));
    EXPECT_FALSE(tessaline::serial::is_text_frame(frame(0, 'a')));
    EXPECT_TRUE(tessaline::serial::is_text_frame(std::vector<std::uint8_t>{'a', '\t', '\r', '\n', '~', ' '}));
    // One bad byte among ten is enough to reject the frame. 0x7F is the first value past '~', the
    // last printable character. The cast to int prints the value as a number instead of a raw
    // character.
    for (std::uint8_t bad : {0x7F, 0x1B, 0x80, 0xFF, 0x01}) {
        auto f = frame(10, 'a');
        f[5] = bad;
        EXPECT_FALSE(tessaline::serial::is_text_frame(f)) << int(bad);
    }
}

TEST(CommandLog, PasswordValuesAreRedacted) {
    struct Case {
        const char* line;
        const char* logged;
    };
    // Words are split as the console does it, with quotes opening and closing anywhere in a word.
    // In the x' case the quoted part swallows "--sta-password=", so real3 is a plain word and
    // stays. With name=value the option name is written back without its quotes, while a value in
    // the next word leaves the option word as typed. A password option at the end of the line has
    // no value to replace.
    const Case cases[] = {
        {"set-wifi --mode=station --sta-ssid='home' --sta-password='s3cr=t x' --channel=6",
         "set-wifi --mode=station --sta-ssid='home' --sta-password=<redacted> --channel=6"},
        {"set-wifi --ap-password=\"it's\"", "set-wifi --ap-password=<redacted>"},
        {"set-wifi --ap-password=bare --x=1", "set-wifi --ap-password=<redacted> --x=1"},
        {"start", "start"},
        {"set-csi --a=b=c", "set-csi --a=b=c"},
        // Any letter case, and the value as the next word.
        {"set-wifi --STA-PASSWORD=x --channel=6", "set-wifi --STA-PASSWORD=<redacted> --channel=6"},
        {"set-wifi --sta-password secret --channel=6", "set-wifi --sta-password <redacted> --channel=6"},
        {"set-wifi --Ap-Password 'two words' --x=1", "set-wifi --Ap-Password <redacted> --x=1"},
        {"set-wifi --mesh-password", "set-wifi --mesh-password"},
        // A quoted value that looks like an option is one word: it neither hides what follows
        // nor shifts the real option out of sight.
        {"set-wifi --sta-ssid='a --sta-password=' --sta-password=real1",
         "set-wifi --sta-ssid='a --sta-password=' --sta-password=<redacted>"},
        {"set-wifi --sta-ssid=\"it's --sta-password \" --sta-password 'real 2'",
         "set-wifi --sta-ssid=\"it's --sta-password \" --sta-password <redacted>"},
        {"set-wifi --sta-ssid=x' --sta-password=' real3", "set-wifi --sta-ssid=x' --sta-password=' real3"},
        // The console reads quotes inside a word too, so a quoted option name still counts.
        {"set-wifi --sta-'pass'word=\"real 4\"", "set-wifi --sta-password=<redacted>"},
        {"set-wifi '--ap-password' real5", "set-wifi '--ap-password' <redacted>"},
        // Blanks between words are kept as they were.
        {"set-wifi  --sta-password=real6\t--channel=6", "set-wifi  --sta-password=<redacted>\t--channel=6"},
    };
    for (const auto& c : cases) EXPECT_EQ(tessaline::serial::redact_command_line(c.line), c.logged) << c.line;
}

}  // namespace
