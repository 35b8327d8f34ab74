// The Windows serial backend: Asio's serial_port on \\.\COMn, configured through the DCB.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>

#include "capture/serial_lines_windows.hpp"
#include "capture/serial_port.hpp"
#include "capture/serial_transfer_windows.hpp"
#include "util/platform.hpp"
#include "util/platform_windows.hpp"

namespace tessaline::serial {

namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(DWORD err) { return util::platform::os_error_text(static_cast<int>(err)); }

util::Error system_error(DWORD err) { return util::Error(system_text(err)); }

// Asio's texts for Windows errors come in the ANSI code page: the system's own, in UTF-8.
std::string error_text(const boost::system::error_code& ec) {
    // A value from another category, such as Asio's eof, is no Windows error number; looked up as
    // one it would give an unrelated text.
    if (ec.category() == boost::system::system_category()) return system_text(static_cast<DWORD>(ec.value()));
    return ec.message();
}

// COM10 and above open only through the device namespace, so every COMn name goes through it.
std::string device_path(std::string_view name) {
    // A name already in device form is passed on as it is, so the prefix is never added twice.
    if (name.starts_with("\\\\.\\") || name.starts_with("//./")) return std::string(name);
    // Takes COM in either case followed by digits alone, and the size check demands at least one
    // digit: com12 becomes \\.\com12, while COM or COM1x falls through unchanged.
    if (name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm') &&
        name.substr(3).find_first_not_of("0123456789") == std::string_view::npos) {
        return "\\\\.\\" + std::string(name);
    }
    return std::string(name);
}

// 8N1 at `rate`, no flow control of any kind, DTR and RTS raised as an open on Linux leaves them.
// `dcb` receives what the port was set to.
DWORD configure(HANDLE h, std::uint32_t rate, DCB& dcb) {
    dcb = DCB{};
    dcb.DCBlength = sizeof dcb;
    // The current state is read first so that the DCB members not assigned below keep the port's
    // values. GetCommState needs DCBlength set before the call.
    if (!::GetCommState(h, &dcb)) return ::GetLastError();
    dcb.BaudRate = rate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(h, &dcb)) return ::GetLastError();
    return ERROR_SUCCESS;
}

// The port's own line calls.
class PortLineCalls final : public CommLineCalls {
public:
    explicit PortLineCalls(HANDLE h) : h_(h) {}
    DWORD escape(DWORD function) override { return ::EscapeCommFunction(h_, function) ? 0 : ::GetLastError(); }
    DWORD set_state(const DCB& dcb) override {
        // SetCommState takes a pointer to non-const, hence the copy of the caller's block.
        DCB copy = dcb;
        return ::SetCommState(h_, &copy) ? 0 : ::GetLastError();
    }

private:
    HANDLE h_;
};

// Reads complete as soon as bytes have arrived and the line has been quiet for a millisecond;
// they wait for the first byte as long as it takes (time limits are the callers').
DWORD set_read_timeouts(HANDLE h) {
    COMMTIMEOUTS t{};
    // The members left at zero switch the total timeouts off, for writes too, so a blocking
    // transfer is limited by its deadline alone.
    t.ReadIntervalTimeout = 1;
    if (!::SetCommTimeouts(h, &t)) return ::GetLastError();
    return ERROR_SUCCESS;
}

// The ports this process has open, by device path in upper case. Windows refuses a second
// open of a port anywhere (the handle is shared with nobody); this refuses it inside the
// process too where the system would not (Wine's serial devices, for one).
class OpenPorts {
public:
    // Looking up and inserting are one step under the lock, so of two threads opening the same
    // port just one gets true. Each successful claim needs one release, or the port stays busy for
    // the rest of the process.
    static bool claim(const std::string& key) {
        std::lock_guard lock(mutex());
        return held().insert(key).second;
    }
    static void release(const std::string& key) {
        std::lock_guard lock(mutex());
        held().erase(key);
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // The set has no lock of its own: hold mutex() for as long as the returned reference is used.
    static std::set<std::string>& held() {
        static std::set<std::string> s;
        return s;
    }
};

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters stay as they are.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The port's own transfer calls.
class PortTransferCalls final : public TransferCalls {
public:
    explicit PortTransferCalls(HANDLE h) : h_(h) {}
    DWORD start(bool write, void* data, DWORD size, OVERLAPPED& ov) override {
        // The count pointer is null because an overlapped transfer may still be running on return;
        // transfer() asks result() for the count later. A transfer under way shows up here as
        // FALSE with ERROR_IO_PENDING, which transfer() does not treat as a failure.
        const BOOL done = write ? ::WriteFile(h_, data, size, nullptr, &ov) : ::ReadFile(h_, data, size, nullptr, &ov);
        return done ? ERROR_SUCCESS : ::GetLastError();
    }
    DWORD wait(HANDLE event, DWORD millis) override { return ::WaitForSingleObject(event, millis); }
    // The return value can be dropped: if the transfer has already ended there is nothing to
    // cancel, and transfer() learns the outcome from the wait and the result() that follow.
    void cancel(OVERLAPPED& ov) override { ::CancelIoEx(h_, &ov); }
    DWORD result(OVERLAPPED& ov, DWORD& count) override {
        // FALSE means no waiting here; transfer() calls this only once the event has been
        // signalled.
        return ::GetOverlappedResult(h_, &ov, &count, FALSE) ? ERROR_SUCCESS : ::GetLastError();
    }

private:
    HANDLE h_;
};

// One handle serves two kinds of I/O: blocking calls run through transfer() with an event of their
// own, and asynchronous reads go through Asio. A null port_ is the closed state, which the I/O and
// line methods test before they touch the handle. The object takes over the OpenPorts claim made
// by open_system_port and gives it back in close().
class WindowsSerialPort final : public SerialPort {
public:
    WindowsSerialPort(std::string name, std::string key, net::any_io_executor executor,
                      std::unique_ptr<net::serial_port> port, const DCB& configured)
        : name_(std::move(name)),
          key_(std::move(key)),
          executor_(std::move(executor)),
          port_(std::move(port)),
          line_calls_(port_->native_handle()),
          lines_(line_calls_, configured) {}
    ~WindowsSerialPort() override { close(); }
    WindowsSerialPort(const WindowsSerialPort&) = delete;
    WindowsSerialPort& operator=(const WindowsSerialPort&) = delete;

