// The sysfs port reader on a fixture tree laid out like the kernel's.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "capture/port_list.hpp"

namespace {

namespace fs = std::filesystem;
using tessaline::serial::PortEntry;
using tessaline::serial::PortKind;
using tessaline::serial::SysfsPortEnumerator;

// A throw-away sysfs tree: devices with attribute files and relative subsystem links, and the
// tty class whose entries link to them, as the kernel lays them out.
class SysfsTree {
public:
    SysfsTree() {
        root_ = fs::temp_directory_path() / ("ostrel-sysfs-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(root_);
        for (auto bus : {"usb", "usb-serial", "pci", "platform", "bluetooth"}) fs::create_directories(root_ / "bus" / bus);
        fs::create_directories(root_ / "class" / "tty");
    }
    ~SysfsTree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

    // A device directory under devices/, in `bus`, with attribute files.
    void device(const std::string& path, const std::string& bus,
                std::initializer_list<std::pair<const char*, const char*>> attributes = {}) {
        const fs::path dir = root_ / "devices" / path;
        fs::create_directories(dir);
        fs::create_directory_symlink(fs::relative(root_ / "bus" / bus, dir), dir / "subsystem");
        for (auto [name, value] : attributes) std::ofstream(dir / name) << value << '\n';
    }
    // class/tty/<name> as a link into the device tree, whose `device` points at `device_path`.
    void tty(const std::string& name, const std::string& device_path) {
        const fs::path node = root_ / "devices" / device_path / "tty" / name;
        fs::create_directories(node);
        fs::create_directory_symlink(fs::relative(root_ / "devices" / device_path, node), node / "device");
        fs::create_directory_symlink(fs::relative(node, root_ / "class" / "tty"), root_ / "class" / "tty" / name);
    }
    // A virtual terminal: no device behind it.
    void virtual_tty(const std::string& name) { fs::create_directories(root_ / "class" / "tty" / name); }

private:
    fs::path root_;
};

TEST(SysfsPortEnumerator, ReadsBridgeNativeAndPciPortsFromTheTree) {
    SysfsTree t;
    const std::string hub = "pci0000:00/0000:00:14.0/usb1";
    t.device("pci0000:00/0000:00:14.0", "pci");
    t.device(hub, "usb", {{"idVendor", "1d6b"}, {"idProduct", "0002"}});
    // A CP210x bridge: tty below the usb-serial port, below the interface, below the device.
    t.device(hub + "/1-1", "usb",
             {{"idVendor", "10c4"}, {"idProduct", "ea60"}, {"serial", "0001"}, {"manufacturer", "Silicon Labs"},
              {"product", "CP2102 USB to UART Bridge Controller"}});
    t.device(hub + "/1-1/1-1:1.0", "usb", {{"bInterfaceNumber", "00"}});
    t.device(hub + "/1-1/1-1:1.0/ttyUSB0", "usb-serial");
    t.tty("ttyUSB0", hub + "/1-1/1-1:1.0/ttyUSB0");
    // The chip's own USB-Serial-JTAG port: a CDC-ACM tty right below the interface; no
    // manufacturer file.
    t.device(hub + "/1-2", "usb",
             {{"idVendor", "303a"}, {"idProduct", "1001"}, {"serial", "F4:12:FA:00:11:22"},
              {"product", "USB JTAG/serial debug unit"}});
    t.device(hub + "/1-2/1-2:1.0", "usb");
    t.tty("ttyACM0", hub + "/1-2/1-2:1.0");
    // A PCI serial card and an on-board UART, and two virtual terminals.
    t.device("pci0000:00/0000:00:16.3", "pci", {{"vendor", "0x8086"}});
    t.tty("ttyS4", "pci0000:00/0000:00:16.3");
    t.device("platform/serial8250", "platform");
    t.tty("ttyS0", "platform/serial8250");
    t.virtual_tty("tty0");
    t.virtual_tty("ptmx");

    auto ports = SysfsPortEnumerator(t.root(), "/dev").list_ports();
    ASSERT_TRUE(ports.ok()) << ports.error().message();

    PortEntry bridge{"/dev/ttyUSB0", PortKind::Usb, 0x10C4, 0xEA60, "0001", "Silicon Labs",
                     "CP2102 USB to UART Bridge Controller"};
    PortEntry native{"/dev/ttyACM0", PortKind::Usb, 0x303A, 0x1001, "F4:12:FA:00:11:22", std::nullopt,
                     "USB JTAG/serial debug unit"};
    PortEntry pci{"/dev/ttyS4", PortKind::Pci, 0, 0, std::nullopt, std::nullopt, std::nullopt};
    PortEntry onboard{"/dev/ttyS0", PortKind::Unknown, 0, 0, std::nullopt, std::nullopt, std::nullopt};
    // In name order; the virtual terminals are not ports.
    EXPECT_EQ(*ports, (std::vector<PortEntry>{native, onboard, pci, bridge}));
}

TEST(SysfsPortEnumerator, MissingClassDirectoryIsAnError) {
    auto ports = SysfsPortEnumerator("/nonexistent-sysfs-root", "/dev").list_ports();
    ASSERT_FALSE(ports.ok());
    EXPECT_NE(ports.error().message().find("/nonexistent-sysfs-root/class/tty"), std::string::npos);
}

TEST(SysfsPortEnumerator, EmptyClassGivesAnEmptyList) {
    SysfsTree t;
    auto ports = SysfsPortEnumerator(t.root(), "/dev").list_ports();
    ASSERT_TRUE(ports.ok());
    EXPECT_TRUE(ports->empty());
}

}  // namespace
