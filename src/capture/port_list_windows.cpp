// The system's port list on Windows: SetupAPI.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <devguid.h>
#include <initguid.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <set>

#include "capture/port_list.hpp"
#include "util/platform_windows.hpp"

namespace tessaline::serial {

namespace {

// The device interface class of COM ports (GUID_DEVINTERFACE_COMPORT).
DEFINE_GUID(kComPortInterface, 0x86E0D1E0, 0x8089, 0x11D0, 0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73);

std::string narrow(const wchar_t* wide) { return util::platform::narrow_lossy(wide != nullptr ? wide : L""); }

std::optional<std::string> registry_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    // The buffer is zeroed and the call is told of one character less than it holds, so the text
    // is terminated even if the registry value is not. A value too long for it makes the call fail
    // and gives none.
    wchar_t buf[512] = {};
    DWORD type = 0;
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(buf),
                                             sizeof buf - sizeof(wchar_t), nullptr) ||
        type != REG_SZ) {
        return std::nullopt;
    }
    auto text = narrow(buf);
    if (text.empty()) return std::nullopt;
    return text;
}

std::string instance_id(DEVINST instance) {
    // The extra zeroed character keeps the id terminated. On failure the empty id makes kind_of
    // return Unknown.
    wchar_t buf[MAX_DEVICE_ID_LEN + 1] = {};
    if (::CM_Get_Device_IDW(instance, buf, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return narrow(buf);
}

// The port name (COMn) from the device's registry key; empty for ports without one (LPT ...).
std::string port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // This function signals failure with INVALID_HANDLE_VALUE, so a null check would miss it.
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t buf[256] = {};
    // The size is in bytes, not characters, and leaves the last zeroed wchar_t untouched as
    // terminator.
    DWORD size = sizeof buf - sizeof(wchar_t);
    DWORD type = 0;
    const LONG r = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    ::RegCloseKey(key);
    // The key is closed before this test, so the early returns do not leak it.
    if (r != ERROR_SUCCESS || type != REG_SZ) return {};
    std::string name = narrow(buf);
    // At least one character must follow "COM": "COM3" passes, while "COM" and "LPT1" do not.
    if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return {};
    return name;
}

// The bus is the text before the first backslash: "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000" gives
// "FTDIBUS" and so Usb. The comparison is case-sensitive.
PortKind kind_of(std::string_view id) {
    const auto bus = id.substr(0, id.find('\\'));
    if (bus == "USB" || bus == "FTDIBUS" || bus == "USBSER") return PortKind::Usb;
    if (bus == "PCI") return PortKind::Pci;
    if (bus == "BTHENUM" || bus == "BTHLEDEVICE") return PortKind::Bluetooth;
    return PortKind::Unknown;
}

void describe(HDEVINFO set, SP_DEVINFO_DATA& device, PortEntry& entry) {
    const std::string id = instance_id(device.DevInst);
    entry.kind = kind_of(id);
    if (entry.kind != PortKind::Usb) return;
    auto usb = parse_usb_instance_id(id);
    if (!usb) {
        // Left as Usb, a port without vendor and product ids could be picked by detection as the
        // only USB port.
        entry.kind = PortKind::Unknown;
        return;
    }
    entry.vid = usb->vid;
    entry.pid = usb->pid;
    entry.serial = usb->serial;
    if (usb->interface_of_composite) {
        // The serial number belongs to the composite device, the interface's parent.
        DEVINST parent = 0;
        if (::CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS) {
            // A parent id such as USB\VID_303A&PID_1001\F4:12:FA:00:11:22 supplies the serial
            // number. If the parent cannot be found or its id does not parse, the entry keeps what
            // its own id gave.
            if (auto whole = parse_usb_instance_id(instance_id(parent))) entry.serial = whole->serial;
        }
    }
    entry.manufacturer = registry_property(set, device, SPDRP_MFG);
    entry.product = registry_property(set, device, SPDRP_DEVICEDESC);
}

// Adds the present devices of one class or interface set to `ports`, skipping names seen.
void collect(const GUID& guid, DWORD flags, std::vector<PortEntry>& ports, std::set<std::string>& seen) {
    // DIGCF_PRESENT leaves out devices that Windows remembers but that are not connected.
    const HDEVINFO set = ::SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | flags);
    // A failed query adds nothing and is not reported, so list_ports still returns what the other
    // query finds.
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA device{};
    // SetupAPI requires cbSize to be filled in before the structure is passed; otherwise the
    // enumeration call fails at once.
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        std::string name = port_name(set, device);
        // insert stores its own copy of the name, which leaves `name` intact for the move below.
        if (name.empty() || !seen.insert(name).second) continue;
        PortEntry entry;
        entry.name = std::move(name);
        describe(set, device, entry);
        ports.push_back(std::move(entry));
    }
    ::SetupDiDestroyDeviceInfoList(set);
}

class SetupApiPortEnumerator final : public PortEnumerator {
public:
    util::Result<std::vector<PortEntry>> list_ports() const override {
        std::vector<PortEntry> ports;
        std::set<std::string> seen;
        // Both queries share `seen`, so a port that appears in both is listed once, with the entry
        // from this first one.
        collect(kComPortInterface, DIGCF_DEVICEINTERFACE, ports, seen);
        collect(GUID_DEVCLASS_PORTS, 0, ports, seen);
        // Names compare as text, so COM10 sorts before COM3.
        std::sort(ports.begin(), ports.end(), [](const PortEntry& a, const PortEntry& b) { return a.name < b.name; });
        return ports;
    }
};

}  // namespace

std::unique_ptr<PortEnumerator> native_port_enumerator() { return std::make_unique<SetupApiPortEnumerator>(); }

}  // namespace tessaline::serial
