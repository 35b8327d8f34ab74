// The termios backend against pseudo-terminals: rates, control lines, the exclusive lock,
// bounded reads and writes, and asynchronous reads.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "capture/serial_port.hpp"
#include "capture/serial_rate.hpp"

namespace {

using namespace std::chrono_literals;
using tessaline::serial::IoStatus;
using tessaline::serial::PosixSerialPort;
using tessaline::serial::SerialPort;

// A pseudo-terminal pair: the test holds the master, the code under test opens the slave.
class Pty {
public:
    // Opens the master and puts the pair in raw mode before the code under test sees the slave.
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal. EXPECT is
    // used because ASSERT returns from its function, which a constructor does not allow.
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        // The slave can be opened only after both grantpt and unlockpt, so a test must not use
        // slave() on a pair that failed here.
        EXPECT_EQ(::unlockpt(master_), 0);
        slave_ = ::ptsname(master_);
        // Raw mode switches off echo, line buffering and CR/LF translation. Without it, text
        // written on the master could come back to read() as an echo, and "\r\n" would not cross
        // unchanged.
        struct termios tio {};
        ::tcgetattr(master_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(master_, TCSANOW, &tio);
    }
    ~Pty() { close_master(); }
    const std::string& slave() const { return slave_; }
    int master() const { return master_; }
    // Hangs up the slave side, which its reader sees as the end of the stream. Setting -1 lets a
    // test call this early and the destructor call it again without closing a reused descriptor.
    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    // A short write counts as a failure. ASSERT returns only from this method, so the calling test
    // goes on after a failure.
    void write(std::string_view text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }
    // Reads from the master until `n` bytes came or a second passed.
    std::string read(std::size_t n) {
        // Returns what came, which is fewer than `n` bytes on time-out and can be more, since each
        // read takes up to 4096. Callers compare the whole string, so surplus bytes fail them too.
        std::string out;
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (out.size() < n && std::chrono::steady_clock::now() < until) {
            struct pollfd p {master_, POLLIN, 0};
            // Waiting in 50 ms slices brings the loop back to its deadline check even when nothing
            // arrives.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t got = ::read(master_, buf, sizeof buf);
            if (got <= 0) break;
            out.append(buf, std::size_t(got));
        }
        return out;
    }

private:
    int master_ = -1;
    std::string slave_;
};

// Only a view: the characters must outlive the call that uses it, as string literals do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Records a failed open and returns null, because ASSERT cannot be used in a function that returns
// a value. Each caller therefore checks the pointer with ASSERT_TRUE before using it.
std::unique_ptr<SerialPort> open_ok(boost::asio::io_context& io, const std::string& name, std::uint32_t rate) {
    auto port = PosixSerialPort::open(io.get_executor(), name, rate);
    EXPECT_TRUE(port.ok()) << (port.ok() ? "" : port.error().message());
    return port.ok() ? std::move(port).value() : nullptr;
}

TEST(PosixSerialPort, OpensAtAnyRateAndTheOtherSideSeesIt) {
    // Standard table rates and ones outside it (flash link rates, the ROM's boot rate).
    for (std::uint32_t rate : {115200u, 921600u, 2000000u, 1500000u, 74880u}) {
        SCOPED_TRACE(rate);
        Pty pty;
        boost::asio::io_context io;
        auto port = open_ok(io, pty.slave(), rate);
        ASSERT_TRUE(port);
        // Both ends of a pseudo-terminal report the slave's settings, so the rate is checked once
        // from the peer's side and once through the port's own descriptor.
        EXPECT_EQ(tessaline::serial::read_line_rate(pty.master()), rate);
        EXPECT_EQ(tessaline::serial::read_line_rate(static_cast<PosixSerialPort&>(*port).native_handle()), rate);
    }
}

TEST(PosixSerialPort, ChangesTheRateOfAnOpenPort) {
    Pty pty;
    boost::asio::io_context io;
    auto port = open_ok(io, pty.slave(), 115200);
    ASSERT_TRUE(port);
    // The last rate is the one the port was opened with, so going back is covered as well as going
    // up.
    for (std::uint32_t rate : {921600u, 2000000u, 115200u}) {
        ASSERT_TRUE(port->set_rate(rate).ok()) << rate;
        EXPECT_EQ(tessaline::serial::read_line_rate(pty.master()), rate);
    }
    // Zero is refused as an error value, and so is a change after close(), which has its own text
    // instead of a system one.
    EXPECT_FALSE(port->set_rate(0).ok());
    port->close();
    auto closed = port->set_rate(921600);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "port is closed");
}

TEST(PosixSerialPort, OpenOfAMissingPortGivesTheSystemText) {
    boost::asio::io_context io;
    auto port = PosixSerialPort::open(io.get_executor(), "/dev/ostrel-no-such-port", 115200);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().message(), "No such file or directory");
}

