#include "runtime/deadline_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "harness.hpp"

namespace {

using namespace runtime_test;
using runtime::Clock;
using Socket = asio::local::stream_protocol::socket;

struct Outcome {
    runtime::IoResult first;
    std::string first_bytes;
    runtime::IoResult second;
    std::string second_bytes;
};

// A read cut short by its deadline keeps what it had read; the stream stays usable and the
// next read gets exactly the bytes that followed.
TEST(DeadlineIo, TimedOutReadKeepsPartialBytesAndLosesNothing) {
    runtime::Runtime rt(small_runtime());
    auto outcome = block_on(rt, []() -> asio::awaitable<Outcome> {
        auto ex = co_await asio::this_coro::executor;
        Socket port(ex), peer(ex);
        asio::local::connect_pair(port, peer);
        co_await asio::async_write(peer, asio::buffer(std::string("abc")), asio::use_awaitable);

        Outcome o;
        std::array<char, 8> exact{};
        // Wants 8 bytes, only 3 come before the deadline.
        auto read_exact = [&](auto token) { return asio::async_read(port, asio::buffer(exact), token); };
        o.first = co_await runtime::with_deadline(port, Clock::now() + 50ms, read_exact);
        o.first_bytes.assign(exact.data(), o.first.bytes);

        co_await asio::async_write(peer, asio::buffer(std::string("def\n")), asio::use_awaitable);
        std::string line;
        auto read_line = [&](auto token) { return asio::async_read_until(port, asio::dynamic_buffer(line), '\n', token); };
        o.second = co_await runtime::with_deadline(port, Clock::now() + 5s, read_line);
        o.second_bytes = line;
        co_return o;
    });
    EXPECT_TRUE(outcome.first.timed_out());
    EXPECT_EQ(outcome.first.bytes, 3u);
    EXPECT_EQ(outcome.first_bytes, "abc");
    EXPECT_FALSE(outcome.second.ec) << outcome.second.ec.message();
    EXPECT_EQ(outcome.second_bytes, "def\n");
}

TEST(DeadlineIo, ReadSomeUntilReturnsDataOrTimesOutWithNothing) {
    runtime::Runtime rt(small_runtime());
    auto results = block_on(rt, []() -> asio::awaitable<std::array<runtime::IoResult, 3>> {
        auto ex = co_await asio::this_coro::executor;
        Socket port(ex), peer(ex);
        asio::local::connect_pair(port, peer);
        std::array<char, 16> buf{};
        std::array<runtime::IoResult, 3> r;
        r[0] = co_await runtime::read_some_until(port, asio::buffer(buf), Clock::now() + 30ms);
        co_await asio::async_write(peer, asio::buffer(std::string("xy")), asio::use_awaitable);
        r[1] = co_await runtime::read_some_until(port, asio::buffer(buf), Clock::now() + 5s);
        co_await asio::async_write(peer, asio::buffer(std::string("z")), asio::use_awaitable);
        r[2] = co_await runtime::read_some_until(port, asio::buffer(buf), Clock::now() + 5s);
        co_return r;
    });
    EXPECT_TRUE(results[0].timed_out());
    EXPECT_EQ(results[0].bytes, 0u);
    EXPECT_FALSE(results[1].ec);
    EXPECT_EQ(results[1].bytes, 2u);
    EXPECT_FALSE(results[2].ec);
    EXPECT_EQ(results[2].bytes, 1u);
}

// A read until a delimiter is a series of inner reads. With bytes streaming in, the deadline
// often passes between two of them, where a single cancel finds nothing to cancel; the read
// must still end at its deadline (timed out) rather than run on until the buffer fills.
TEST(DeadlineIo, ComposedReadEndsAtItsDeadlineWhileBytesKeepComing) {
    runtime::Runtime rt(small_runtime());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::atomic<bool> writing{true};
    std::thread writer([fd = fds[1], &writing] {
        const char chunk[16] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
        while (writing.load()) {
            if (::send(fd, chunk, sizeof(chunk), MSG_NOSIGNAL) < 0) break;
        }
        ::close(fd);
    });
    constexpr int rounds = 150;
    auto endings = block_on(rt, [fd = fds[0]]() -> asio::awaitable<std::vector<std::string>> {
        Socket port(co_await asio::this_coro::executor, asio::local::stream_protocol(), fd);
        std::vector<std::string> out;
        for (int i = 0; i < rounds; ++i) {
            std::string line;
            // No delimiter ever comes; a read that misses its deadline ends when 1 MiB is in.
            auto read_line = [&](auto token) {
                return asio::async_read_until(port, asio::dynamic_buffer(line, 1 << 20), '\n', token);
            };
            auto r = co_await runtime::with_deadline(port, Clock::now() + 2ms, read_line);
            out.push_back(r.timed_out() ? "timed out" : r.ec.message());
            if (!r.timed_out()) break;
        }
        co_return out;
    });
    writing = false;
    writer.join();
    EXPECT_EQ(endings, std::vector<std::string>(rounds, "timed out"));
}

// Cancelling the task still reaches a read that waits for its deadline: it ends at once with
// operation_aborted (not timed out).
TEST(DeadlineIo, TaskCancellationEndsTheReadAsAborted) {
    runtime::Runtime rt(small_runtime());
    std::atomic<bool> reading{false};
    std::atomic<int> ended{-1};
    auto task = runtime::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Socket port(ex), peer(ex);
        asio::local::connect_pair(port, peer);
        std::array<char, 8> buf{};
        auto read = runtime::read_some_until(port, asio::buffer(buf), Clock::now() + std::chrono::hours(1));
        reading = true;
        auto r = co_await std::move(read);
        ended = r.ec == asio::error::operation_aborted ? 1 : 0;
    });
    ASSERT_TRUE(eventually([&] { return reading.load(); }));
    std::this_thread::sleep_for(20ms);
    task.abort();
    (void)block_on(rt, [&] { return task.join(); });
    EXPECT_EQ(ended.load(), 1);
}

}  // namespace
