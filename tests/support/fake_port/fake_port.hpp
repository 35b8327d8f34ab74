#pragma once
// In-memory serial ports for unit tests.
//
// A FakePort is the far end of one named port: the test pushes the bytes the host will read
// (and an end of stream or a read error at a chosen point), reads back what the host wrote,
// sees every control-line change and purge on a timeline, and switches faults on: a failed
// open, stalled or failing writes, failing line changes, a failing purge. A peer callback (or
// the simple trigger/reply script) answers the host's writes, which is how a simulated board
// plugs in.
//
// FakePortHub is the PortOpener that hands out the fake ports by name. Like the real backend
// it lets one user at a time open a port: a second open is refused while the first is open.
//
//     testsupport::FakePortHub hub(io.get_executor());
//     auto board = hub.add("/dev/ttyACM0");
//     board->reply_to("info\r\n", "MORROWFIN/1.0\r\nEND-INFO\r\n");
//     auto port = hub.open("/dev/ttyACM0", 115200);   // what the code under test does

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/serial_port.hpp"

namespace testsupport {

namespace net = boost::asio;
using tessaline::serial::Duration;
using tessaline::serial::IoResult;

// One thing that happened to the port, in order, with its time.
struct PortEvent {
    enum class Kind { Open, Close, Dtr, Rts, Purge };
    Kind kind;
    bool level = false;     // Dtr and Rts: the level asked for
    bool succeeded = true;  // false when an injected fault refused it
    std::chrono::steady_clock::time_point at;
};

class FakePort : public std::enable_shared_from_this<FakePort> {
public:
    FakePort(std::string name, net::any_io_executor executor);

    const std::string& name() const { return name_; }

    // ---- The board's side --------------------------------------------------------------
    void push(std::string_view bytes);
    void push(std::span<const std::uint8_t> bytes);
    // After the bytes pushed so far, reads see the end of the stream (and keep seeing it).
    void push_eof();
    // After the bytes pushed so far, one read fails with `text`.
    void push_read_error(std::string text);

    // Everything the host wrote, in order; take_written() also empties the record.
    std::string written() const;
    std::string take_written();
    // Waits up to `limit` until what the host wrote contains `needle`.
    bool wait_written(std::string_view needle, Duration limit) const;
    // Waits up to `limit` until the host has taken every byte pushed so far and waits in a read
    // for more. A host that reads only once it has nothing else to do (the serial task) has then
    // dealt with all it read.
    bool wait_read_waiting(Duration limit) const;

    // Called (outside the port's lock) with each chunk the host writes; may push replies.
    using Peer = std::function<void(FakePort& port, std::span<const std::uint8_t> written)>;
    void set_peer(Peer peer);
    // Called (outside the port's lock) with each control-line change that succeeded.
    using LinePeer = std::function<void(PortEvent::Kind line, bool level)>;
    void set_line_peer(LinePeer peer);
    // Whenever what the host wrote since the last match contains `trigger`, push `reply`;
    // `times` < 0 means every time.
    void reply_to(std::string trigger, std::string reply, int times = -1);

    std::vector<PortEvent> timeline() const;

    // ---- Faults ---------------------------------------------------------------------------
    // Opens fail with `text` (the next `count` opens, or every open when count < 0).
    void fail_opens(std::string text, int count = -1);
    // Writes accept nothing and time out at their limit while set.
    void stall_writes(bool on);
    // Writes fail with `text` (empty: writes work again).
    void fail_writes(std::string text);
    // Writes accept zero bytes (reported as a failed write) while set.
    void zero_writes(bool on);
    // DTR/RTS changes fail with `text`, like "Inappropriate ioctl for device" on a pty; the
    // first `after` changes from now on still succeed.
    void fail_lines(std::string text, int after = 0);
    void fail_purge(std::string text);
    // Line-rate changes fail with `text` (empty: they work again).
    void fail_rate_changes(std::string text);

    // The host's current line rate (set by the open and by set_rate), 0 before the first open.
    std::uint32_t rate() const;
    // Every rate the host set with set_rate, in order.
    std::vector<std::uint32_t> rate_changes() const;

    bool is_open() const;
    int open_count() const;

private:
    friend class FakePortHub;
    friend class OpenFakePort;
    struct Chunk {
        enum class Kind { Data, Eof, Error } kind;
        std::string bytes;  // Data: the bytes; Error: the text
    };
    struct PendingRead {
        std::span<std::uint8_t> buffer;
        tessaline::serial::ReadHandler handler;
    };

    util::Result<void> open_locked();
    void close_locked();
    // Takes what a read would return right now, or nullopt when nothing is ready.
    std::optional<IoResult> take_locked(std::span<std::uint8_t> buffer);
    // Completes a pending asynchronous read if something is ready.
    void service_pending_locked();
    void record_locked(PortEvent::Kind kind, bool level, bool succeeded);
    void host_wrote(std::span<const std::uint8_t> bytes);

    util::Result<void> set_line(PortEvent::Kind kind, bool level);
    util::Result<void> purge();
    util::Result<void> set_rate(std::uint32_t rate);
    IoResult write_all(std::span<const std::uint8_t> bytes, Duration limit);
    IoResult read_some(std::span<std::uint8_t> buffer, Duration limit);
    void start_async_read(std::span<std::uint8_t> buffer, tessaline::serial::ReadHandler handler);
    void cancel();

    const std::string name_;
    net::any_io_executor executor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Chunk> incoming_;
    std::string written_;
    std::vector<PortEvent> timeline_;
    std::optional<PendingRead> pending_;
    Peer peer_;
    LinePeer line_peer_;
    struct Trigger {
        std::string trigger, reply;
        int times;
    };
    std::vector<Trigger> triggers_;
    std::string unmatched_;  // written since the last trigger matched
    bool open_ = false;
    int opens_ = 0;
    std::string open_failure_;
    int open_failures_left_ = 0;
    bool stall_writes_ = false;
    bool zero_writes_ = false;
    std::string write_failure_;
    std::string line_failure_;
    int line_changes_before_failure_ = 0;
    std::string purge_failure_;
    std::string rate_failure_;
    std::uint32_t rate_ = 0;
    std::vector<std::uint32_t> rate_changes_;
};

class FakePortHub final : public tessaline::serial::PortOpener {
public:
    explicit FakePortHub(net::any_io_executor executor) : executor_(std::move(executor)) {}

    // Adds (or returns the existing) port named `name`.
    std::shared_ptr<FakePort> add(const std::string& name);
    // Removes a port: later opens fail with "No such file or directory"; an open port sees EOF.
    void remove(const std::string& name);
    std::shared_ptr<FakePort> find(const std::string& name) const;

    util::Result<std::unique_ptr<tessaline::serial::SerialPort>> open(std::string_view name,
                                                                       std::uint32_t rate) override;
    // The rate of every successful open, in order.
    std::vector<std::pair<std::string, std::uint32_t>> opens() const;

private:
    net::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakePort>, std::less<>> ports_;
    std::vector<std::pair<std::string, std::uint32_t>> opens_;
};

}  // namespace testsupport
