/*
 * Supplies the device backend for an agent with an empty pool, along with the values a connection
 * is built from. The backend lists no devices and refuses work on a named one with an error
 * quoting that name, while a chip query yields no value and stopping a run simply completes. For a
 * connection, the code creates bounded lanes, handing the sending and receiving ends out as
 * separate bundles, and derives a readable label from a random id. Ending a connection's
 * subscriptions signals each stream and then forgets it.
 */
#include "agent/connection_state.hpp"

namespace ostrel::client {
namespace {

// The returned error converts to whichever Result type the caller declares, so plain functions and
// coroutines share it.
util::Error no_such_device(const std::string& device) {
    return util::Error("no such device '" + device + "' in the pool");
}

}  // namespace

// ---- NoBoards --------------------------------------------------------------------------

asio::awaitable<std::vector<pomerel::PoolDevice>> NoBoards::snapshot_devices() { co_return std::vector<pomerel::PoolDevice>{}; }

// An asio awaitable starts suspended and its body runs only once awaited. Taking device by value
// keeps the name in the coroutine frame until then; a reference could outlive the caller's string.
asio::awaitable<util::Result<DeviceIdentity>> NoBoards::identify(std::string device) {
    co_return no_such_device(device);
}

// Not a coroutine, so the refusal is ready as soon as the call returns.
util::Result<void> NoBoards::ensure_attached(const std::string& device) { return no_such_device(device); }

asio::awaitable<util::Result<void>> NoBoards::recover_wedged(std::string device) { co_return no_such_device(device); }

asio::awaitable<util::Result<FlashOutcome>> NoBoards::flash(std::string device, std::optional<std::uint32_t>,
                                                            ProgressSink&, bool, bool, RunOwner) {
    co_return no_such_device(device);
}

// The return type has no room for an error, so an unknown device shows up as an absent chip.
asio::awaitable<std::optional<std::string>> NoBoards::chip_of(std::string) { co_return std::nullopt; }

asio::awaitable<util::Result<void>> NoBoards::apply_config(std::string device, std::optional<std::string>,
                                                           const boardconfig::DeviceConfigView&, RunOwner,
                                                           BoardPlacePtr) {
    co_return no_such_device(device);
}

asio::awaitable<util::Result<void>> NoBoards::start_run(std::string device, RunOwner, BoardPlacePtr) {
    co_return no_such_device(device);
}

// Completes quietly instead of refusing: with no boards there is no run to stop, and the void
// result could not report one.
asio::awaitable<void> NoBoards::stop_run(std::string, std::optional<ConnectionId>, BoardPlacePtr) { co_return; }

asio::awaitable<util::Result<void>> NoBoards::send_command(std::string device, std::string, RunOwner) {
    co_return no_such_device(device);
}

asio::awaitable<util::Result<void>> NoBoards::start_csi_stream(std::string device, LaneSender, StreamHandle) {
    co_return no_such_device(device);
}

util::Result<void> NoBoards::start_raw_stream(std::string device, LaneSender, StreamHandle) {
    return no_such_device(device);
}

// ---- connection values -----------------------------------------------------------------

std::pair<Outbound, OutboundReceivers> make_lanes() {
    // Each lane has its own capacity, so a backlog in one does not use up room in another.
    auto [control_tx, control_rx] = Lane::bounded(kControlLaneCapacity);
    auto [csi_tx, csi_rx] = Lane::bounded(kCsiLaneCapacity);
    auto [media_tx, media_rx] = Lane::bounded(kMediaLaneCapacity);
    return {Outbound{std::move(control_tx), std::move(csi_tx), std::move(media_tx)},
            OutboundReceivers{std::move(control_rx), std::move(csi_rx), std::move(media_rx)}};
}

ConnectionId make_connection_id() { return util::Uuid::v4(); }

// The label uses only the short form of the id, so ids that share that form share a label; compare
// the ids themselves to tell connections apart.
std::string session_label(const ConnectionId& id) { return "agent-" + id.short_hex(); }

// Cancels the CSI and raw streams through their stop source and sends true to the camera and
// microphone ones. Each map is signalled before it is cleared, since clearing drops the handles
// needed to reach the streams. It does not wait for them to end, and a second call finds empty
// maps and does nothing.
void Subscriptions::stop_all() {
    for (auto& [device, control] : csi_stops) control->stop.cancel();
    csi_stops.clear();
    for (auto& [device, control] : raw_stops) control->stop.cancel();
    raw_stops.clear();
    for (auto& [sensor, entry] : camera_stops) entry.stop.send(true);
    camera_stops.clear();
    for (auto& [sensor, stop] : mic_stops) stop.send(true);
    mic_stops.clear();
}

}  // namespace ostrel::client
