#pragma once
// The system's serial ports: name, kind and, for USB ports, the USB identity. Enumeration sits
// behind PortEnumerator so detection, probing and re-enumeration can be tested with a list of
// their own. Every call enumerates afresh; nothing is cached.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tessaline::serial {

enum class PortKind { Usb, Pci, Bluetooth, Unknown };

// "usb", "pci", "bluetooth", "unknown".
std::string_view port_kind_name(PortKind kind);

struct PortEntry {
    std::string name;  // e.g. "/dev/ttyACM0"
    PortKind kind = PortKind::Unknown;
    // USB ports only; 0 and none for the other kinds.
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;

    bool operator==(const PortEntry&) const = default;
};

class PortEnumerator {
public:
    virtual ~PortEnumerator() = default;
    // The ports in enumeration order, or the reason the list could not be read.
    virtual util::Result<std::vector<PortEntry>> list_ports() const = 0;
};

// Linux: walks <sysfs_root>/class/tty. A tty with a `device` link is a port; its kind comes
// from the first ancestor of the device that belongs to the usb (a device with idVendor), pci
// or bluetooth subsystem. Ports are named <dev_dir>/<tty name>, in name order.
class SysfsPortEnumerator final : public PortEnumerator {
public:
    explicit SysfsPortEnumerator(std::filesystem::path sysfs_root = "/sys", std::filesystem::path dev_dir = "/dev");
    util::Result<std::vector<PortEntry>> list_ports() const override;

private:
    std::filesystem::path sysfs_root_;
    std::filesystem::path dev_dir_;
};

// The USB identity a Windows device instance id carries, e.g. USB\VID_303A&PID_1001\F4:12:FA:00:11:22
// or FTDIBUS\VID_0403+PID_6001+A50285BIA\0000. The serial number is the last part of a USB
// id unless Windows generated that part (it holds '&'); an interface of a composite device
// (&MI_nn) has none of its own. nullopt when the id names no vendor and product.
struct UsbInstanceId {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial;
    bool interface_of_composite = false;  // the serial number is the parent device's
    bool operator==(const UsbInstanceId&) const = default;
};
std::optional<UsbInstanceId> parse_usb_instance_id(std::string_view instance_id);

// The system's own port list: sysfs on Linux (port_list_posix.cpp), SetupAPI on Windows
// (port_list_windows.cpp: the Ports class and the COM port interface, named by PortName).
std::unique_ptr<PortEnumerator> native_port_enumerator();

// The enumerator the daemon uses: the system's own. In builds with testing aids (OSTREL_TESTING),
// when the environment variable OSTREL_TEST_PORTS names a file, every enumeration reads the
// port list from that file instead (see test_ports_file.hpp), and the first such call logs a
// WARN saying so.
std::shared_ptr<const PortEnumerator> system_port_enumerator();

}  // namespace tessaline::serial
