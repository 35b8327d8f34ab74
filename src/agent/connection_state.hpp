#pragma once
// What one agent connection works with: the process-wide handles every session shares
// (PoolState), the identity facts the registration reports, and per connection its
// identifier, label, outbound lanes and record of running streams.
//
// The device pool and the lease table are reached through two narrow interfaces, PoolPort
// and LeasePort, so the agent link depends only on the operations it calls.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "boardconfig/device_config.hpp"
#include "protocol/records.hpp"
#include "protocol/server_msg.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "util/error.hpp"
#include "util/random.hpp"

namespace ostrel::client {

namespace asio = boost::asio;

using Lane = runtime::Channel<pomerel::PoolServerMsg>;
using LaneSender = Lane::Sender;
using LaneReceiver = Lane::Receiver;
using EventSender = runtime::Broadcast<pomerel::PoolServerMsg>::Sender;
using EventReceiver = runtime::Broadcast<pomerel::PoolServerMsg>::Receiver;
using ConnectionId = util::Uuid;

inline constexpr std::size_t kControlLaneCapacity = 256;
inline constexpr std::size_t kCsiLaneCapacity = 2048;
inline constexpr std::size_t kMediaLaneCapacity = 8;
inline constexpr std::size_t kEventBroadcastCapacity = 256;

// ---- what the agent link asks of the device pool -------------------------------------

// The outcome of one flash as the firmware library reports it.
struct FlashOutcome {
    std::optional<std::string> note;
    std::optional<std::uint32_t> requested;           // the link rate asked for
    std::optional<std::uint32_t> image_console_baud;  // the console rate the image declares
    std::uint32_t achieved = 0;                       // the link rate the flash ran at
    bool rate_applies = false;                        // the link rate applies to this board's transport
};

// Receives a flash's progress, a fraction from 0 to 1. Called from the flash's own task;
// must never wait.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void set(float fraction) = 0;
};

// What identifying a board found out.
struct DeviceIdentity {
    std::string firmware;
    std::optional<std::string> mac;
    std::optional<std::string> chip;
    std::optional<std::uint32_t> baud;
    bool native_usb_jtag = false;
};

// The connection a change of a board is made for, and its lease gate, passed again after
// every wait of the change, right before each line goes out.
struct RunOwner {
    ConnectionId connection;
    std::function<util::Result<void>()> holds;
    // For a run: told, with the reason, when the run ended without a stop (the board's link
    // was cut and the run could not be started again). Must not wait.
    std::function<void(std::string reason)> run_lost;
};

// A command's place in its board's line: taken as the command arrives, so that the changes
// of one board happen in the order their commands arrived (see PoolPort::line_up). Leaving
// it unused lets the next one go.
class BoardPlace {
public:
    virtual ~BoardPlace() = default;
};
using BoardPlacePtr = std::shared_ptr<BoardPlace>;

// Shared between a connection's record and one producer thread: the connection cancels
// `stop` to end the stream (which also wakes the thread if it sleeps for want of frames);
// the thread sets `finished` when it has ended, whatever the reason, so that a later
// subscribe can start the stream afresh.
struct StreamControl {
    runtime::CancellationToken stop;
    std::atomic<bool> finished{false};
};
using StreamHandle = std::shared_ptr<StreamControl>;

// The device pool's operations that the agent link calls. Errors carry one sentence.
class PoolPort {
public:
    virtual ~PoolPort() = default;

    // Every board: attached ones in ascending id order, then detected-only ones.
    virtual asio::awaitable<std::vector<pomerel::PoolDevice>> snapshot_devices() = 0;
    virtual void reinit() = 0;
    virtual asio::awaitable<util::Result<DeviceIdentity>> identify(std::string device) = 0;
    virtual util::Result<void> ensure_attached(const std::string& device) = 0;
    virtual asio::awaitable<util::Result<void>> recover_wedged(std::string device) = 0;
    virtual asio::awaitable<util::Result<FlashOutcome>> flash(std::string device, std::optional<std::uint32_t> flash_baud,
                                                              ProgressSink& sink, bool erase, bool defmt,
                                                              RunOwner holder) = 0;
    virtual asio::awaitable<std::optional<std::string>> chip_of(std::string device) = 0;
    // A place in the board's line for a configuration, a run start or a run stop, taken at
    // once; none when the pool keeps no line.
    virtual BoardPlacePtr line_up(const std::string& device) {
        (void)device;
        return nullptr;
    }
    virtual asio::awaitable<util::Result<void>> apply_config(std::string device, std::optional<std::string> chip,
                                                             const boardconfig::DeviceConfigView& view,
                                                             RunOwner holder, BoardPlacePtr place) = 0;
    virtual asio::awaitable<util::Result<void>> start_run(std::string device, RunOwner owner, BoardPlacePtr place) = 0;
    // With `only_for`, stops only a run that connection started (the teardown's stop).
    virtual asio::awaitable<void> stop_run(std::string device, std::optional<ConnectionId> only_for,
                                           BoardPlacePtr place) = 0;
    // The boards whose run `connection` started and nobody has stopped.
    virtual std::vector<std::string> runs_of(const ConnectionId& connection) {
        (void)connection;
        return {};
    }
    virtual asio::awaitable<util::Result<void>> send_command(std::string device, std::string line,
                                                             RunOwner holder) = 0;
    // Subscribes to the board's frames (attaching it and waiting for verified firmware),
    // finds its log table image and starts the CSI producer thread feeding `lane`.
    virtual asio::awaitable<util::Result<void>> start_csi_stream(std::string device, LaneSender lane,
                                                                 StreamHandle control) = 0;
    // The same for raw frames, without the firmware gate.
    virtual util::Result<void> start_raw_stream(std::string device, LaneSender lane, StreamHandle control) = 0;
};

