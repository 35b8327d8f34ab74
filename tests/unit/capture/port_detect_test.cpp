// Port detection rules and probing through an injected port list.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/port_detect.hpp"
#include "support/log_capture.hpp"

namespace {

using tessaline::serial::PortEntry;
using tessaline::serial::PortKind;
using tessaline::supervisor::PortInfo;

// Stands in for the system's port list with a fixed answer, either a list or an error, so the
// rules can be tested without hardware. Repeated calls return the same result, and the counter
// shows whether the list was asked for at all.
class ListedPorts final : public tessaline::serial::PortEnumerator {
public:
    explicit ListedPorts(std::vector<PortEntry> ports) : result_(std::move(ports)) {}
    explicit ListedPorts(util::Error error) : result_(std::move(error)) {}
    util::Result<std::vector<PortEntry>> list_ports() const override {
        ++calls;
        return result_;
    }
    // Mutable because list_ports is const and is also called on the const entries of a case table.
    mutable int calls = 0;

private:
    util::Result<std::vector<PortEntry>> result_;
};

// The product id is the same for all ports made here, so the differences between cases come from
// the name, the vendor id and the serial.
PortEntry usb(std::string name, std::uint16_t vid, std::optional<std::string> serial = std::nullopt) {
    return PortEntry{std::move(name), PortKind::Usb, vid, 0x0001, std::move(serial), std::nullopt, std::nullopt};
}
PortEntry other(std::string name, PortKind kind) { return PortEntry{std::move(name), kind, 0, 0, {}, {}, {}}; }

TEST(DetectEspPorts, CandidateRules) {
    struct Case {
        const char* what;
        std::vector<PortEntry> ports;
        std::vector<std::string> expected;
    };
    // A USB port qualifies by its name or by its vendor id. 0x0403, 0x1234 and 0x4321 are not
    // among the accepted ids, so ports with them depend on their names or on the fallback. The
    // fallback counts USB ports alone: /dev/ttyS0 beside one USB port does not prevent it, but a
    // second USB port does. Results are sorted by bytes, which puts COM12 before COM4 because '1'
    // is less than '4'.
    const std::vector<Case> cases = {
        {"name patterns match anywhere, case-sensitively",
         {usb("/dev/ttyUSB0", 0x1234), usb("/dev/ttyACM1", 0x1234), usb("/dev/cu.usbserial-10", 0x1234),
          usb("/dev/cu.usbmodem3", 0x1234), usb("/dev/ttyusb9", 0x1234), usb("/dev/other", 0x4321)},
         {"/dev/cu.usbmodem3", "/dev/cu.usbserial-10", "/dev/ttyACM1", "/dev/ttyUSB0"}},
        {"vendor ids alone select a port whatever its name",
         {usb("COM5", 0x1A86), usb("COM7", 0x10C4), usb("COM9", 0x303A), usb("COM11", 0x0403)},
         {"COM5", "COM7", "COM9"}},
        {"byte order: COM12 before COM4", {usb("COM4", 0x303A), usb("COM12", 0x303A)}, {"COM12", "COM4"}},
        {"non-USB ports are never candidates",
         {other("/dev/ttyUSB7", PortKind::Pci), other("/dev/ttyACM7", PortKind::Bluetooth),
          other("/dev/ttyUSB8", PortKind::Unknown)},
         {}},
        {"no candidate and exactly one USB port: that port",
         {usb("/dev/ttyXYZ", 0x0403), other("/dev/ttyS0", PortKind::Unknown)},
         {"/dev/ttyXYZ"}},
        {"no candidate and two USB ports: none", {usb("/dev/a", 0x0403), usb("/dev/b", 0x0403)}, {}},
        {"no ports at all", {}, {}},
        {"duplicates are kept", {usb("/dev/ttyACM0", 0), usb("/dev/ttyACM0", 0)}, {"/dev/ttyACM0", "/dev/ttyACM0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListedPorts ports(c.ports);
        EXPECT_EQ(tessaline::supervisor::detect_esp_ports(ports, nullptr), c.expected);
    }
}

TEST(DetectEspPorts, OnlyUsbPortFallbackWarnsAndOtherEmptyResultsAreSilent) {
    // The capture has to exist before the calls whose output it collects.
    testsupport::LogCapture log;
    ListedPorts one({usb("/dev/ttyXYZ", 0x0403)});
    ListedPorts two({usb("/dev/a", 0x0403), usb("/dev/b", 0x0403)});
    (void)tessaline::supervisor::detect_esp_ports(two, nullptr);
    // The two-port case runs first, while the log is still empty; after the fallback warning this
    // check could no longer hold.
    EXPECT_TRUE(log.lines().empty());
    (void)tessaline::supervisor::detect_esp_ports(one, nullptr);
    auto warned = log.matching("No known ESP port found");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("/dev/ttyXYZ"), std::string::npos);
    EXPECT_NE(warned[0].find("WARN"), std::string::npos);
}

TEST(DetectEspPorts, OverrideIsReturnedVerbatimWithoutEnumerating) {
    ListedPorts ports({usb("/dev/ttyACM0", 0x303A)});
    // The override comes back with its spaces, and the path is not checked for existence. The call
    // count of 0 below shows that the list was not consulted.
    EXPECT_EQ(tessaline::supervisor::detect_esp_ports(ports, "  /dev/pts/7 "), std::vector<std::string>{"  /dev/pts/7 "});
    EXPECT_EQ(tessaline::supervisor::detect_esp_ports(ports, "/dev/does-not-exist"),
              std::vector<std::string>{"/dev/does-not-exist"});
    EXPECT_EQ(ports.calls, 0);
}

TEST(DetectEspPorts, EmptyOrInvalidOverrideCountsAsUnset) {
    ListedPorts ports({usb("/dev/ttyACM0", 0x303A)});
    EXPECT_EQ(tessaline::supervisor::detect_esp_ports(ports, ""), std::vector<std::string>{"/dev/ttyACM0"});
    // The bytes ff and fe do not occur in valid UTF-8. Such an override is ignored and the ports
    // are listed, hence two calls after two lookups.
    EXPECT_EQ(tessaline::supervisor::detect_esp_ports(ports, "/dev/\xff\xfe"), std::vector<std::string>{"/dev/ttyACM0"});
    EXPECT_EQ(ports.calls, 2);
}

TEST(DetectEspPorts, LogTextsCarryTheirValues) {
    using bravolt::Level;
    struct Case {
        const char* what;
        ListedPorts ports;
        const char* override_value;
        std::vector<std::string> expected;
        Level level;
        std::string message;
    };
    // The override message has two spaces after the colon because the value's own leading space is
    // kept. A failed enumeration is logged as a warning and gives an empty list, so from the
    // return value alone a caller can't tell it from having no ports.
    const Case cases[] = {
        {"an override", ListedPorts({}), " /dev/ttyFAKE ", {" /dev/ttyFAKE "}, Level::Debug,
         "Using CSI_SERIAL_PORT override:  /dev/ttyFAKE "},
        {"a failed enumeration gives nothing", ListedPorts(util::Error("could not read /sys/class/tty")), nullptr, {},
         Level::Warn, "Failed to enumerate serial ports: could not read /sys/class/tty"},
        {"the only USB port", ListedPorts({usb("/dev/ttyXYZ", 0x0403)}), nullptr, {"/dev/ttyXYZ"}, Level::Warn,
         "No known ESP port found \u2014 using the only USB port: /dev/ttyXYZ"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the count of 1 from including messages of earlier
        // cases.
        testsupport::LogCapture log;
        EXPECT_EQ(tessaline::supervisor::detect_esp_ports(c.ports, c.override_value), c.expected) << c.what;
        EXPECT_EQ(log.count_event(c.level, "tessaline::supervisor", c.message), 1u)
            << c.what << ": " << testing::PrintToString(log.lines());
    }
}

TEST(ProbePort, WhatTheListSaysAboutOnePort) {
    // The list mixes USB and other kinds because probing, unlike detection, also answers for ports
    // that are no candidates. The flag in the expected PortInfo is true for vendor id 0x303A and
    // false for 0x10C4, although detection accepts both.
    ListedPorts ports({usb("/dev/ttyUSB0", 0x10C4, "0001"), usb("/dev/ttyACM0", 0x303A, "F4:12:FA:00:11:22"),
                       usb("/dev/ttyACM1", 0x303A), other("/dev/ttyS4", PortKind::Pci),
                       other("/dev/rfcomm0", PortKind::Bluetooth)});
    struct Case {
        const char* name;
        std::optional<PortInfo> expected;
    };
    const std::vector<Case> cases = {
        {"/dev/ttyUSB0", PortInfo{"/dev/ttyUSB0", "0001", false}},
        {"/dev/ttyACM0", PortInfo{"/dev/ttyACM0", "F4:12:FA:00:11:22", true}},
        {"/dev/ttyACM1", PortInfo{"/dev/ttyACM1", std::nullopt, true}},
        {"/dev/ttyS4", PortInfo{"/dev/ttyS4", std::nullopt, false}},
        {"/dev/rfcomm0", PortInfo{"/dev/rfcomm0", std::nullopt, false}},
        {"/dev/ttyacm0", std::nullopt},  // letter case matters
        {"/dev/ttyACM9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tessaline::supervisor::probe_port(ports, c.name), c.expected);
    }
    ListedPorts broken(util::Error("no list"));
    // A failed enumeration gives the same empty answer as a name that is not in the list.
    EXPECT_EQ(tessaline::supervisor::probe_port(broken, "/dev/ttyUSB0"), std::nullopt);
}

TEST(NormalizeSerial, KeepsAsciiLettersAndDigitsUpperCased) {
    // Separators and case are removed so that different spellings of one serial compare equal: the
    // first three inputs all become F0F5BD010203. Letters are not limited to hex digits, and
    // leading zeros stay. Input with no ASCII letter or digit becomes an empty string, so two such
    // serials would also compare equal.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"f0:f5:bd:01:02:03", "F0F5BD010203"},
        {"F0-F5-BD-01-02-03", "F0F5BD010203"},
        {"f0f5bd010203", "F0F5BD010203"},
        {" 00 01 ", "0001"},
        {"caf\xc3\xa9-\xc3\x9f", "CAF"},  // non-ASCII letters are dropped
        {"", ""},
        {":-. ,", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tessaline::serial::normalize_serial(in), out) << in;
}

}  // namespace
