/*
 * Builds what goes back to the agent. Replies, errors and flash progress are queued on the control
 * lane, which the writer task drains onto the connection; the rate report and the device list are
 * returned to the caller instead, as when session fills its register message.
 */
#include "agent/replies.hpp"

#include "telemetry/log.hpp"

namespace ostrel::client {
namespace {

constexpr std::string_view kTarget = "ostrel::client";

}  // namespace

asio::awaitable<void> reply(const LaneSender& control_tx, pomerel::PoolServerMsg msg) {
    (void)co_await control_tx.send(std::move(msg));
}

asio::awaitable<void> reply_err(const LaneSender& control_tx, std::string context, std::string message) {
    // Logged first, because building the event moves both strings away.
    bravolt::log_warn(kTarget, "command failed", bravolt::field("context", context), bravolt::field("message", message));
    pomerel::PoolServerMsg event(pomerel::events::Error{std::move(context), std::move(message)});
    (void)co_await control_tx.send(std::move(event));
}

// An ordinary function, not a coroutine, so it cannot wait for room as reply does.
void AgentFlashProgress::set(float fraction) {
    (void)control_tx_.try_send(pomerel::PoolServerMsg(pomerel::events::FlashProgress{device_, fraction}));
}

pomerel::FlashRateReport flash_outcome_to_wire(const FlashOutcome& outcome) {
    pomerel::FlashRateReport report;
    report.achieved = outcome.achieved;
    report.requested = outcome.requested;
    // The sense flips here: rate_applies false is reported as true.
    report.rate_ignored_by_transport = !outcome.rate_applies;
    report.note = outcome.note;
    return report;
}

asio::awaitable<std::vector<pomerel::PoolDevice>> devices_with_leases(const PoolState& state) {
    auto devices = co_await state.pool->snapshot_devices();
    for (auto& device : devices) {
        const auto holder = state.leases->holder(device.id);
        // Written for every board, so one without a holder loses any claimed_by the snapshot
        // carried.
        device.claimed_by = holder ? std::optional<std::string>(holder->name) : std::nullopt;
    }
    co_return devices;
}

}  // namespace ostrel::client
