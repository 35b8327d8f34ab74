#pragma once
// The outbound writer: the only code that sends on a connection once registration is over.
// It serves its sources in a fixed order of priority (keep-alive tick, pool events, control
// lane, CSI lane, batch deadline, media lane), pings the agent and gives up on it when two
// pings stay unanswered, and gathers CSI frames into batches for agents that take them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/connection_state.hpp"
#include "protocol/records.hpp"
#include "runtime/clock.hpp"
#include "util/error.hpp"

namespace ostrel::client {

// Where the writer's messages go: one WebSocket connection's sending side.
class WsSink {
public:
    virtual ~WsSink() = default;
    // One text message.
    virtual asio::awaitable<util::Result<void>> send_text(std::string text) = 0;
    // A ping with an empty payload.
    virtual asio::awaitable<util::Result<void>> ping() = 0;
    // A close frame with neither status code nor reason.
    virtual asio::awaitable<util::Result<void>> close() = 0;
};

struct WriterTiming {
    std::chrono::steady_clock::duration keepalive = std::chrono::seconds(25);
    std::chrono::steady_clock::duration batch_window = std::chrono::milliseconds(25);
};

inline constexpr std::size_t kBatchFrames = 16;

// Serialises one message to its compact JSON text and sends it as one text message.
asio::awaitable<util::Result<void>> send_ws(WsSink& sink, const pomerel::PoolServerMsg& msg);

// Sends the pending frames as one csi_batch (nothing when there are none) and clears the
// batch deadline.
asio::awaitable<util::Result<void>> flush_batch(WsSink& sink, std::vector<pomerel::PoolCsiFrame>& pending,
                                                std::optional<runtime::Deadline>& deadline);

// Runs until a source closes, a send fails or two pings stay unanswered (after sending a
// close frame). The receivers are dropped at the end, which closes the lanes.
asio::awaitable<void> writer_task(std::shared_ptr<WsSink> sink, OutboundReceivers lanes, EventReceiver events,
                                  std::shared_ptr<std::atomic<std::uint32_t>> unanswered_pings, bool csi_batching,
                                  WriterTiming timing = {});

}  // namespace ostrel::client