// A pseudo-terminal has no modem control lines, so the kernel answers the request with ENOTTY.
// Both levels are tried, since raising and lowering must each report the failure.
TEST(PosixSerialPort, ControlLinesOnAPseudoTerminalFailAsValues) {
    Pty pty;
    boost::asio::io_context io;
    auto port = open_ok(io, pty.slave(), 115200);
    ASSERT_TRUE(port);
    for (bool level : {true, false}) {
        auto dtr = port->set_dtr(level);
        auto rts = port->set_rts(level);
        ASSERT_FALSE(dtr.ok());
        ASSERT_FALSE(rts.ok());
        EXPECT_EQ(dtr.error().message(), "Inappropriate ioctl for device");
        EXPECT_EQ(rts.error().message(), "Inappropriate ioctl for device");
    }
    // The port still works afterwards.
    EXPECT_TRUE(port->write_all(bytes("info\r\n"), 1s).ok());
    // Exactly six bytes also proves that the port writes raw: with newline translation the "\n"
    // would arrive as "\r\n" and make seven.
    EXPECT_EQ(pty.read(6), "info\r\n");
}

TEST(PosixSerialPort, SecondOpenOfAnOpenPortIsRefusedUntilItCloses) {
    Pty pty;
    boost::asio::io_context io;
    auto first = open_ok(io, pty.slave(), 115200);
    ASSERT_TRUE(first);
    auto second = PosixSerialPort::open(io.get_executor(), pty.slave(), 115200);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), tessaline::serial::kPortBusyText);

    // Closing must give up the exclusive hold at once, because the third open follows with no
    // wait.
    first->close();
    first->close();  // idempotent
    auto third = PosixSerialPort::open(io.get_executor(), pty.slave(), 115200);
    EXPECT_TRUE(third.ok());
}

TEST(PosixSerialPort, BoundedReadReturnsDataTimesOutAndSeesTheEnd) {
    Pty pty;
    boost::asio::io_context io;
    auto port = open_ok(io, pty.slave(), 115200);
    ASSERT_TRUE(port);
    std::uint8_t buf[64];

    const auto t0 = std::chrono::steady_clock::now();
    auto idle = port->read_some(buf, 100ms);
    EXPECT_EQ(idle.status, IoStatus::TimedOut);
    EXPECT_EQ(idle.count, 0u);
    // The bound lies 10 ms under the requested 100 ms, to leave room for timer rounding while
    // still catching a read that returns at once.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);

    // Bytes that arrive while the read waits are all returned, 0x00 and high bytes included.
    std::thread writer([&] {
        // The delay makes it likely that the read below is already waiting when the bytes come.
        std::this_thread::sleep_for(50ms);
        // The length is given because the text holds a zero byte, at which a plain literal would
        // be cut to two bytes.
        pty.write(std::string("\x01\xff\x00zz", 5));
    });
    std::string got;
    // One read may return only part of the five bytes, so the pieces are gathered until all are
    // there.
    while (got.size() < 5) {
        auto r = port->read_some(buf, 2s);
        ASSERT_EQ(r.status, IoStatus::Ok);
        got.append(reinterpret_cast<char*>(buf), r.count);
    }
    writer.join();
    EXPECT_EQ(got, std::string("\x01\xff\x00zz", 5));

    pty.close_master();
    auto end = port->read_some(buf, 1s);
    EXPECT_EQ(end.status, IoStatus::Eof) << end.error;
}

TEST(PosixSerialPort, WriteToAPeerThatNeverReadsTimesOutWithThePartialCount) {
    Pty pty;
    boost::asio::io_context io;
    auto port = open_ok(io, pty.slave(), 115200);
    ASSERT_TRUE(port);
    // 4 MiB is far more than a pseudo-terminal buffers. The write takes some bytes, then blocks
    // and must give up, so the count lies strictly between zero and the full size.
    const std::vector<std::uint8_t> big(4 << 20, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    auto r = port->write_all(big, 200ms);
    EXPECT_EQ(r.status, IoStatus::TimedOut);
    EXPECT_GT(r.count, 0u);
    EXPECT_LT(r.count, big.size());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(PosixSerialPort, PurgeDiscardsPendingInput) {
    Pty pty;
    boost::asio::io_context io;
    auto port = open_ok(io, pty.slave(), 115200);
    ASSERT_TRUE(port);
    pty.write("stale boot chatter\r\n");
    // Gives the text time to reach the slave's input queue. Bytes that came in after the purge
    // would be read normally and fail the test.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(port->purge().ok());
    std::uint8_t buf[64];
    EXPECT_EQ(port->read_some(buf, 100ms).status, IoStatus::TimedOut);
}

TEST(PosixSerialPort, AsyncReadDeliversBytesAndCancelEndsIt) {
    Pty pty;
    boost::asio::io_context io;
    auto port = open_ok(io, pty.slave(), 115200);
    ASSERT_TRUE(port);
    std::uint8_t buf[64];

    std::vector<tessaline::serial::IoResult> results;
    tessaline::serial::async_read_some(*port, buf, [&](tessaline::serial::IoResult r) { results.push_back(r); });
    pty.write("MORROWFIN/1.2.3\r\n");
    // Nothing else runs this io_context, so the handler is called inside run_for on the test's own
    // thread and `results` needs no lock.
    io.run_for(2s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, IoStatus::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), results[0].count), "MORROWFIN/1.2.3\r\n");

    // The context stopped when it ran out of work. Without restart() the next run would return at
    // once and the second handler would not be called.
    io.restart();
    tessaline::serial::async_read_some(*port, buf, [&](tessaline::serial::IoResult r) { results.push_back(r); });
    // Runs whatever is ready without blocking, so the read has been started before it is
    // cancelled.
    io.poll();
    port->cancel();
    io.run_for(2s);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].status, IoStatus::Cancelled);
}

}  // namespace
