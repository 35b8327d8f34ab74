#pragma once
// What the pool's source files share and nobody else needs.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "capture/device_registry.hpp"
#include "pool/run_turns.hpp"
#include "util/error.hpp"

namespace ostrel {

inline constexpr std::string_view kDeviceTarget = "ostrel::device";
inline constexpr std::string_view kShuttingDown = "serial task is shutting down";

inline std::string no_such_device(std::string_view id) { return fmt::format("no such device '{}' in the pool", id); }
inline std::string port_busy(std::string_view port) { return fmt::format("port {} is busy (flashing)", port); }
inline std::string port_taken(std::string_view id, std::string_view port) {
    return fmt::format("device '{}' is no longer on port {}: another board is there now", id, port);
}
inline std::string serial_unlisted(std::string_view id) {
    return fmt::format("device '{}' is on no port now: no port lists its USB serial number", id);
}

// Why a configuration did not reach the board: the connection it was being sent on ended (or
// the pool let go of the board, whose serial task then ends too).
inline util::Error link_ended(const tessaline::state::DeviceHandle& handle) {
    if (handle.cancel.is_cancelled()) return util::Error(std::string(kShuttingDown));
    return util::Error(fmt::format(
        "{}: the board's link was cut and its configuration was not applied (apply it again)", handle.key));
}

// The connection the board's firmware is verified on now; none when it is not verified. Read
// twice around the flag, so that a connection that ended in between is not taken for the one
// the flag speaks of.
inline std::optional<tessaline::state::Link> verified_link(const tessaline::state::DeviceHandle& handle) {
    auto link = handle.link();
    if (!link || !handle.verified.load()) return std::nullopt;
    auto again = handle.link();
    if (!again || again->connection != link->connection) return std::nullopt;
    return link;
}

// A copy of the information the board's serial task last verified.
inline std::optional<tessaline::DeviceInfo> cached_info(tessaline::state::DeviceHandle& handle) {
    return handle.info.with([](const std::optional<tessaline::DeviceInfo>& i) { return i; });
}

// Whether the one a change is made for still holds the board; none: the pool's own change.
inline util::Result<void> still_holds(const std::optional<RunOwner>& holder) {
    if (!holder || !holder->holds) return {};
    return holder->holds();
}

}  // namespace ostrel
