// The termios serial backend.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "capture/serial_port.hpp"
#include "capture/serial_rate.hpp"

namespace tessaline::serial {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

util::Error errno_error(int err) { return util::Error(errno_text(err)); }

// Milliseconds left until `deadline`, clamped to what poll() takes.
int millis_left(Clock::time_point deadline) {
    // The cast drops fractions, so 0.9 ms left counts as 0 and the callers take the limit as
    // reached. A longer wait is cut to 1,000,000 ms; the callers loop and ask again, so the cut
    // shortens one poll and not the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Raw 8N1, receiver on, modem control lines ignored, no flow control of any kind.
int configure_raw(int fd) {
    struct termios tio {};
    if (::tcgetattr(fd, &tio) != 0) return errno;
    ::cfmakeraw(&tio);
    // cfmakeraw leaves the stop bits and hardware flow control as the last user of the device set
    // them, so they are cleared here; the rest of the mask states 8N1 in full.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;  // with O_NONBLOCK: EAGAIN when empty, so a read of 0 means the end
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return errno;
    return 0;
}

}  // namespace

// Owns the open device through the Asio descriptor. fd is a plain copy of the same number for the
// direct system calls and must not be closed on its own. A null impl_ marks a closed port.
struct PosixSerialPort::Impl {
    explicit Impl(const net::any_io_executor& executor, int fd) : descriptor(executor, fd), fd(fd) {}
    net::posix::stream_descriptor descriptor;
    int fd;
};

util::Result<std::unique_ptr<SerialPort>> PosixSerialPort::open(const net::any_io_executor& executor,
                                                                 std::string_view name, std::uint32_t rate) {
    const std::string path(name);
    // O_NONBLOCK keeps the open from waiting for a carrier, and the read and write loops below
    // depend on it to get EAGAIN instead of blocking past their limit. O_NOCTTY keeps the device
    // from becoming the process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno_error(errno);

    auto fail = [fd](util::Error error) -> util::Result<std::unique_ptr<SerialPort>> {
        ::close(fd);
        return error;
    };
    // The lock comes before any setting is touched, so a refused open leaves the line of the
    // program that holds it unchanged. LOCK_NB makes a held lock fail at once with EWOULDBLOCK,
    // which gets its own text.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) return fail(util::Error(std::string(kPortBusyText)));
        return fail(errno_error(err));
    }
    if (const int err = configure_raw(fd); err != 0) return fail(errno_error(err));
    // termios treats speed 0 as hang up, not as a rate, so it is refused before it reaches the
    // driver.
    if (rate == 0) return fail(util::Error("invalid baud rate 0"));
    if (const int err = set_line_rate(fd, rate); err != 0) return fail(errno_error(err));

    try {
        auto impl = std::make_unique<Impl>(executor, fd);
        return std::unique_ptr<SerialPort>(new PosixSerialPort(path, executor, std::move(impl)));
    } catch (const std::exception& e) {
        return fail(util::Error(e.what()));
    }
}

util::Result<std::unique_ptr<SerialPort>> open_system_port(const net::any_io_executor& executor,
                                                           std::string_view name, std::uint32_t rate) {
    return PosixSerialPort::open(executor, name, rate);
}

PosixSerialPort::PosixSerialPort(std::string name, net::any_io_executor executor, std::unique_ptr<Impl> impl)
    : name_(std::move(name)), executor_(std::move(executor)), impl_(std::move(impl)) {}

PosixSerialPort::~PosixSerialPort() { close(); }

int PosixSerialPort::native_handle() const { return impl_ ? impl_->fd : -1; }

void PosixSerialPort::close() {
    if (!impl_) return;
    boost::system::error_code ignored;
    // A pending read completes as aborted; its handler holds nothing of this object. Resetting
    // impl_ below is what makes a second close() return at once.
    impl_->descriptor.cancel(ignored);
    // Closing the descriptor drops the flock with it.
    impl_->descriptor.close(ignored);
    impl_.reset();
}

namespace {

util::Result<void> change_line(int fd, int line, bool level) {
    if (fd < 0) return util::Error("port is closed");
    // TIOCMBIS raises and TIOCMBIC lowers just the bits in the mask, so changing RTS leaves DTR as
    // it is and no read of the current lines is needed.
    int bits = line;
    if (::ioctl(fd, level ? TIOCMBIS : TIOCMBIC, &bits) != 0) return errno_error(errno);
    return util::ok();
}

}  // namespace

