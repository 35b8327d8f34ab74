#pragma once
// The counters a board reports on its "ze20-stats" lines, kept per device for the life of the
// process.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel {

struct FirmwareCounters {
    std::uint64_t rx = 0;       // what the board received
    std::uint64_t logdrop = 0;  // what its logger discarded
    bool operator==(const FirmwareCounters&) const = default;
};

// The counters of a frame that starts with "ze20-stats": the numbers after "rx=" (required)
// and "logdrop=" (0 when absent) in its printable prefix of at most 128 bytes.
std::optional<FirmwareCounters> scrape_ze20_stats(std::span<const std::uint8_t> frame);

// Stores the device's latest counters; warns when the board's logger discards more than a
// tenth of what it receives and the discards grew since the device's previous line.
void note_firmware_rx(std::string_view device, const FirmwareCounters& counters);

// The rx of the device's latest counters, none before its first stats line.
std::optional<std::uint64_t> last_firmware_rx(std::string_view device);

}  // namespace ostrel
