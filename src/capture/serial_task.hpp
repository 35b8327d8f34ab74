#pragma once
// The per-board serial task: one task per attached board that owns its port, verifies its
// firmware through the information block, writes command lines, reads the 0x00-delimited frame
// stream and forwards binary frames while a run is active, and escalates recovery when an
// unverified board stays silent.
//
//     serial::SerialEnvironment env{rt.executor(), opener, serial::system_port_enumerator()};
//     auto registry = state::DeviceRegistry::with_profile(profile, env);
//     auto handle = registry->attach(spec);   // the task runs until handle->cancel is cancelled

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "capture/device_registry.hpp"
#include "capture/info_block.hpp"
#include "capture/port_list.hpp"
#include "capture/serial_port.hpp"
#include "runtime/clock.hpp"
#include "runtime/doorbell.hpp"

namespace tessaline::serial {

inline constexpr std::string_view kLogTarget = "tessaline::serial";
inline constexpr std::string_view kMetricsTarget = "csi_metrics";

// The waits and time limits of the serial task, with their production values.
struct Timing {
    Duration retry_wait{800};        // after a failed open and after a lost connection
    Duration rts_pulse{100};         // RTS held on for the bridge reset and the USB-JTAG pulse
    Duration settle{700};            // from the hand-over to the first exchange
    Duration write_limit{2000};      // every write: quiesce, info, restart, command lines
    Duration info_reply{2000};       // for the information block after the request
    Duration quiesce_drain{500};     // draining the stale stream after "q"
    Duration metrics_period{1000};   // the throughput line
    Duration reverify_period{3000};  // re-verification turns of an unverified board
};

// What the serial tasks need from their surroundings.
struct SerialEnvironment {
    boost::asio::any_io_executor executor;         // each task runs on its own strand of it
    std::shared_ptr<PortOpener> opener;            // opens the boards' ports
    std::shared_ptr<const PortEnumerator> enumerator;  // finds re-enumerated boards by serial
    Timing timing{};
};

// The longest frame the connection assembles (a legal frame is under 1 KiB): bytes that grow a
// frame past this without a 0x00 are dropped up to the next 0x00, so a board printing at the
// wrong rate cannot grow memory without bound.
inline constexpr std::size_t kMaxFrameBytes = 64 * 1024;

// The terminal fault recorded when every automated recovery step failed.
inline constexpr std::string_view kTerminalFaultText =
    "unresponsive after every automated recovery step (firmware restart, USB-JTAG reset pulse) \u2014 the "
    "application does not boot. Press the board's EN/reset button, replug the cable, or power-cycle the port "
    "(e.g. `uhubctl -a cycle` on a power-switchable hub).";

inline constexpr std::string_view kCollectingRefusal = "collection is running; CLI is locked until stop";

// The failure of one information exchange; `text` is what callers log and report.
struct InfoExchangeError {
    enum class Kind { Unverified, Link, ChipFault };
    Kind kind;
    std::string text;
};

using InfoExchangeResult = std::variant<DeviceInfo, InfoExchangeError>;

enum class ConnectionEnd { LinkLost, Cancelled };

// A buffered reader over the read half of an open port (8192 bytes), shared by the frame
// loop and the exchanges. Reads are asynchronous and complete on the calling task's strand;
// whatever a read delivers stays in the buffer until taken, so no byte is lost when a pass or
// a time limit ends.
class PortReader {
public:
    static constexpr std::size_t kCapacity = 8192;

    // `wake` is rung whenever a read completes.
    PortReader(SerialPort& port, runtime::Doorbell wake);
    ~PortReader();
    PortReader(const PortReader&) = delete;
    PortReader& operator=(const PortReader&) = delete;

    // Bytes read and not yet taken.
    std::span<const std::uint8_t> buffered() const;
    void consume(std::size_t n);

    // How the stream ended (Eof or Failed), once a read has said so; it stays said.
    const std::optional<IoResult>& ended() const;

    bool read_pending() const;
    // Starts a read when none is pending, nothing is buffered and the stream has not ended.
    void start_read(const boost::asio::any_io_executor& strand);
    // Takes what the port holds at this moment, without waiting and without a trip through
    // the scheduler, when no read is pending: true when bytes came or the stream ended.
    bool read_now();
    // True when the last read took at least half the buffer: the port likely holds more.
    bool backlog_likely() const;
    // Cancels a pending read and waits for it to finish (what it read stays buffered).
    boost::asio::awaitable<void> settle();
    // Reads more before `deadline`: true when bytes came or the stream ended, false on time-out.
    boost::asio::awaitable<bool> fill(runtime::Deadline deadline);