util::Result<void> PosixSerialPort::set_dtr(bool level) { return change_line(native_handle(), TIOCM_DTR, level); }

util::Result<void> PosixSerialPort::set_rts(bool level) { return change_line(native_handle(), TIOCM_RTS, level); }

util::Result<void> PosixSerialPort::set_rate(std::uint32_t rate) {
    const int fd = native_handle();
    if (fd < 0) return util::Error("port is closed");
    if (rate == 0) return util::Error("invalid baud rate 0");
    if (const int err = set_line_rate(fd, rate); err != 0) return errno_error(err);
    return util::ok();
}

util::Result<void> PosixSerialPort::purge() {
    const int fd = native_handle();
    if (fd < 0) return util::Error("port is closed");
    if (impl_) {
        boost::system::error_code ignored;
        impl_->descriptor.cancel(ignored);
    }
    if (::tcflush(fd, TCIOFLUSH) != 0) return errno_error(errno);
    return util::ok();
}

IoResult PosixSerialPort::write_all(std::span<const std::uint8_t> bytes, Duration limit) {
    const int fd = native_handle();
    if (fd < 0) return IoResult::failed("port is closed");
    const auto deadline = Clock::now() + limit;
    std::size_t done = 0;
    // A short write goes on from where it stopped: if 64 of 100 bytes are taken, the next write
    // starts at byte 64, and a limit that then passes reports 64. The clock is looked at just when
    // the system takes nothing, so even a zero limit gets one attempt.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return IoResult::failed("failed to write whole buffer", done);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::failed(errno_text(errno), done);
        // The output buffer is full: wait for room until the limit.
        struct pollfd p {fd, POLLOUT, 0};
        const int left = millis_left(deadline);
        if (left == 0) return IoResult::timed_out(done);
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR) return IoResult::failed(errno_text(errno), done);
        if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) return IoResult::failed(errno_text(EIO), done);
    }
    return IoResult::done(done);
}

IoResult PosixSerialPort::read_some(std::span<std::uint8_t> buffer, Duration limit) {
    const int fd = native_handle();
    if (fd < 0) return IoResult::failed("port is closed");
    // A read of no bytes returns 0, which the loop below would take for the end of the stream.
    if (buffer.empty()) return IoResult::done(0);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Reading before waiting lets a zero limit collect what has already arrived;
        // PortReader::read_now relies on that.
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) return IoResult::done(static_cast<std::size_t>(n));
        if (n == 0) return IoResult::eof();
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::failed(errno_text(errno));
        struct pollfd p {fd, POLLIN, 0};
        const int left = millis_left(deadline);
        if (left == 0) return IoResult::timed_out(0);
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR) return IoResult::failed(errno_text(errno));
        // Readable, hung up or in error: the next read() tells which.
    }
}

void PosixSerialPort::start_async_read(std::span<std::uint8_t> buffer, ReadHandler handler) {
    if (!impl_) {
        net::post(executor_, [h = std::move(handler)]() mutable { std::move(h)(IoResult::failed("port is closed")); });
        return;
    }
    // The executor is taken from the handler before the handler is moved into the lambda. The
    // lambda has no associated executor of its own, so bind_executor puts it back; otherwise the
    // completion would run on the descriptor's executor.
    auto ex = net::get_associated_executor(handler, impl_->descriptor.get_executor());
    impl_->descriptor.async_read_some(
        net::buffer(buffer.data(), buffer.size()),
        net::bind_executor(ex, [h = std::move(handler)](const boost::system::error_code& ec, std::size_t n) mutable {
            if (n > 0) return std::move(h)(IoResult::done(n));
            if (!ec) return std::move(h)(IoResult::eof());
            if (ec == net::error::operation_aborted) return std::move(h)(IoResult::cancelled());
            if (ec == net::error::eof) return std::move(h)(IoResult::eof());
            std::move(h)(IoResult::failed(ec.message()));
        }));
}

void PosixSerialPort::cancel() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->descriptor.cancel(ignored);
}

}  // namespace tessaline::serial
