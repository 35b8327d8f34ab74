/*
 * Reads the receive and discard counts out of a board's stats lines and remembers the latest pair
 * per device in one process-wide table. A pair that scrape_ze20_stats yields is meant for
 * note_firmware_rx, which compares it with the stored pair before replacing it; last_firmware_rx
 * then reads the stored rx back. The map is touched only under the table's mutex, so callers on
 * different threads can share it.
 */
#include "pool/firmware_counters.hpp"

#include <map>
#include <mutex>

#include "telemetry/log.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kTarget = "ostrel::device";
constexpr std::string_view kMarker = "ze20-stats";
constexpr std::size_t kPrefixLimit = 128;

struct CounterTable {
    std::mutex mutex;
    std::map<std::string, FirmwareCounters, std::less<>> by_device;
};

// Built on first use, and built once even when several threads get here together.
CounterTable& table() {
    static CounterTable t;
    return t;
}

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + key.size();
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit
        // of 5 still fits and gives UINT64_MAX, while a 6 makes the whole number count as absent.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<FirmwareCounters> scrape_ze20_stats(std::span<const std::uint8_t> frame) {
    if (frame.size() < kMarker.size()) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(frame.data()), kMarker.size()) != kMarker) return std::nullopt;
    std::size_t n = 0;
    while (n < frame.size() && n < kPrefixLimit && frame[n] >= 0x20 && frame[n] <= 0x7E) ++n;
    const std::string_view text(reinterpret_cast<const char*>(frame.data()), n);
    const auto rx = number_after(text, "rx=");
    if (!rx) return std::nullopt;
    // A missing, malformed or too large logdrop becomes 0 and does not reject the line: "rx=500"
    // alone gives {500, 0}.
    return FirmwareCounters{*rx, number_after(text, "logdrop=").value_or(0)};
}

void note_firmware_rx(std::string_view device, const FirmwareCounters& counters) {
    auto& t = table();
    // Stays 0 for a device not seen before, so its first line can already warn.
    std::uint64_t previous = 0;
    {
        std::lock_guard lock(t.mutex);
        if (auto it = t.by_device.find(device); it != t.by_device.end()) previous = it->second.logdrop;
    }
    // Compared in 128 bits: the board's numbers may be anything.
    const bool heavy = static_cast<unsigned __int128>(counters.logdrop) * 10 > counters.rx;
    // With rx=1000, 100 discards do not warn (1000 > 1000 is false) but 101 do. A count that fell,
    // as after a board restart, does not warn either, and becomes the new baseline below.
    if (counters.logdrop > previous && counters.rx > 0 && heavy) {
        bravolt::log_warn(kTarget,
                          "board is discarding CSI inside its own logger — it is receiving and cannot emit. Its log "
                          "backend is bound to a console this host is not reading, or is overrunning it; a capture "
                          "from this board will be short or empty while every other signal reads healthy",
                          bravolt::field("device", device), bravolt::field("rx", counters.rx),
                          bravolt::field("log_dropped", counters.logdrop));
    }
    std::lock_guard lock(t.mutex);
    t.by_device.insert_or_assign(std::string(device), counters);
}

std::optional<std::uint64_t> last_firmware_rx(std::string_view device) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.by_device.find(device); it != t.by_device.end()) return it->second.rx;
    return std::nullopt;
}

}  // namespace ostrel
