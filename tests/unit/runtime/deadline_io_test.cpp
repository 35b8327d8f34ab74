#include "runtime/deadline_io.hpp"

#include <array>
#include <string>
#include <thread>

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
        o.first = co_await runtime::with_deadline(port, Clock::now() + 50ms, [&](auto token) {
            return asio::async_read(port, asio::buffer(exact), token);
        });
        o.first_bytes.assign(exact.data(), o.first.bytes);

        co_await asio::async_write(peer, asio::buffer(std::string("def\n")), asio::use_awaitable);
        std::string line;
        o.second = co_await runtime::with_deadline(port, Clock::now() + 5s, [&](auto token) {
            return asio::async_read_until(port, asio::dynamic_buffer(line), '\n', token);
        });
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

}  // namespace
