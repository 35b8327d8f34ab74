#pragma once
// A serial port as the board side sees it: open by name at a rate (8N1, no flow control),
// control lines, purge, writes and reads bounded by a time limit, and asynchronous reads
// through Asio. Every failure is a value; nothing here throws.
//
// Implementations: the operating system's port (PosixSerialPort, termios, below, on Linux;
// WindowsSerialPort, serial_windows.cpp, on Windows), reached through open_system_port and
// SystemPortOpener, and the in-memory fake in tests/support/fake_port for unit tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>

#include "util/error.hpp"

namespace tessaline::serial {

namespace net = boost::asio;

// How one read or write ended.
enum class IoStatus {
    Ok,         // `count` bytes moved
    TimedOut,   // the time limit passed; `count` bytes moved before it (a read returns them)
    Eof,        // the other end is gone (a read of zero bytes)
    Cancelled,  // an asynchronous read was cancelled before any byte arrived
    Failed,     // the operating system refused; `error` holds its text
};

struct IoResult {
    IoStatus status = IoStatus::Ok;
    std::size_t count = 0;
    std::string error;  // the operating system's text for Failed, else empty

    bool ok() const { return status == IoStatus::Ok; }

    static IoResult done(std::size_t n) { return {IoStatus::Ok, n, {}}; }
    static IoResult timed_out(std::size_t n) { return {IoStatus::TimedOut, n, {}}; }
    static IoResult eof() { return {IoStatus::Eof, 0, {}}; }
    static IoResult cancelled() { return {IoStatus::Cancelled, 0, {}}; }
    static IoResult failed(std::string text, std::size_t n = 0) { return {IoStatus::Failed, n, std::move(text)}; }
};

using Duration = std::chrono::milliseconds;
using ReadHandler = net::any_completion_handler<void(IoResult)>;

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // The name the port was opened by.
    virtual const std::string& name() const = 0;

    // Control lines. On a pseudo-terminal these fail ("Inappropriate ioctl for device"): an
    // ordinary failed line change, reported as a value.
    virtual util::Result<void> set_dtr(bool level) = 0;
    virtual util::Result<void> set_rts(bool level) = 0;

    // Changes the line rate of the open port, both directions, keeping 8N1. A port that cannot
    // change it says so.
    virtual util::Result<void> set_rate(std::uint32_t rate) {
        (void)rate;
        return util::Error("this port cannot change its line rate");
    }

    // Aborts pending transfers (a pending asynchronous read completes Cancelled) and discards
    // both the input and the output buffer.
    virtual util::Result<void> purge() = 0;

    // Writes every byte, waiting no longer than `limit` in all. TimedOut carries the number
    // written before the limit; a write the system accepts no byte of is Failed.
    virtual IoResult write_all(std::span<const std::uint8_t> bytes, Duration limit) = 0;

    // Reads what is available, waiting up to `limit` for the first byte. Every byte taken from
    // the port is in `buffer` and counted, whatever the status: a limit never loses data.
    // Ok with count > 0, TimedOut with count 0, Eof, or Failed.
    virtual IoResult read_some(std::span<std::uint8_t> buffer, Duration limit) = 0;

    // Starts one asynchronous read of what is available into `buffer` (which must outlive it);
    // the handler runs on its associated executor with Ok (count > 0), Eof, Failed, or
    // Cancelled after cancel(). At most one asynchronous read at a time.
    virtual void start_async_read(std::span<std::uint8_t> buffer, ReadHandler handler) = 0;

    // Cancels a pending asynchronous read. Bytes it already took are never dropped: a read
    // that completed first still delivers them.
    virtual void cancel() = 0;

    // Closes the port and releases its lock. Idempotent; the destructor closes too.
    virtual void close() = 0;
};

// The Asio-style form of start_async_read: works with callbacks, use_awaitable, deferred, ...
template <class CompletionToken>
auto async_read_some(SerialPort& port, std::span<std::uint8_t> buffer, CompletionToken&& token) {
    return net::async_initiate<CompletionToken, void(IoResult)>(
        [&port, buffer](auto handler) { port.start_async_read(buffer, std::move(handler)); }, token);
}

// Opens ports by name; the serial task gets one so tests can hand it fake ports.
class PortOpener {
public:
    virtual ~PortOpener() = default;
    // Opens `name` at `rate` baud, 8 data bits, no parity, 1 stop bit, no flow control, and
    // takes an exclusive lock on it. The error's message is the system's text.
    virtual util::Result<std::unique_ptr<SerialPort>> open(std::string_view name, std::uint32_t rate) = 0;
};

// The operating system's serial port (serial_posix.cpp on Linux, serial_windows.cpp on
// Windows): 8N1 at any rate the driver accepts, no flow control, opened exclusively (a second
// open gets kPortBusyText). On Windows a name such as COM12 is opened as \\.\COM12.
util::Result<std::unique_ptr<SerialPort>> open_system_port(const net::any_io_executor& executor,
                                                           std::string_view name, std::uint32_t rate);

class SystemPortOpener final : public PortOpener {
public:
    explicit SystemPortOpener(net::any_io_executor executor) : executor_(std::move(executor)) {}
    util::Result<std::unique_ptr<SerialPort>> open(std::string_view name, std::uint32_t rate) override {
        return open_system_port(executor_, name, rate);
    }

private:
    net::any_io_executor executor_;
};

// The termios backend. Any rate the driver accepts, standard or not. Every open takes an
// exclusive advisory lock (flock) on the device: a second open of a port that is open
// anywhere, even by root, is refused with the text "port is busy: another program has it open".
class PosixSerialPort final : public SerialPort {
public:
    static util::Result<std::unique_ptr<SerialPort>> open(const net::any_io_executor& executor, std::string_view name,
                                                          std::uint32_t rate);

    ~PosixSerialPort() override;
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    const std::string& name() const override { return name_; }
    util::Result<void> set_dtr(bool level) override;
    util::Result<void> set_rts(bool level) override;
    util::Result<void> set_rate(std::uint32_t rate) override;
    util::Result<void> purge() override;
    IoResult write_all(std::span<const std::uint8_t> bytes, Duration limit) override;
    IoResult read_some(std::span<std::uint8_t> buffer, Duration limit) override;
    void start_async_read(std::span<std::uint8_t> buffer, ReadHandler handler) override;
    void cancel() override;
    void close() override;

    // The file descriptor (for tests and diagnostics); -1 once closed.
    int native_handle() const;

private:
    struct Impl;
    PosixSerialPort(std::string name, net::any_io_executor executor, std::unique_ptr<Impl> impl);
    std::string name_;
    net::any_io_executor executor_;
    std::unique_ptr<Impl> impl_;
};

class PosixPortOpener final : public PortOpener {
public:
    explicit PosixPortOpener(net::any_io_executor executor) : executor_(std::move(executor)) {}
    util::Result<std::unique_ptr<SerialPort>> open(std::string_view name, std::uint32_t rate) override {
        return PosixSerialPort::open(executor_, name, rate);
    }

private:
    net::any_io_executor executor_;
};

// The text of the error a second open of a locked port gets.
inline constexpr std::string_view kPortBusyText = "port is busy: another program has it open";

}  // namespace tessaline::serial
