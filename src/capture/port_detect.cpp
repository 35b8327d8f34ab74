/*
 * Decides which serial ports are worth trying as a board. A usable override wins; without one, a
 * single enumeration is filtered by is_candidate and sorted, with a lone USB port as the fallback.
 * The name list and the PortInfo list are built on the same helpers, so both pick the same ports.
 * probe_port instead looks up one exact name in a fresh listing. The one piece of state kept
 * between calls is a flag that stops a warning from repeating.
 */
#include "capture/port_detect.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

#include "telemetry/log.hpp"
#include "util/platform.hpp"
#include "util/text.hpp"

namespace tessaline::serial {

// Bytes outside ASCII letters and digits are dropped, so a serial number made only of separators
// becomes empty, and two such numbers compare equal.
std::string normalize_serial(std::string_view serial) {
    std::string out;
    out.reserve(serial.size());
    for (char c : serial) {
        if (c >= 'a' && c <= 'z') {
            out.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace tessaline::serial

namespace tessaline::supervisor {

namespace {

constexpr std::string_view kTarget = "tessaline::supervisor";
constexpr std::array<std::string_view, 4> kNamePatterns = {"usbserial", "usbmodem", "ttyUSB", "ttyACM"};
constexpr std::array<std::uint16_t, 3> kVendorIds = {0x10C4, 0x1A86, 0x303A};
// Also listed in kVendorIds, so a USB port with this id is a candidate whatever its name.
constexpr std::uint16_t kNativeVendorId = 0x303A;

// Either a name pattern or a vendor id is enough. Windows names such as COM5 contain none of the
// patterns, so there the vendor id decides: COM5 with 0x1A86 passes.
bool is_candidate(const serial::PortEntry& p) {
    if (p.kind != serial::PortKind::Usb) return false;
    for (auto pattern : kNamePatterns)
        if (p.name.find(pattern) != std::string::npos) return true;
    return std::find(kVendorIds.begin(), kVendorIds.end(), p.vid) != kVendorIds.end();
}

// Byte order with bytes taken as unsigned; std::string's comparison already is.
bool byte_less(const std::string& a, const std::string& b) { return a < b; }

// Set at the first empty override and never cleared, so repeated scans do not fill the log. The
// atomic exchange lets exactly one of several concurrent callers see false and write the warning.
std::atomic<bool> g_empty_override_noted{false};

}  // namespace

std::vector<std::string> detect_esp_ports() {
    const auto override_port = util::platform::env_get(kSerialPortOverrideVar);
    // The pointer refers to text inside the local override_port, which therefore has to live until
    // the call returns.
    return detect_esp_ports(*serial::system_port_enumerator(), override_port ? override_port->c_str() : nullptr);
}

namespace {

// The override port when one is given: a non-empty, valid UTF-8 value.
std::optional<std::string> override_port(const char* override_value) {
    // The null test must come first, because the UTF-8 check reads the text. A value that is not
    // valid UTF-8 counts as unset and is not logged.
    if (override_value == nullptr || !util::is_valid_utf8(override_value)) return std::nullopt;
    std::string value(override_value);
    if (!value.empty()) {
        bravolt::log_debug(kTarget, bravolt::formatted("Using CSI_SERIAL_PORT override: {}", value));
        return value;
    }
    if (!g_empty_override_noted.exchange(true))
        bravolt::log_warn(kTarget, "CSI_SERIAL_PORT is empty; scanning serial ports instead");
    return std::nullopt;
}

// The candidates among one listing, in byte order of their names.
std::vector<const serial::PortEntry*> candidates(const std::vector<serial::PortEntry>& ports) {
    // These pointers refer to elements of `ports`, so the caller must keep that vector alive and
    // unchanged while using them; both callers hold it in a local.
    std::vector<const serial::PortEntry*> kept;
    for (const auto& p : ports)
        if (is_candidate(p)) kept.push_back(&p);
    if (!kept.empty()) {
        // Byte order is not numeric order: "/dev/ttyUSB10" comes before "/dev/ttyUSB2".
        std::stable_sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return byte_less(a->name, b->name); });
        return kept;
    }

    // only_usb ends up as the last USB port seen, so it is meaningful only when the count is one.
    // With two unrecognised USB ports nothing tells them apart, and the result is empty.
    const serial::PortEntry* only_usb = nullptr;
    std::size_t usb_count = 0;
    for (const auto& p : ports) {
        if (p.kind != serial::PortKind::Usb) continue;
        ++usb_count;
        only_usb = &p;
    }
    if (usb_count == 1) {
        bravolt::log_warn(kTarget, bravolt::formatted("No known ESP port found — using the only USB port: {}",
                                                      only_usb->name));
        return {only_usb};
    }
    return {};
}

// A failed enumeration is logged and gives none; one that succeeds without finding ports gives an
// empty vector and no warning.
std::optional<std::vector<serial::PortEntry>> listing(const serial::PortEnumerator& enumerator) {
    auto ports = enumerator.list_ports();
    if (!ports.ok()) {
        bravolt::log_warn(kTarget, bravolt::formatted("Failed to enumerate serial ports: {}", ports.error().message()));
        return std::nullopt;
    }
    return std::move(ports).value();
}

PortInfo info_of(const serial::PortEntry& p) {
    PortInfo info;
    info.port = p.name;
    if (p.kind == serial::PortKind::Usb) {
        info.usb_serial = p.serial;
        info.native_usb_jtag = p.vid == kNativeVendorId;
    }
    return info;
}

}  // namespace

std::vector<std::string> detect_esp_ports(const serial::PortEnumerator& enumerator, const char* override_value) {
    if (auto port = override_port(override_value)) return {*port};
    const auto ports = listing(enumerator);
    if (!ports) return {};
    std::vector<std::string> names;
    for (const auto* p : candidates(*ports)) names.push_back(p->name);
    return names;
}

std::vector<PortInfo> detect_esp_port_infos(const serial::PortEnumerator& enumerator, const char* override_value) {
    if (auto port = override_port(override_value)) {
        // If the port is not listed, or the list cannot be read, the bare name is returned all the
        // same, so the override holds even for a port the system does not report.
        auto info = probe_port(enumerator, *port);
        if (!info) info = PortInfo{*port, std::nullopt, false};
        return {std::move(*info)};
    }
    const auto ports = listing(enumerator);
    if (!ports) return {};
    std::vector<PortInfo> infos;
    for (const auto* p : candidates(*ports)) infos.push_back(info_of(*p));
    return infos;
}

std::optional<PortInfo> probe_port(std::string_view port) { return probe_port(*serial::system_port_enumerator(), port); }

std::optional<PortInfo> probe_port(const serial::PortEnumerator& enumerator, std::string_view port) {
    auto ports = enumerator.list_ports();
    // Not logged, unlike in listing(); the caller cannot tell a failed enumeration from a port
    // that is not listed.
    if (!ports.ok()) return std::nullopt;
    for (const auto& p : *ports)
        if (p.name == port) return info_of(p);
    return std::nullopt;
}

}  // namespace tessaline::supervisor
