#include "daemon/reconnect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "support/log_capture.hpp"

using namespace std::chrono_literals;
using ostrel::client::Backoff;
using ostrel::client::Duration;
using ostrel::client::full_jitter_with;

namespace {

TEST(Jitter, RandomByteScalesTheBackoff) {
    const std::tuple<Duration, std::uint8_t, Duration> cases[] = {
        {1s, 0, 0ns},
        {1s, 255, 1s},
        {60s, 255, 60s},
        {60s, 0, 0ns},
        {1s, 1, Duration(3921569)},  // 1/255 s, rounded to the nanosecond
        {2s, 128, Duration(1003921569)},
        {32s, 51, Duration(6400000000)},
    };
    for (const auto& [backoff, b, expected] : cases) {
        EXPECT_EQ(full_jitter_with(backoff, b), expected) << backoff.count() << " " << int(b);
    }
}

TEST(Jitter, OperatingSystemSourceStaysWithinTheBackoff) {
    for (int i = 0; i < 200; ++i) {
        const auto d = ostrel::client::full_jitter(2s);
        EXPECT_GE(d, 0ns);
        EXPECT_LE(d, 2s);
    }
}

TEST(Backoff, DoublesUpToTheCap) {
    Backoff b;
    std::vector<Duration> bounds;
    for (int i = 0; i < 9; ++i) {
        bounds.push_back(b.current());
        b.grow();
    }
    EXPECT_EQ(bounds, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
}

struct SessionCase {
    Duration elapsed;
    Duration expected_bound;  // with a growing back-off of 8 s before the session ended
};

TEST(Backoff, OnlyASessionOfThirtySecondsOrMoreResets) {
    const SessionCase cases[] = {
        {29s, 8s}, {29999ms, 8s}, {30s, 1s}, {5min, 1s}, {-1s, 8s},  // a clock gone backwards counts as zero
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        Backoff b;
        for (int i = 0; i < 3; ++i) b.grow();
        ASSERT_EQ(b.current(), 8s);
        const auto delay = ostrel::client::next_delay(b, util::Error("x"), c.elapsed, 255);
        EXPECT_EQ(delay, c.expected_bound) << c.elapsed.count();
        EXPECT_EQ(b.current(), c.expected_bound);
    }
}

TEST(Backoff, SessionEndAndWaitAreLogged) {
    testsupport::LogCapture log;
    Backoff b;
    b.grow();  // 2 s
    auto delay = ostrel::client::next_delay(b, util::Error("tls handshake").context("connecting to agent"), 1s, 255);
    EXPECT_EQ(delay, 2s);
    delay = ostrel::client::next_delay(b, util::ok(), 1s, 0);
    EXPECT_EQ(delay, 0ns);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(R"("level":"WARN","message":"agent connection ended; retrying",)"
                            R"("error":"connecting to agent: tls handshake","target":"ostrel::client")"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(R"("level":"INFO","message":"reconnecting to agent","delay_ms":2000,)"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find(R"("level":"WARN","message":"agent closed the connection; reconnecting","target")"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[3].find(R"("delay_ms":0,)"), std::string::npos) << lines[3];
}

struct StopLoop : std::runtime_error {
    StopLoop() : std::runtime_error("stop") {}
};

// Drives the real loop on a fake clock: each session "lasts" the given time, the random byte
// alternates between 255 and 0, and sleeps only record their length.
TEST(ReconnectLoop, WaitsFollowTheBackoffAcrossShortAndLongSessions) {
    testsupport::LogCapture log;
    const std::vector<Duration> lengths{1s, 1s, 1s, 29s, 30s, 1s, 1s};
    const std::vector<std::uint8_t> bytes{255, 255, 255, 255, 255, 0, 255};
    std::vector<Duration> sleeps;
    std::chrono::steady_clock::time_point clock{};
    std::size_t sessions = 0;
    std::size_t draws = 0;

    ostrel::client::ReconnectHooks hooks;
    hooks.now = [&] { return clock; };
    hooks.random_byte = [&] { return bytes.at(draws++); };
    hooks.sleep = [&](Duration d) -> boost::asio::awaitable<void> {
        sleeps.push_back(d);
        clock += d;
        co_return;
    };
    hooks.session = [&]() -> boost::asio::awaitable<util::Result<void>> {
        if (sessions == lengths.size()) throw StopLoop();
        clock += lengths[sessions];
        ++sessions;
        if (sessions % 2 == 0) co_return util::ok();
        co_return util::Error("agent rejected registration: unknown pool");
    };

    boost::asio::io_context io;
    std::exception_ptr ended;
    boost::asio::co_spawn(io, ostrel::client::reconnect_loop(hooks), [&](std::exception_ptr e) { ended = e; });
    io.run();
    ASSERT_TRUE(ended);
    EXPECT_THROW(std::rethrow_exception(ended), StopLoop);

    // 1, 2, 4 after short sessions; a 29 s session keeps growing (8); a 30 s session starts
    // over at 1; then the bound is 2, but a zero byte waits not at all; then 4.
    EXPECT_EQ(sleeps, (std::vector<Duration>{1s, 2s, 4s, 8s, 1s, 0ns, 4s}));
    EXPECT_EQ(log.matching("agent connection ended; retrying").size(), 4u);
    EXPECT_EQ(log.matching("agent closed the connection; reconnecting").size(), 3u);
    EXPECT_EQ(log.matching("\"reconnecting to agent\"").size(), 7u);
}

}  // namespace
