// The in-memory port behaves like the real backend where the code under test can tell.
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/fake_port/fake_port.hpp"

namespace {

using namespace std::chrono_literals;
using tessaline::serial::IoStatus;
using testsupport::FakePortHub;
using testsupport::PortEvent;

// The view points into the memory of `s`, so that text must outlive the call that uses it.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Collects at least `n` bytes, since one read may return less than was asked for. Any result that
// is not ok ends the loop, so a missing byte shows up as a short string in the caller's comparison
// instead of a hang.
std::string read_all(tessaline::serial::SerialPort& port, std::size_t n) {
    std::string out;
    std::uint8_t buf[16];
    while (out.size() < n) {
        auto r = port.read_some(buf, 1s);
        if (!r.ok()) break;
        out.append(reinterpret_cast<char*>(buf), r.count);
    }
    return out;
}

TEST(FakePort, OpenRulesAndInjectedFailures) {
    boost::asio::io_context io;
    FakePortHub hub(io.get_executor());
    auto board = hub.add("/dev/ttyACM0");

    EXPECT_EQ(hub.open("/dev/ttyACM9", 115200).error().message(), "No such file or directory");
    // The count is used up by the next two opens, so the third one below succeeds.
    board->fail_opens("Permission denied", 2);
    EXPECT_EQ(hub.open("/dev/ttyACM0", 115200).error().message(), "Permission denied");
    EXPECT_EQ(hub.open("/dev/ttyACM0", 115200).error().message(), "Permission denied");
    // A rate of its own, so that the check on `opens()` can tell this open from the refused ones
    // around it, which asked for 115200.
    auto port = hub.open("/dev/ttyACM0", 921600);
    ASSERT_TRUE(port.ok());
    // Held: a second open is refused like a locked real port.
    EXPECT_EQ(hub.open("/dev/ttyACM0", 115200).error().message(), tessaline::serial::kPortBusyText);
    (*port)->close();
    EXPECT_TRUE(hub.open("/dev/ttyACM0", 115200).ok());
    // Five opens named this port, but only the one at 921600 and the one after the close
    // succeeded.
    EXPECT_EQ(board->open_count(), 2);
    EXPECT_EQ(hub.opens().front(), (std::pair<std::string, std::uint32_t>{"/dev/ttyACM0", 921600}));
}

TEST(FakePort, RateFollowsTheOpenAndEveryChange) {
    boost::asio::io_context io;
    FakePortHub hub(io.get_executor());
    auto board = hub.add("/dev/ttyUSB0");
    EXPECT_EQ(board->rate(), 0u);
    auto port = hub.open("/dev/ttyUSB0", 115200);
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(board->rate(), 115200u);
    ASSERT_TRUE((*port)->set_rate(921600).ok());
    board->fail_rate_changes("Invalid argument");
    EXPECT_EQ((*port)->set_rate(2000000).error().message(), "Invalid argument");
    // A refused change leaves the rate as it was and is not added to the list. The 115200 of the
    // open is missing from `rate_changes()` too, as that holds only what `set_rate` set.
    EXPECT_EQ(board->rate(), 921600u);
    EXPECT_EQ(board->rate_changes(), std::vector<std::uint32_t>{921600});
    (*port)->close();
    EXPECT_EQ((*port)->set_rate(115200).error().message(), "port is closed");
}

TEST(FakePort, ScriptedPeerAnswersAndReadsKeepEveryByteInOrder) {
    boost::asio::io_context io;
    FakePortHub hub(io.get_executor());
    auto board = hub.add("p");
    board->reply_to("info\r\n", "MORROWFIN/1.0\r\nEND-INFO\r\n", 1);
    auto port = std::move(hub.open("p", 115200)).value();

    // The trigger sits behind a leading line break, so this also shows that it is searched for
    // within the written bytes and need not start them.
    ASSERT_TRUE(port->write_all(bytes("\r\ninfo\r\n"), 1s).ok());
    // The reply is 15 + 10 = 25 bytes, more than the 16-byte buffer of `read_all`, so it takes at
    // least two reads and must continue where the first stopped.
    EXPECT_EQ(read_all(*port, 25), "MORROWFIN/1.0\r\nEND-INFO\r\n");
    ASSERT_TRUE(port->write_all(bytes("\r\ninfo\r\n"), 1s).ok());  // the reply was for once only
    std::uint8_t buf[8];
    EXPECT_EQ(port->read_some(buf, 20ms).status, IoStatus::TimedOut);
    // Matching a trigger takes nothing out of the record: both writes are there in full.
    EXPECT_EQ(board->take_written(), "\r\ninfo\r\n\r\ninfo\r\n");

    board->push("abc");
    board->push_read_error("Input/output error");
    board->push("def");
    board->push_eof();
    // The error and "def" are already queued, yet this read must stop at the end of "abc",
    // although the buffer has room for more.
    EXPECT_EQ(read_all(*port, 3), "abc");
    auto failed = port->read_some(buf, 1s);
    EXPECT_EQ(failed.status, IoStatus::Failed);
    EXPECT_EQ(failed.error, "Input/output error");
    EXPECT_EQ(read_all(*port, 3), "def");
    // An injected error is used up by one read, while the end of the stream stays: the second read
    // sees it again.
    EXPECT_EQ(port->read_some(buf, 1s).status, IoStatus::Eof);
    EXPECT_EQ(port->read_some(buf, 1s).status, IoStatus::Eof);
}

TEST(FakePort, WriteFaults) {
    boost::asio::io_context io;
    FakePortHub hub(io.get_executor());
    auto board = hub.add("p");
    auto port = std::move(hub.open("p", 115200)).value();

    board->stall_writes(true);
    const auto t0 = std::chrono::steady_clock::now();
    auto stalled = port->write_all(bytes("q\r\n"), 50ms);
    EXPECT_EQ(stalled.status, IoStatus::TimedOut);
    // Slightly under the 50 ms limit, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
    board->stall_writes(false);

    board->zero_writes(true);
    EXPECT_EQ(port->write_all(bytes("x"), 1s).error, "failed to write whole buffer");
    board->zero_writes(false);
    board->fail_writes("Broken pipe");
    EXPECT_EQ(port->write_all(bytes("x"), 1s).error, "Broken pipe");
    board->fail_writes("");
    EXPECT_TRUE(port->write_all(bytes("x"), 1s).ok());
    // Only the last write got through. The stalled, zero-byte and failed ones left nothing in the
    // record.
    EXPECT_EQ(board->written(), "x");
}

TEST(FakePort, TimelineRecordsLineChangesAndPurgesInOrder) {
    boost::asio::io_context io;
    FakePortHub hub(io.get_executor());
    auto board = hub.add("p");
    auto port = std::move(hub.open("p", 115200)).value();
    board->push("stale");
    EXPECT_TRUE(port->set_dtr(false).ok());
    EXPECT_TRUE(port->set_rts(true).ok());
    board->fail_lines("Inappropriate ioctl for device");
    EXPECT_EQ(port->set_rts(false).error().message(), "Inappropriate ioctl for device");
    EXPECT_TRUE(port->purge().ok());
    board->fail_purge("Input/output error");
    EXPECT_FALSE(port->purge().ok());
    port->close();

    std::uint8_t buf[8];
    EXPECT_EQ(port->read_some(buf, 10ms).status, IoStatus::Failed);  // closed
    using K = PortEvent::Kind;
    std::vector<std::tuple<K, bool, bool>> seen;
    for (const auto& e : board->timeline()) seen.emplace_back(e.kind, e.level, e.succeeded);
    // Refused changes are on the timeline as well, with the level asked for and `succeeded` false.
    // Open, Purge and Close have no level and keep the default false.
    const std::vector<std::tuple<K, bool, bool>> expected = {
        {K::Open, false, true}, {K::Dtr, false, true},  {K::Rts, true, true},    {K::Rts, false, false},
        {K::Purge, false, true}, {K::Purge, false, false}, {K::Close, false, true}};
    EXPECT_EQ(seen, expected);
    // The purge discarded "stale".
    auto again = std::move(hub.open("p", 115200)).value();
    // It takes a new open to see this, because a read on the closed port fails whatever is queued.
    EXPECT_EQ(again->read_some(buf, 10ms).status, IoStatus::TimedOut);
}

TEST(FakePort, AsyncReadsCompleteOnTheExecutorAndCancel) {
    boost::asio::io_context io;
    FakePortHub hub(io.get_executor());
    auto board = hub.add("p");
    auto port = std::move(hub.open("p", 115200)).value();
    std::uint8_t buf[32];
    std::vector<tessaline::serial::IoResult> results;

    // The handler cannot run before `run_for`, which is called on this thread after the pusher has
    // been joined, so `results` needs no lock.
    tessaline::serial::async_read_some(*port, buf, [&](auto r) { results.push_back(r); });
    // The explicit length keeps the zero byte, which would otherwise end the string after two
    // bytes.
    std::thread pusher([&] { board->push(std::string("\x01\x02\x00", 3)); });
    pusher.join();
    io.run_for(1s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].count, 3u);

    // `run_for` leaves the context stopped once it runs out of work, and without a restart the
    // next run would return at once.
    io.restart();
    tessaline::serial::async_read_some(*port, buf, [&](auto r) { results.push_back(r); });
    // Cancelling does not drop the handler: it is still called once, with the status Cancelled.
    port->cancel();
    io.run_for(1s);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].status, IoStatus::Cancelled);

    // A cancelled read took nothing: bytes that come later go to the next read.
    board->push("later");
    io.restart();
    tessaline::serial::async_read_some(*port, buf, [&](auto r) { results.push_back(r); });
    io.run_for(1s);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), results[2].count), "later");
}

}  // namespace
