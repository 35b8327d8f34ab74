/*
 * Checks how a board's info block, its feature names and a USB serial string become typed values.
 * The block tests hand literal text to parse_info_block and compare the whole ProbedInfo, so a
 * field that should have stayed unset fails a case as surely as a wrong value. The feature and
 * serial tests call their functions directly. No test leaves state for another.
 */
#include "pool/probed_info.hpp"

#include <gtest/gtest.h>

namespace {

using ostrel::LogEncoding;
using ostrel::LogTransport;
using ostrel::ProbedInfo;
using ostrel::device::parse_info_block;

TEST(ParseInfoBlock, ReadsTheKeysOfABlockWithCrLfLines) {
    auto info = parse_info_block(std::string_view(
        "info\r\nsome log line\r\nMORROWFIN/1.2.3\r\nchip=esp32c6\r\nmac=AA:BB:CC:DD:EE:FF\r\nprotocol=4\r\n"
        "name=ignored\r\nEND-INFO\r\n"));
    ASSERT_TRUE(info.has_value());
    // The block has no baud, log or transport line: two fields stay unset and the encoding falls
    // back to Text.
    EXPECT_EQ(*info, (ProbedInfo{"1.2.3", "esp32c6", "AA:BB:CC:DD:EE:FF", 4u, std::nullopt, LogEncoding::Text,
                                 std::nullopt}));
}

TEST(ParseInfoBlock, FieldRules) {
    struct Case {
        const char* block;
        ProbedInfo expected;
    };
    // A row states only what its block changes from a default ProbedInfo with firmware 1.
    const auto base = [](auto change) {
        ProbedInfo p;
        p.firmware = "1";
        change(p);
        return p;
    };
    // A space after the equals sign spoils protocol but not baud, and protocol takes a plus sign.
    // The last line for a key wins even when it cannot be read: protocol=4 then protocol=-4 ends
    // unset. 4294967295 is the largest 32-bit value, so one more is refused. chip keeps its space,
    // while log and transport are trimmed.
    const Case cases[] = {
        {"MORROWFIN/\nEND-INFO", base([](auto& p) { p.firmware = ""; })},
        {"MORROWFIN/1\nMORROWFIN/2\nEND-INFO", base([](auto& p) { p.firmware = "2"; })},
        {"MORROWFIN/1\nprotocol= 4\nbaud= 921600\nEND-INFO", base([](auto& p) { p.baud = 921600u; })},
        {"MORROWFIN/1\nprotocol=+4\nEND-INFO", base([](auto& p) { p.protocol = 4u; })},
        {"MORROWFIN/1\nprotocol=4\nprotocol=-4\nEND-INFO", base([](auto&) {})},
        {"MORROWFIN/1\nprotocol=\nEND-INFO", base([](auto&) {})},
        {"MORROWFIN/1\nprotocol=4294967295\nEND-INFO", base([](auto& p) { p.protocol = 4294967295u; })},
        {"MORROWFIN/1\nprotocol=4294967296\nEND-INFO", base([](auto&) {})},
        {"MORROWFIN/1\nchip= esp32\nEND-INFO", base([](auto& p) { p.chip = " esp32"; })},
        {"MORROWFIN/1\nchip=esp32\nchip=esp32s3\nEND-INFO", base([](auto& p) { p.chip = "esp32s3"; })},
        {"MORROWFIN/1\nmac=\nEND-INFO", base([](auto& p) { p.mac = ""; })},
        {"MORROWFIN/1\nlog=DEFMT\nEND-INFO", base([](auto&) {})},
        {"MORROWFIN/1\nlog= defmt \nEND-INFO", base([](auto& p) { p.log_encoding = LogEncoding::Deferred; })},
        {"MORROWFIN/1\ntransport= jtag \nEND-INFO", base([](auto& p) { p.transport = LogTransport::Jtag; })},
        {"MORROWFIN/1\ntransport=auto\nEND-INFO", base([](auto& p) { p.transport = LogTransport::Auto; })},
        {"MORROWFIN/1\ntransport=uart\ntransport=usb\nEND-INFO", base([](auto&) {})},
        {"MORROWFIN/1\nEND-INFO\nMORROWFIN/9\nchip=late", base([](auto&) {})},
    };
    for (const auto& c : cases) {
        auto got = parse_info_block(std::string_view(c.block));
        ASSERT_TRUE(got.has_value()) << c.block;
        EXPECT_EQ(*got, c.expected) << c.block;
    }
}

TEST(ParseInfoBlock, NoBannerBeforeEndInfoGivesNothing) {
    EXPECT_FALSE(parse_info_block(std::string_view("chip=esp32\nEND-INFO\nMORROWFIN/1\n")).has_value());
    EXPECT_FALSE(parse_info_block(std::string_view("")).has_value());
    // Malformed UTF-8 is read, not refused.
    const std::uint8_t bytes[] = {'M', 'O', 'R', 'R', 'O', 'W', 'F', 'I', 'N', '/', 0xFF, '\n'};
    auto info = parse_info_block(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(info.has_value());
    // The text has no END-INFO and still gives a result; 0xFF becomes U+FFFD, which is EF BF BD in
    // UTF-8.
    EXPECT_EQ(info->firmware, "\xEF\xBF\xBD");
}

TEST(FeatureRules, EncodingAndTransport) {
    EXPECT_EQ(ostrel::log_encoding_from_features({"csi", "defmt"}), LogEncoding::Deferred);
    // Names match whole, so defmt-log is not defmt, and jtag-serial wins over uart even when
    // listed after it.
    EXPECT_EQ(ostrel::log_encoding_from_features({"defmt-log"}), LogEncoding::Text);
    EXPECT_EQ(ostrel::log_transport_from_features({"uart", "jtag-serial"}), LogTransport::Jtag);
    EXPECT_EQ(ostrel::log_transport_from_features({"uart"}), LogTransport::Uart);
    EXPECT_EQ(ostrel::log_transport_from_features({"UART"}), std::nullopt);
}

TEST(UsbSerialMac, OnlySixColonSeparatedHexPairs) {
    using ostrel::config::usb_serial_mac;
    EXPECT_EQ(usb_serial_mac(std::string("aA:bB:01:02:03:ff")), "aA:bB:01:02:03:ff");
    for (const char* s : {"AA-BB-CC-DD-EE-FF", "AA:BB:CC:DD:EE", "AAA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FG",
                          "AABBCCDDEEFF", "AA:BB:CC:DD:EE:FF:"})
        EXPECT_EQ(usb_serial_mac(std::string(s)), std::nullopt) << s;
    EXPECT_EQ(usb_serial_mac(std::nullopt), std::nullopt);
}

}  // namespace
