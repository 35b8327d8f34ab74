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

// The enumerator the daemon uses: the sysfs one. In builds with testing aids (OSTREL_TESTING),
// when the environment variable OSTREL_TEST_PORTS names a file, every enumeration reads the
// port list from that file instead (see test_ports_file.hpp), and the first such call logs a
// WARN saying so.
std::shared_ptr<const PortEnumerator> system_port_enumerator();

}  // namespace tessaline::serial
