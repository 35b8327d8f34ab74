/*
 * Lists serial ports from Linux's sysfs tree and parses Windows device instance ids, the latter as
 * plain string work without any Windows call. The sysfs list_ports gathers tty names, drops those
 * without a device behind them and hands each resolved directory to describe_device, which climbs
 * the parents until one reveals the bus. system_port_enumerator wraps the platform's enumerator in
 * one shared object, which testing builds can redirect to a file.
 */
#include "capture/port_list.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/text.hpp"

#ifdef OSTREL_TESTING
#include "capture/test_ports_file.hpp"
#endif


namespace tessaline::serial {

namespace fs = std::filesystem;

std::string_view port_kind_name(PortKind kind) {
    switch (kind) {
        case PortKind::Usb: return "usb";
        case PortKind::Pci: return "pci";
        case PortKind::Bluetooth: return "bluetooth";
        case PortKind::Unknown: break;
    }
    return "unknown";
}

namespace {

// The first line of a sysfs attribute, without its line end; none when it cannot be read.
std::optional<std::string> read_attribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    // The result of getline is not tested: a file that opens but holds no text gives an empty
    // string, not none.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::optional<std::uint16_t> read_hex16(const fs::path& file) {
    auto text = read_attribute(file);
    if (!text) return std::nullopt;
    std::string_view v = util::trim(*text);
    // std::from_chars accepts no "0x" prefix; it would stop after the 0 and the end check below
    // would reject the text.
    if (v.starts_with("0x") || v.starts_with("0X")) v.remove_prefix(2);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 16);
    // The whole text must be one number of at most 16 bits. "303a" gives 0x303A; "303g" stops at
    // the g and "1303a" exceeds 0xFFFF, so both give none.
    if (ec != std::errc() || end != v.data() + v.size() || v.empty() || value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The name of the subsystem a sysfs device directory belongs to ("usb", "pci", ...), or empty.
std::string subsystem_of(const fs::path& dir) {
    std::error_code ec;
    // The link is read, not followed: a target such as "../../../bus/usb" yields "usb" from its
    // last component.
    const fs::path link = fs::read_symlink(dir / "subsystem", ec);
    if (ec) return {};
    return link.filename().string();
}

// The nearest matching ancestor wins. A USB adapter usually hangs off a PCI host controller, so
// climbing from the device upwards meets the USB device first; looking from the top would report
// such a port as PCI.
void describe_device(const fs::path& device, const fs::path& stop, PortEntry& entry) {
    fs::path dir = device;
    // A usb-serial port sits two levels below its USB device, a CDC-ACM port one level;
    // a few more levels cover hubs in composite devices.
    for (int depth = 0; depth < 8 && !dir.empty() && dir != stop && dir != dir.root_path(); ++depth) {
        const std::string subsystem = subsystem_of(dir);
        std::error_code ec;
        // USB interface directories belong to the usb subsystem too but have no idVendor.
        // Requiring that file makes the climb go on to the device that holds the identity.
        if (subsystem == "usb" && fs::exists(dir / "idVendor", ec)) {
            entry.kind = PortKind::Usb;
            // An unreadable or malformed id becomes 0 and the port still counts as USB.
            entry.vid = read_hex16(dir / "idVendor").value_or(0);
            entry.pid = read_hex16(dir / "idProduct").value_or(0);
            entry.serial = read_attribute(dir / "serial");
            entry.manufacturer = read_attribute(dir / "manufacturer");
            entry.product = read_attribute(dir / "product");
            return;
        }
        if (subsystem == "pci") {
            entry.kind = PortKind::Pci;
            return;
        }
        if (subsystem == "bluetooth") {
            entry.kind = PortKind::Bluetooth;
            return;
        }
        // parent_path only shortens the text of the path, so `device` must already have its links
        // resolved; list_ports does that with fs::canonical.
        dir = dir.parent_path();
    }
    entry.kind = PortKind::Unknown;
}

}  // namespace

namespace {

std::optional<std::uint16_t> hex16(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // Exactly four digits are required, which also keeps the value within 16 bits for the cast:
    // "6001" gives 0x6001, "601" gives none.
    if (text.size() != 4 || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Only `text` is upper-cased, so the letters of `prefix` must be given in upper case to match.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<UsbInstanceId> parse_usb_instance_id(std::string_view id) {
    // <enumerator>\<device part>\<instance part>
    const auto first = id.find('\\');
    if (first == std::string_view::npos) return std::nullopt;
    const auto rest = id.substr(first + 1);
    const auto second = rest.find('\\');
    const auto device = rest.substr(0, second);
    const auto instance = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

    UsbInstanceId out;
    bool have_vid = false;
    bool have_pid = false;
    std::optional<std::string> serial_in_device;
    // The device part's fields are separated by '&' (USB) or '+' (FTDI's bus).
    std::size_t pos = 0;
    // For "VID_0403+PID_6001+A50285BIA" the fields start at 0, 9 and 18. pos may equal the size,
    // as after a trailing separator; substr then gives an empty field, which no branch uses, and
    // the break ends the loop.
    while (pos <= device.size()) {
        const auto end = device.find_first_of("&+", pos);
        const auto field = device.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (starts_with_nocase(field, "VID_")) {
            if (auto v = hex16(field.substr(4))) out.vid = *v, have_vid = true;
        } else if (starts_with_nocase(field, "PID_")) {
            if (auto v = hex16(field.substr(4))) out.pid = *v, have_pid = true;
        } else if (starts_with_nocase(field, "MI_")) {
            out.interface_of_composite = true;
        } else if (!field.empty() && have_pid && device[pos - 1] == '+') {
            // have_pid means an earlier field was read, so pos is above 0 and device[pos - 1]
            // exists. Testing for '+' keeps a later '&' field, such as REV_0101 in a USB id, from
            // being taken as the serial number.
            serial_in_device = std::string(field);  // FTDIBUS\VID_0403+PID_6001+<serial>
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    if (!have_vid || !have_pid) return std::nullopt;
    if (serial_in_device) {
        // This takes precedence over the instance part, which in the FTDI form is a value such as
        // 0000 and not the serial number.
        out.serial = std::move(serial_in_device);  // as FTDI's bus driver gives it
    } else if (!out.interface_of_composite && !instance.empty() && instance.find('&') == std::string_view::npos) {
        out.serial = std::string(instance);
    }
    return out;
}

SysfsPortEnumerator::SysfsPortEnumerator(fs::path sysfs_root, fs::path dev_dir)
    : sysfs_root_(std::move(sysfs_root)), dev_dir_(std::move(dev_dir)) {}

util::Result<std::vector<PortEntry>> SysfsPortEnumerator::list_ports() const {
    const fs::path class_dir = sysfs_root_ / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(class_dir, ec);
    if (ec) return util::Error("could not read " + class_dir.string() + ": " + ec.message());

    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return util::Error("could not read " + class_dir.string() + ": " + ec.message());
        names.push_back(it->path().filename().string());
    }
    // Directory iteration has no set order; sorting makes the list repeatable.
    std::sort(names.begin(), names.end());

    std::error_code stop_ec;
    // describe_device compares this with canonical device paths, so it must be canonical as well.
    // If resolving fails it is empty, and the climb ends at the depth limit or the root instead.
    const fs::path devices_root = fs::weakly_canonical(sysfs_root_ / "devices", stop_ec);
    std::vector<PortEntry> ports;
    for (const auto& name : names) {
        std::error_code link_ec;
        // Virtual terminals (tty0, console, ptmx, ...) have no device behind them.
        const fs::path device = fs::canonical(class_dir / name / "device", link_ec);
        // A port unplugged since the names were read fails here as well, and is left out instead
        // of failing the whole list.
        if (link_ec) continue;
        PortEntry entry;
        entry.name = (dev_dir_ / name).string();
        describe_device(device, devices_root, entry);
        ports.push_back(std::move(entry));
    }
    return ports;
}

namespace {

class SystemPortEnumerator final : public PortEnumerator {
public:
    util::Result<std::vector<PortEntry>> list_ports() const override {
#ifdef OSTREL_TESTING
        // The test file is asked for on each call, so the choice of source is not fixed when the
        // object is built. No value means the native list is used.
        if (auto from_file = list_ports_from_test_file()) return std::move(*from_file);
#endif
        return native_->list_ports();
    }

private:
    std::unique_ptr<PortEnumerator> native_ = native_port_enumerator();
};

}  // namespace

std::shared_ptr<const PortEnumerator> system_port_enumerator() {
    // Built on the first call; C++ makes this initialisation safe when several threads arrive at
    // once. Returning shared ownership lets a holder keep using the object even during static
    // destruction.
    static const auto instance = std::make_shared<const SystemPortEnumerator>();
    return instance;
}

}  // namespace tessaline::serial
