// The port list that tests supply through OSTREL_TEST_PORTS.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "capture/port_detect.hpp"
#include "capture/test_ports_file.hpp"
#include "support/fresh_name.hpp"
#include "support/log_capture.hpp"

namespace {

using tessaline::serial::parse_test_ports;
using tessaline::serial::PortEntry;
using tessaline::serial::PortKind;

// The USB identity fields survive for entries of type usb alone: the pci entry supplies vid 1 and
// a serial, yet the expected port holds 0, 0 and nullopt. A JSON null serial and absent
// manufacturer and product keys also become nullopt, and the unfamiliar key `extra` does not make
// the parse fail.
TEST(TestPortsFile, ParsesEntriesOfEveryKind) {
    auto ports = parse_test_ports(R"({"ports":[
        {"name":"/dev/pts/4","type":"usb","vid":12346,"pid":4097,"serial":"F0:F5:BD:01:02:03",
         "manufacturer":"Espressif","product":"USB JTAG/serial debug unit"},
        {"name":"/dev/pts/5","type":"usb","vid":4292,"pid":60000,"serial":null},
        {"name":"/dev/ttyS4","type":"pci","vid":1,"serial":"ignored"},
        {"name":"/dev/rfcomm0","type":"bluetooth"},
        {"name":"/dev/ttyX","type":"unknown","extra":[1,2]}]})");
    ASSERT_TRUE(ports.ok()) << ports.error().message();
    // The JSON gives ids in decimal: 12346 is 0x303A, 4097 is 0x1001 and 4292 is 0x10C4. Entry
    // order matters, because the vectors are compared element by element.
    const std::vector<PortEntry> expected = {
        {"/dev/pts/4", PortKind::Usb, 0x303A, 0x1001, "F0:F5:BD:01:02:03", "Espressif", "USB JTAG/serial debug unit"},
        {"/dev/pts/5", PortKind::Usb, 0x10C4, 60000, std::nullopt, std::nullopt, std::nullopt},
        {"/dev/ttyS4", PortKind::Pci, 0, 0, std::nullopt, std::nullopt, std::nullopt},
        {"/dev/rfcomm0", PortKind::Bluetooth, 0, 0, std::nullopt, std::nullopt, std::nullopt},
        {"/dev/ttyX", PortKind::Unknown, 0, 0, std::nullopt, std::nullopt, std::nullopt},
    };
    EXPECT_EQ(*ports, expected);
}

TEST(TestPortsFile, ErrorsAndMalformedFiles) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"error":"enumeration exploded"})", "enumeration exploded"},
        {R"({"ports":[{"name":"a","type":"serial"}]})", "unknown variant `serial`"},
        {R"({"ports":[{"type":"usb"}]})", "missing field `name`"},
        {R"({"ports":[{"name":"a","type":"usb","vid":70000}]})", "invalid value"},
        {R"({})", "missing field `ports`"},
        {R"({"ports":[]} x)", "trailing characters"},
        {"", "end of input"},
    };
    // The needle is a fragment of the message, so the wording around it may change without
    // breaking a case. An `error` key makes the parse fail with that key's own text.
    for (const auto& [text, needle] : cases) {
        SCOPED_TRACE(text);
        auto r = parse_test_ports(text);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find(needle), std::string::npos) << r.error().message();
    }
}

TEST(TestPortsFile, SystemEnumerationReadsTheFileAfreshAndWarnsOnce) {
    testsupport::LogCapture log;
    // A file of its own: the warning comes once per file for the life of the process.
    const auto file = std::filesystem::temp_directory_path() /
                      (testsupport::fresh_name("ostrel-ports-" + std::to_string(::getpid())) + ".json");
    // The temporary stream is destroyed at the semicolon, which flushes and closes the file before
    // the next detection call opens it. Truncation drops the previous list even when the new text
    // is shorter.
    auto write = [&](std::string_view text) { std::ofstream(file, std::ios::trunc) << text; };
    ::setenv(tessaline::serial::kTestPortsVar, file.c_str(), 1);
    ::unsetenv("CSI_SERIAL_PORT");

    write(R"({"ports":[{"name":"/dev/pts/9","type":"usb","vid":12346,"pid":4097,"serial":"AA:BB:CC:DD:EE:FF"}]})");
    EXPECT_EQ(tessaline::supervisor::detect_esp_ports(), std::vector<std::string>{"/dev/pts/9"});
    auto info = tessaline::supervisor::probe_port("/dev/pts/9");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->native_usb_jtag);

    // The board re-enumerated under another name.
    write(R"({"ports":[{"name":"/dev/pts/12","type":"usb","vid":12346,"pid":4097,"serial":"AA:BB:CC:DD:EE:FF"}]})");
    EXPECT_EQ(tessaline::supervisor::detect_esp_ports(), std::vector<std::string>{"/dev/pts/12"});
    write(R"({"error":"boom"})");
    // An enumeration error yields no ports, not an exception or the earlier /dev/pts/12.
    EXPECT_TRUE(tessaline::supervisor::detect_esp_ports().empty());

    // Several lookups read the file above, yet the notice about it appears once. The enumeration
    // failure is also logged once, since a single call met the error text.
    EXPECT_EQ(log.matching("OSTREL_TEST_PORTS file").size(), 1u);
    EXPECT_EQ(log.matching("Failed to enumerate serial ports").size(), 1u);
    ::unsetenv(tessaline::serial::kTestPortsVar);
    std::filesystem::remove(file);
}

}  // namespace
