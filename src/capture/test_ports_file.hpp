#pragma once
// Testing aid, compiled only into builds with OSTREL_TESTING: a port list read from the JSON
// file named by the environment variable OSTREL_TEST_PORTS instead of from the system, so
// end-to-end tests can play boards on pseudo-terminals that come, go and re-enumerate. The
// file is read afresh at every enumeration. Its forms:
//
//     {"ports": [{"name": "/dev/pts/4", "type": "usb", "vid": 12346, "pid": 4097,
//                 "serial": "F0:F5:BD:01:02:03", "manufacturer": "...", "product": "..."}]}
//     {"error": "text"}          (the enumeration fails with that text)
//
// "type" is one of usb, pci, bluetooth, unknown; vid and pid default to 0 and the texts to
// none; for other kinds than usb they are ignored.

#ifdef OSTREL_TESTING

#include <optional>
#include <string_view>
#include <vector>

#include "capture/port_list.hpp"
#include "util/error.hpp"

namespace tessaline::serial {

inline constexpr const char* kTestPortsVar = "OSTREL_TEST_PORTS";

// The list a file's text describes, or the error it names, or why it cannot be read.
util::Result<std::vector<PortEntry>> parse_test_ports(std::string_view json_text);

// When OSTREL_TEST_PORTS is set and not empty: the list from that file (the first call for each
// file logs a WARN that enumeration comes from it). Otherwise nullopt.
std::optional<util::Result<std::vector<PortEntry>>> list_ports_from_test_file();

}  // namespace tessaline::serial

#endif
