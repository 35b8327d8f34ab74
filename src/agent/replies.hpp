#pragma once
// How the agent link talks back: error replies, flash progress and the flash's rate report,
// and the device list with each board's lease holder.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/connection_state.hpp"
#include "protocol/records.hpp"

namespace ostrel::client {

// Logs the warning "command failed" and queues an `error` event on the control lane,
// waiting for room. A closed lane drops the event silently.
asio::awaitable<void> reply_err(const LaneSender& control_tx, std::string context, std::string message);

// Queues `msg` on the control lane, waiting for room; a closed lane drops it silently.
asio::awaitable<void> reply(const LaneSender& control_tx, pomerel::PoolServerMsg msg);

// The progress sink of one flash: each fraction becomes a `flash_progress` event, queued
// without waiting; a full or closed lane drops it.
class AgentFlashProgress final : public ProgressSink {
public:
    AgentFlashProgress(std::string device, LaneSender control_tx)
        : device_(std::move(device)), control_tx_(std::move(control_tx)) {}
    void set(float fraction) override;

private:
    std::string device_;
    LaneSender control_tx_;
};

// The wire report of a flash's link rate; the image's console rate is not part of it.
pomerel::FlashRateReport flash_outcome_to_wire(const FlashOutcome& outcome);

// Every board the pool knows, each marked with the label of the connection holding it.
asio::awaitable<std::vector<pomerel::PoolDevice>> devices_with_leases(const PoolState& state);

}  // namespace ostrel::client
