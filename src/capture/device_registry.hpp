#pragma once
// The attached boards: one shared DeviceHandle per board whose serial task runs, kept by key
// (the pool's device id) in the DeviceRegistry. The handle is how the rest of the daemon talks
// to a board's serial task: command lines, information requests, the frame broadcast, the
// cached information block, the flags, and the token that stops the task.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "boardconfig/device_info.hpp"
#include "boardconfig/profile.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/locked.hpp"
#include "runtime/oneshot.hpp"

namespace tessaline {

using DeviceInfo = boardconfig::DeviceInfo;

}  // namespace tessaline

namespace tessaline::serial {
struct SerialEnvironment;
}  // namespace tessaline::serial

namespace tessaline::state {

inline constexpr std::size_t kCommandQueueCapacity = 64;
inline constexpr std::size_t kFrameBroadcastCapacity = 1024;
inline constexpr std::size_t kInfoQueueCapacity = 4;

// One binary frame of a board, without its 0x00 terminator.
using Frame = std::vector<std::uint8_t>;

// The answer to an information request: the board's information, or the error text.
using InfoReply = std::variant<DeviceInfo, std::string>;

// An information request: the slot the serial task answers in. A reply to a requester that
// stopped waiting is dropped.
struct InfoRequest {
    runtime::Oneshot<InfoReply>::Sender reply;
};

// A line meant for one connection to the board only (see Link).
struct BoundLine {
    std::string text;
    // Sent true once the line is written on that connection; dropped unsent when it never is.
    runtime::Oneshot<bool>::Sender written;
};

// One connection of the serial task to the board, as a sender of lines that make sense only
// together on it (a configuration) sees it. Its queue is the connection's own: a line still
// queued when the connection ends is never written, neither to this board nor to the board the
// next connection finds (reset, or at least not the board the lines were meant for), and every
// send on it fails from then on.
struct Link {
    std::uint64_t connection = 0;  // the serial task's `connections` when it opened this one
    runtime::Channel<BoundLine>::Sender lines;
};

// A request to attach a board.
struct DeviceAttachSpec {
    std::string key;                        // registry key: the pool's device id
    std::string port;                       // the port name to open first
    std::optional<std::string> usb_serial;  // finds the board again after it re-enumerates
    // The USB serial number the port list gives the board, when the board is known by it: the
    // board is on whichever port lists it, and a port that does not carries another board.
    std::optional<std::string> listed_serial;
    std::optional<std::string> fault;       // the handle's starting fault
    std::uint32_t baud = 0;
    std::uint32_t verify_failures = 0;
    bool native_usb_jtag = false;           // the chip's own USB-Serial-JTAG port (vid 0x303A)
};

// One attached board's shared state; fields in their declared order.
class DeviceHandle {
public:
    DeviceHandle(const DeviceAttachSpec& request, runtime::Channel<std::string>::Sender command_tx,
                 runtime::Broadcast<Frame>::Sender frame_tx, runtime::Channel<InfoRequest>::Sender info_tx);
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    const std::string key;
    const std::optional<std::string> usb_serial;
    const std::optional<std::string> listed_serial;
    // The name given at attach; it stays when the serial task follows the board elsewhere.
    const std::string port;
    // Command lines without line endings; a send waits while 64 are queued.
    const runtime::Channel<std::string>::Sender command_tx;
    // Binary frames of a capture run; a frame sent while nobody subscribed is lost.
    const runtime::Broadcast<Frame>::Sender frame_tx;
    const runtime::Channel<InfoRequest>::Sender info_tx;
    // Held only while a value is copied or stored, never across a wait.
    runtime::Locked<std::optional<DeviceInfo>> info;
    runtime::Locked<std::optional<std::string>> fault;
    const runtime::CancellationToken cancel;
    const std::uint32_t baud;
    std::atomic<std::uint32_t> verify_failures;
    const bool native_usb_jtag;
    std::atomic<bool> collecting{false};
    std::atomic<bool> verified{false};
    // How many connections the serial task has opened to the board: each open that succeeds
    // adds one, before the firmware is verified on it. A run started on an earlier connection
    // can be told from one started on the current connection.
    std::atomic<std::uint64_t> connections{0};