// A stand-in for the device pool until it is wired in: it knows no board.
class NoBoards final : public PoolPort {
public:
    asio::awaitable<std::vector<pomerel::PoolDevice>> snapshot_devices() override;
    void reinit() override {}
    asio::awaitable<util::Result<DeviceIdentity>> identify(std::string device) override;
    util::Result<void> ensure_attached(const std::string& device) override;
    asio::awaitable<util::Result<void>> recover_wedged(std::string device) override;
    asio::awaitable<util::Result<FlashOutcome>> flash(std::string device, std::optional<std::uint32_t> flash_baud,
                                                      ProgressSink& sink, bool erase, bool defmt,
                                                      RunOwner holder) override;
    asio::awaitable<std::optional<std::string>> chip_of(std::string device) override;
    asio::awaitable<util::Result<void>> apply_config(std::string device, std::optional<std::string> chip,
                                                     const boardconfig::DeviceConfigView& view, RunOwner holder,
                                                     BoardPlacePtr place) override;
    asio::awaitable<util::Result<void>> start_run(std::string device, RunOwner owner, BoardPlacePtr place) override;
    asio::awaitable<void> stop_run(std::string device, std::optional<ConnectionId> only_for,
                                   BoardPlacePtr place) override;
    asio::awaitable<util::Result<void>> send_command(std::string device, std::string line, RunOwner holder) override;
    asio::awaitable<util::Result<void>> start_csi_stream(std::string device, LaneSender lane,
                                                         StreamHandle control) override;
    util::Result<void> start_raw_stream(std::string device, LaneSender lane, StreamHandle control) override;
};

// ---- leases --------------------------------------------------------------------------

struct LeaseHolder {
    std::string name;       // the holding connection's label
    ConnectionId client_id;  // ownership is decided on this alone
    bool operator==(const LeaseHolder&) const = default;
};

class LeasePort {
public:
    virtual ~LeasePort() = default;
    virtual std::optional<LeaseHolder> holder(const std::string& device) const = 0;
    // Absent when the caller now holds the lease; otherwise the other holder.
    virtual std::optional<LeaseHolder> try_claim(const std::string& device, const ConnectionId& client,
                                                 const std::string& name) = 0;
    virtual util::Result<void> require(const std::string& device, const ConnectionId& client) const = 0;
    virtual bool release(const std::string& device, const ConnectionId& client) = 0;
    virtual std::vector<std::string> release_all(const ConnectionId& client) = 0;
};

// ---- shared and per-connection state -------------------------------------------------

// The pool's access token. It travels only inside `register`; nothing prints it.
struct AccessToken {
    std::string value;
};

// The handles every session and command shares. Copies share the same pool, lease table,
// broadcast and token.
struct PoolState {
    std::shared_ptr<PoolPort> pool;
    std::shared_ptr<LeasePort> leases;
    EventSender events;
    std::shared_ptr<const AccessToken> token;
};

// The identity facts that `register` reports. Owned by the reconnect loop and lent to one
// session at a time.
struct IdentityReport {
    std::string data_dir;
    bool fresh_identity = false;
};

// The connection's three lane senders.
struct Outbound {
    LaneSender control_tx;
    LaneSender csi_tx;
    LaneSender media_tx;
};

// The receiving ends of a connection's lanes, for its writer.
struct OutboundReceivers {
    LaneReceiver control_rx;
    LaneReceiver csi_rx;
    LaneReceiver media_rx;
};

// Creates the three lanes with their capacities.
std::pair<Outbound, OutboundReceivers> make_lanes();

// A fresh random connection identifier (version 4 UUID).
ConnectionId make_connection_id();

// "agent-" and the first eight lower-case hexadecimal digits of the identifier.
std::string session_label(const ConnectionId& id);

// The streams a connection has started, each with the handle that stops it. One owner,
// no lock.
struct Subscriptions {
    struct CameraStop {
        runtime::Watch<bool>::Sender stop;
        std::uint32_t first = 0;
        std::uint64_t second = 0;
    };

    std::unordered_map<std::string, StreamHandle> csi_stops;
    std::unordered_map<std::string, StreamHandle> raw_stops;
    std::unordered_map<std::string, CameraStop> camera_stops;
    std::unordered_map<std::string, runtime::Watch<bool>::Sender> mic_stops;

    // Stops every stream and empties every map; returns at once. The record stays usable.
    void stop_all();
};

}  // namespace ostrel::client
