#pragma once
// Which serial ports may carry a board, what is known about one port, and how USB serial
// numbers are compared.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/port_list.hpp"

namespace tessaline::serial {

// Keeps the ASCII letters and digits of `serial`, in order, with the letters upper-cased:
// "f0:f5:bd:01:02:03" and "F0-F5-BD-01-02-03" both give "F0F5BD010203".
std::string normalize_serial(std::string_view serial);

}  // namespace tessaline::serial

namespace tessaline::supervisor {

struct PortInfo {
    std::string port;
    std::optional<std::string> usb_serial;  // USB ports that report one
    bool native_usb_jtag = false;           // a USB port with vendor id 0x303A

    bool operator==(const PortInfo&) const = default;
};

// The environment variable that names the one port to use, skipping enumeration.
inline constexpr const char* kSerialPortOverrideVar = "CSI_SERIAL_PORT";

// The candidate ports. A non-empty, valid UTF-8 CSI_SERIAL_PORT is returned alone and
// unchanged (spaces included). An empty one counts as unset: an empty port name could only
// fail to open. Otherwise: the USB ports whose name contains "usbserial", "usbmodem",
// "ttyUSB" or "ttyACM" or whose vendor id is 0x10C4, 0x1A86 or 0x303A, in byte order; failing
// that, the only USB port when there is exactly one. A failed enumeration gives none.
std::vector<std::string> detect_esp_ports();

// The same with the enumerator and the override value (null when unset) given.
std::vector<std::string> detect_esp_ports(const serial::PortEnumerator& enumerator, const char* override_value);

// The same candidates, each with what the one listing says about it (its USB serial number and
// native flag), so that a caller can tell which board a port carries without listing the ports
// again per port. The override port, which the listing did not name, is looked up in it.
std::vector<PortInfo> detect_esp_port_infos(const serial::PortEnumerator& enumerator, const char* override_value);

// What the system's list says about `port` (matched byte for byte); none when the port is not
// listed or the list cannot be read.
std::optional<PortInfo> probe_port(std::string_view port);
std::optional<PortInfo> probe_port(const serial::PortEnumerator& enumerator, std::string_view port);

}  // namespace tessaline::supervisor