    // Takes one line, up to and including a line feed, appending it to `line`; waits no longer
    // than `deadline`. Ok (a line, or the last bytes before the end), TimedOut, Eof or Failed.
    boost::asio::awaitable<IoStatus> read_line(std::string& line, runtime::Deadline deadline);

private:
    struct State;
    SerialPort& port_;
    std::shared_ptr<State> state_;
};

// Writes the whole of `bytes` within `limit` on a blocking worker.
boost::asio::awaitable<IoResult> write_on_worker(SerialPort& port, std::string bytes, Duration limit);

// Quiets a board that may still be streaming: writes "q\r\n", drains for `timing.quiesce_drain`
// and returns the first 8192 bytes drained. Never fails.
boost::asio::awaitable<std::string> quiesce_stale_stream(SerialPort& port, PortReader& reader,
                                                         std::string_view port_name, const Timing& timing);

// The reply of one information exchange as it arrives. Each search for "END-INFO" looks only at
// the bytes added since the last search and the few before them (where the word may have
// begun), so a board that prints a great deal before its block, or never answers at all, costs
// work in proportion to what it printed.
class InfoReplyBuffer {
public:
    // The reply so far; reads append to it.
    std::string& bytes() { return bytes_; }
    const std::string& bytes() const { return bytes_; }
    // Whether the reply holds "END-INFO", anywhere, as raw bytes.
    bool holds_end();
    // How many bytes the searches have looked at so far.
    std::uint64_t bytes_searched() const { return searched_; }

private:
    std::string bytes_;
    std::size_t checked_ = 0;  // bytes_ up to here have been searched
    std::uint64_t searched_ = 0;
};

// One information exchange: "\r\ninfo\r\n", then whole lines until the reply holds "END-INFO";
// on time-out the prior bytes and the reply are searched for boot faults. The reply collects
// in `reply` when given.
boost::asio::awaitable<InfoExchangeResult> do_info_exchange(SerialPort& port, PortReader& reader,
                                                            std::string_view prior, const Timing& timing);
boost::asio::awaitable<InfoExchangeResult> do_info_exchange(SerialPort& port, PortReader& reader,
                                                            std::string_view prior, const Timing& timing,
                                                            InfoReplyBuffer& reply);

// The recovery state of one connection.
struct RecoveryState {
    std::uint32_t failed_attempts = 0;
    bool restart_sent = false;
    bool pulse_sent = false;
    std::uint32_t restarts_before = 0;
};

// The USB-JTAG reset pulse, sent through the connection's own port: DTR off, RTS on, DTR off,
// `hold`, RTS off. The error text names the line change that failed.
boost::asio::awaitable<std::optional<std::string>> usb_jtag_reset_pulse(SerialPort& port, Duration hold);

// Records the terminal fault unless a fault is already recorded.
void declare_terminal_fault(state::DeviceHandle& handle, std::string_view port);

// Runs one open connection until the link fails or the handle's token is cancelled. While it
// runs, the handle's link is this connection's own queue of lines, written after the lines of
// the shared queue and never by another connection. The doorbell must already be attached to
// both receivers and to the token.
boost::asio::awaitable<ConnectionEnd> run_serial_connection(std::unique_ptr<SerialPort> port,
                                                            std::shared_ptr<state::DeviceHandle> handle,
                                                            runtime::Channel<std::string>::Receiver& command_rx,
                                                            runtime::Channel<state::InfoRequest>::Receiver& info_rx,
                                                            runtime::Doorbell wake, const Timing& timing);

// The name of the port that now carries `serial` (compared normalised), or none.
std::optional<std::string> resolve_port_by_serial(std::string_view serial, const PortEnumerator& enumerator);

// The board's serial task: opens, resets and purges the port, runs connections and reconnects
// after every loss until the handle's token is cancelled.
boost::asio::awaitable<void> run_serial_task(std::shared_ptr<state::DeviceHandle> handle,
                                             runtime::Channel<std::string>::Receiver command_rx,
                                             runtime::Channel<state::InfoRequest>::Receiver info_rx,
                                             std::shared_ptr<const SerialEnvironment> environment);

// Builds the board's handle and starts its serial task, detached. Does not register it.
std::shared_ptr<state::DeviceHandle> spawn_device(state::DeviceAttachSpec spec,
                                                  std::shared_ptr<const SerialEnvironment> environment);

}  // namespace tessaline::serial