    const std::string& name() const override { return name_; }

    util::Result<void> set_dtr(bool level) override {
        return line_result([&] { return lines_.set_dtr(level); });
    }
    util::Result<void> set_rts(bool level) override {
        return line_result([&] { return lines_.set_rts(level); });
    }

    util::Result<void> set_rate(std::uint32_t rate) override {
        // The rate is refused here only while the port is open; on a closed port line_result
        // answers, so the caller hears "port is closed" even for rate 0.
        if (rate == 0 && handle() != INVALID_HANDLE_VALUE) return util::Error("invalid baud rate 0");
        return line_result([&] { return lines_.set_rate(rate); });
    }

    util::Result<void> purge() override {
        const HANDLE h = handle();
        if (h == INVALID_HANDLE_VALUE) return util::Error("port is closed");
        // Has to come before PurgeComm: it raises the cancel count, so a pending asynchronous read
        // ends as cancelled. Aborted by the purge alone, that read would be reported as a failed
        // device.
        cancel();
        if (!::PurgeComm(h, PURGE_RXABORT | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_TXCLEAR)) {
            return system_error(::GetLastError());
        }
        return util::ok();
    }

    IoResult write_all(std::span<const std::uint8_t> bytes, Duration limit) override {
        const HANDLE h = handle();
        if (h == INVALID_HANDLE_VALUE) return IoResult::failed("port is closed");
        // One deadline covers the whole buffer; the chunks share it and do not each get `limit`.
        const auto deadline = Clock::now() + limit;
        PortTransferCalls calls(h);
        std::size_t done = 0;
        while (done < bytes.size()) {
            // At most 1 MiB goes into a transfer, which also keeps the size within a DWORD: 2.5
            // MiB are written as 1, 1 and 0.5 MiB.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
            // transfer() has one pointer for both directions; when writing it only copies out of
            // it, so the const_cast leads to no change of the caller's bytes.
            const auto t = transfer(calls, true, const_cast<std::uint8_t*>(bytes.data() + done), chunk, deadline);
            // Added before the outcome is looked at, so a failure or timeout also reports the
            // bytes that had already gone out.
            done += t.count;
            if (!t.failure.empty()) return IoResult::failed(t.failure, done);
            if (t.timed_out) return IoResult::timed_out(done);
            // A transfer that succeeds without moving a byte would otherwise be repeated with no
            // progress.
            if (t.count == 0) return IoResult::failed("failed to write whole buffer", done);
        }
        return IoResult::done(done);
    }

    IoResult read_some(std::span<std::uint8_t> buffer, Duration limit) override {
        const HANDLE h = handle();
        if (h == INVALID_HANDLE_VALUE) return IoResult::failed("port is closed");
        // Without this an empty buffer would lead to a count of 0 with no error, which the end of
        // this method reports as eof.
        if (buffer.empty()) return IoResult::done(0);
        PortTransferCalls calls(h);
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
        const auto t = transfer(calls, false, buffer.data(), size, Clock::now() + limit);
        // Bytes come before any other outcome: if 3 bytes arrived and the deadline then cancelled
        // the read, the caller gets done(3) and not a timeout, since those bytes cannot be read
        // again.
        if (t.count > 0) return IoResult::done(t.count);
        if (!t.failure.empty()) return IoResult::failed(t.failure);
        if (t.timed_out) return IoResult::timed_out(0);
        return IoResult::eof();
    }