    // The port the serial task uses now: `port` until it follows the board to another name.
    std::string current_port() const {
        return current_port_.with([](const std::string& p) { return p; });
    }
    void set_current_port(std::string name) {
        current_port_.with([&](std::string& p) { p = std::move(name); });
    }

    // The connection running now; none between connections. Set by the serial task.
    std::optional<Link> link() const {
        return link_.with([](const std::optional<Link>& l) { return l; });
    }
    void set_link(std::optional<Link> link) {
        link_.with([&](std::optional<Link>& l) { l = std::move(link); });
    }

    // Sets `collecting` from false to true: of two run starts at once exactly one succeeds.
    bool try_start_collecting() {
        bool expected = false;
        return collecting.compare_exchange_strong(expected, true);
    }

private:
    runtime::Locked<std::string> current_port_;
    runtime::Locked<std::optional<Link>> link_;
};

// A new handle together with the receiving ends of its two queues, which belong to the
// board's serial task (and are lent to each of its connections).
struct NewDevice {
    std::shared_ptr<DeviceHandle> handle;
    runtime::Channel<std::string>::Receiver command_rx;
    runtime::Channel<InfoRequest>::Receiver info_rx;
};

// Builds a board's handle from an attach request: a command queue of 64, a frame broadcast of
// 1024 with no subscriber, an information-request queue of 4, a new token; no information,
// `collecting` and `verified` false, the rest copied from the request.
NewDevice make_device(DeviceAttachSpec request);

class DeviceRegistry {
public:
    // An empty registry holding the edition profile, which it never calls. A registry that
    // attaches boards also needs the serial tasks' environment (serial_task.hpp).
    static std::shared_ptr<DeviceRegistry> with_profile(std::shared_ptr<const quillan::CsiProfile> profile);
    static std::shared_ptr<DeviceRegistry> with_profile(std::shared_ptr<const quillan::CsiProfile> profile,
                                                        std::shared_ptr<const serial::SerialEnvironment> serial);

    const std::shared_ptr<const quillan::CsiProfile>& profile() const { return profile_; }

    // The handle under `key`, or null.
    std::shared_ptr<DeviceHandle> get(std::string_view key) const;
    // Registers `handle` under its own key; returns the handle it replaced, or null.
    std::shared_ptr<DeviceHandle> insert(std::shared_ptr<DeviceHandle> handle);
    // Unregisters and returns the handle under `key`, or null. Its task is not stopped: the
    // caller cancels the returned handle's token.
    std::shared_ptr<DeviceHandle> remove(std::string_view key);
    // Every registered handle, sorted by key in byte order.
    std::vector<std::shared_ptr<DeviceHandle>> snapshot() const;

    // Starts a board's serial task (serial::spawn_device) and registers its new handle; a handle
    // it replaces has its token cancelled, so that task ends as after `remove`. Does not look for
    // an existing handle first. Needs a registry built with a serial environment (a registry
    // without one refuses with std::logic_error: a wiring mistake, not a runtime condition).
    std::shared_ptr<DeviceHandle> attach(DeviceAttachSpec spec);

    explicit DeviceRegistry(std::shared_ptr<const quillan::CsiProfile> profile,
                            std::shared_ptr<const serial::SerialEnvironment> serial = nullptr)
        : profile_(std::move(profile)), serial_(std::move(serial)) {}

private:
    const std::shared_ptr<const quillan::CsiProfile> profile_;
    const std::shared_ptr<const serial::SerialEnvironment> serial_;
    mutable std::shared_mutex mutex_;
    std::map<std::string, std::shared_ptr<DeviceHandle>, std::less<>> devices_;
};

}  // namespace tessaline::state
