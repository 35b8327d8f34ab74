/*
 * Builds a port list from JSON text, for builds that define OSTREL_TESTING. The path comes from
 * the environment; the file is read whole and parsed by parse_test_ports, which has read_entry
 * fill one PortEntry for each array element. Failures travel up as the error of a Result, while
 * nullopt is kept for the case that no file is named. The one thing remembered between calls is
 * the set of paths already warned about, guarded by a mutex.
 */
#ifdef OSTREL_TESTING

#include "capture/test_ports_file.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "json/reader.hpp"
#include "telemetry/log.hpp"
#include "util/platform.hpp"

namespace tessaline::serial {

namespace {

// Parallel to kKinds: the index of a name here picks the kind there, so both tables must change
// together.
constexpr std::string_view kKindNames[] = {"usb", "pci", "bluetooth", "unknown"};
constexpr PortKind kKinds[] = {PortKind::Usb, PortKind::Pci, PortKind::Bluetooth, PortKind::Unknown};

util::Result<void> read_entry(json::Reader& r, PortEntry& out) {
    // The position in this list is the number the switch below and first_missing use: moving a
    // name means renumbering both.
    static constexpr std::string_view kFields[] = {"name", "type", "vid", "pid", "serial", "manufacturer", "product"};
    json::FieldSet seen(kFields);
    std::string type;
    auto res = r.read_object("a port entry", seen, [&](std::size_t field) -> util::Result<void> {
        switch (field) {
            case 0: return r.read(out.name);
            case 1: {
                if (auto t = r.read(type); !t) return t;
                for (std::size_t i = 0; i < std::size(kKindNames); ++i)
                    if (type == kKindNames[i]) {
                        out.kind = kKinds[i];
                        return {};
                    }
                return r.unknown_variant(type, kKindNames);
            }
            case 2: return r.read(out.vid);
            case 3: return r.read(out.pid);
            case 4: return r.read(out.serial);
            case 5: return r.read(out.manufacturer);
            default: return r.read(out.product);
        }
    });
    if (!res) return res;
    if (auto missing = seen.first_missing({0, 1})) return r.missing_field(*missing);
    // Done after the whole object is read, since "type" may follow the other fields in the text. A
    // pci entry with vid 12346 ends up with vid 0.
    if (out.kind != PortKind::Usb) {
        out.vid = out.pid = 0;
        out.serial.reset();
        out.manufacturer.reset();
        out.product.reset();
    }
    return {};
}

}  // namespace

util::Result<std::vector<PortEntry>> parse_test_ports(std::string_view json_text) {
    json::Reader r(json_text);
    static constexpr std::string_view kFields[] = {"ports", "error"};
    json::FieldSet seen(kFields);
    std::vector<PortEntry> ports;
    std::optional<std::string> error;
    auto res = r.read_object("a port list", seen, [&](std::size_t field) -> util::Result<void> {
        if (field == 1) return r.read(error);
        if (auto b = r.begin_array("a list of ports"); !b) return b;
        for (;;) {
            // Three outcomes: an error, false at the end of the array, or true with an element
            // ready to read.
            auto more = r.next_element();
            if (!more) return std::move(more).error();
            if (!*more) return {};
            PortEntry entry;
            if (auto e = read_entry(r, entry); !e) return e;
            ports.push_back(std::move(entry));
        }
    });
    if (!res) return std::move(res).error();
    if (auto f = r.finish(); !f) return std::move(f).error();
    // Checked before the missing "ports", so a file with just an error is accepted as such; if
    // both are given, the error wins.
    if (error) return util::Error(*error);
    if (!seen.contains(0)) return r.missing_field("ports");
    return ports;
}

std::optional<util::Result<std::vector<PortEntry>>> list_ports_from_test_file() {
    const auto path = util::platform::env_get(kTestPortsVar);
    if (!path || path->empty()) return std::nullopt;
    // Once per file: a test that names a file of its own sees the warning whatever ran before.
    static std::mutex mutex;
    static std::set<std::string, std::less<>> warned;
    bool first = false;
    {
        // The lock covers only the insert and is gone before the warning is logged.
        std::lock_guard lock(mutex);
        first = warned.insert(*path).second;
    }
    if (first)
        bravolt::log_warn("tessaline::serial", "serial port list comes from the OSTREL_TEST_PORTS file, not the system",
                          bravolt::field("file", *path));
    // Binary, so no line-end translation alters the bytes before they are parsed.
    std::ifstream in(util::platform::u8path(*path), std::ios::binary);
    // An unreadable file is an error inside the optional, which the caller can tell from the
    // nullopt of an unset variable.
    if (!in) return util::Result<std::vector<PortEntry>>(util::Error("cannot read " + *path));
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = parse_test_ports(text.str());
    if (!parsed.ok()) return util::Result<std::vector<PortEntry>>(std::move(parsed).error());
    return parsed;
}

}  // namespace tessaline::serial

#endif