    // Only the buffer's address and size are passed on, so the memory must stay valid until the
    // handler has run.
    void start_async_read(std::span<std::uint8_t> buffer, ReadHandler handler) override {
        if (!port_) {
            // Posted, as the handler must not run inside this call. It goes to executor_ because
            // port_, the other source of an executor, is gone.
            net::post(executor_, [h = std::move(handler)]() mutable { std::move(h)(IoResult::failed("port is closed")); });
            return;
        }
        // Looked up before the handler is moved into the lambda below, which would hide the
        // handler's own executor from Asio. A handler without one gets the port's.
        auto ex = net::get_associated_executor(handler, port_->get_executor());
        // The count as the read starts tells a requested abort from a lost device: started at 4
        // and aborted at 5 it was cancelled, aborted while still at 4 it failed.
        const auto generation = cancels_->load();
        port_->async_read_some(
            net::buffer(buffer.data(), buffer.size()),
            net::bind_executor(ex, [cancels = cancels_, generation, h = std::move(handler)](const boost::system::error_code& ec,
                                                                               std::size_t n) mutable {
                // Bytes that arrived are delivered even if an error came with them.
                if (n > 0) return std::move(h)(IoResult::done(n));
                if (!ec) return std::move(h)(IoResult::eof());
                if (ec == net::error::eof) return std::move(h)(IoResult::eof());
                // An abort nobody asked for is the device going away.
                if (ec == net::error::operation_aborted && cancels->load() != generation) {
                    return std::move(h)(IoResult::cancelled());
                }
                std::move(h)(IoResult::failed(error_text(ec)));
            }));
    }

    void cancel() override {
        if (!port_) return;
        // Raised before the port is told to cancel, so a handler already running on another thread
        // finds the new count.
        ++*cancels_;
        boost::system::error_code ignored;
        port_->cancel(ignored);
    }

    void close() override {
        if (!port_) return;
        ++*cancels_;
        boost::system::error_code ignored;
        port_->cancel(ignored);
        port_->close(ignored);
        // From here on the methods see a closed port, and a second close(), such as the
        // destructor's, returns at the top.
        port_.reset();
        // Released last: while the handle is open no other open in this process can claim the
        // name.
        OpenPorts::release(key_);
    }

private:
    HANDLE handle() const { return port_ ? port_->native_handle() : INVALID_HANDLE_VALUE; }

    template <class Change>
    util::Result<void> line_result(Change change) {
        // This check guards line_calls_, which keeps a plain copy of the handle that close() does
        // not reset.
        if (handle() == INVALID_HANDLE_VALUE) return util::Error("port is closed");
        if (const DWORD err = change(); err != 0) return system_error(err);
        return util::ok();
    }

    std::string name_;
    std::string key_;  // in OpenPorts while open
    net::any_io_executor executor_;
    // Must stay declared before line_calls_ and lines_: members are initialised in declaration
    // order, and each of these is built from the one before it.
    std::unique_ptr<net::serial_port> port_;
    PortLineCalls line_calls_;
    ControlLines lines_;
    // Counts cancel() and close() calls; a read outlives the port, so it holds its own share.
    std::shared_ptr<std::atomic<std::uint64_t>> cancels_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace

util::Result<std::unique_ptr<SerialPort>> open_system_port(const net::any_io_executor& executor,
                                                           std::string_view name, std::uint32_t rate) {
    if (rate == 0) return util::Error("invalid baud rate 0");
    const std::string path = device_path(name);
    // The key comes from the full path, so com3 and \\.\COM3 both claim \\.\COM3.
    const std::string key = upper(path);
    // Returns without going through `fail`, which would release the claim of whoever has the port
    // open.
    if (!OpenPorts::claim(key)) return util::Error(std::string(kPortBusyText));
    // Undoes what has been done so far: closes the handle if one is passed, and drops the claim.
    // Failures after the claim go through it.
    auto fail = [&key](util::Error error, HANDLE h = INVALID_HANDLE_VALUE) -> util::Result<std::unique_ptr<SerialPort>> {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        OpenPorts::release(key);
        return error;
    };
    const auto wide = util::platform::widen(path);
    if (!wide) return fail(util::Error("the port name is not valid UTF-8"));
    // Opened for overlapped I/O and shared with nobody: a second open anywhere is refused.
    const HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
    // The error number is fetched at once, before another system call can replace it.
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) return fail(util::Error(std::string(kPortBusyText)));
        return fail(system_error(err));
    }
    DCB configured{};
    if (DWORD err = configure(h, rate, configured); err != ERROR_SUCCESS) return fail(system_error(err), h);
    if (DWORD err = set_read_timeouts(h); err != ERROR_SUCCESS) return fail(system_error(err), h);
    try {
        auto port = std::make_unique<net::serial_port>(executor);
        boost::system::error_code ec;
        port->assign(h, ec);
        // A handle that assign refused does not belong to `port`, so `fail` has to close it.
        if (ec) return fail(util::Error(error_text(ec)), h);
        return std::unique_ptr<SerialPort>(
            new WindowsSerialPort(std::string(name), key, executor, std::move(port), configured));
    } catch (const std::exception& e) {
        return fail(util::Error(e.what()), h);
    }
}

}  // namespace tessaline::serial
