/*
 * Runs the one-value reply slot and the latest-value watch between plain threads, tasks and the
 * test thread. A case creates a sender and receiver pair, hands one half to another party or keeps
 * it, and uses block_on to wait for what the receiver reports. Closing follows object lifetime:
 * moving a half into a scoped local destroys it at the closing brace, and the peer must then see
 * it as gone.
 */
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace {

using namespace runtime_test;
using runtime::Oneshot;
using runtime::RecvStatus;
using runtime::Watch;

TEST(Oneshot, DeliversTheValueToAWaitingReceiver) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Oneshot<std::string>::create();
    std::thread replier([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(tx.send("info"));
    });
    auto got = block_on(rt, [&rx = rx] { return rx.recv(); });
    replier.join();
    EXPECT_EQ(got, "info");
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::Closed);  // one value only
}

TEST(Oneshot, DroppedSenderClosesTheReceiver) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Oneshot<int>::create();
    // mutable is needed because the body moves out of its capture, which would otherwise be const.
    // The sender then dies as the lambda returns, about 20 ms in, when the receiver is normally
    // already waiting.
    std::thread dropper([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        auto gone = std::move(tx);
    });
    auto status = block_on(rt, [&rx = rx]() -> asio::awaitable<RecvStatus> {
        // The 10 s limit turns a missed close into TimedOut, so the test fails on the status and
        // does not hang.
        co_return (co_await rx.recv_until(runtime::Clock::now() + 10s)).status();
    });
    dropper.join();
    EXPECT_EQ(status, RecvStatus::Closed);
}

TEST(Oneshot, ReplyToAReceiverThatStoppedWaitingIsDropped) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Oneshot<int>::create();
    auto status = block_on(rt, [&rx = rx]() -> asio::awaitable<RecvStatus> {
        co_return (co_await rx.recv_until(runtime::Clock::now() + 20ms)).status();
    });
    EXPECT_EQ(status, RecvStatus::TimedOut);
    // Timing out ends one wait but leaves the receiver alive, so the sender stays open until rx
    // itself is destroyed.
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
}

// Requests that carry their own reply slot through a bounded channel: a served request is
// answered, one the server drops unanswered reads as Closed.
TEST(Oneshot, RepliesTravelThroughAChannelOfRequests) {
    runtime::Runtime rt(small_runtime());
    using Reply = Oneshot<int>;
    auto [requests, inbox] = runtime::Channel<Reply::Sender>::bounded(4);
    auto server = runtime::spawn(rt.executor(), [&inbox = inbox]() -> asio::awaitable<void> {
        int served = 0;
        // A request lives for one pass of the loop. The first sees served as 0 and gets 42; the
        // second sees 1, so its sender is destroyed unanswered at the end of the pass. The loop
        // ends when no sender of requests is left.
        while (auto request = co_await inbox.recv()) {
            if (served++ == 0) request->send(42);  // the second request is dropped unanswered
        }
    });
    auto outcomes = block_on(rt, [requests = requests]() -> asio::awaitable<std::vector<RecvStatus>> {
        std::vector<RecvStatus> out;
        for (int i = 0; i < 2; ++i) {
            auto [reply_tx, reply_rx] = Reply::create();
            EXPECT_TRUE(co_await requests.send(std::move(reply_tx)));
            auto r = co_await reply_rx.recv_until(runtime::Clock::now() + 10s);
            if (r) {
                EXPECT_EQ(*r, 42);
            }
            out.push_back(r.status());
        }
        co_return out;
    });
    EXPECT_EQ(outcomes, (std::vector<RecvStatus>{RecvStatus::Value, RecvStatus::Closed}));
    { auto gone = std::move(requests); }
    EXPECT_TRUE(block_on(rt, [&] { return server.join(); }).ok());
}

TEST(Watch, ReceiversWaitForChangesAndSeeClosedWhenSendersGo) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Watch<int>::create(0);
    EXPECT_FALSE(rx.has_changed());
    auto late = tx.subscribe();
    tx.send(1);
    EXPECT_TRUE(late.has_changed());
    EXPECT_EQ(late.get_and_mark_seen(), 1);
    EXPECT_FALSE(late.has_changed());

    std::atomic<int> seen{-1};
    auto waiter = runtime::spawn(rt.executor(), [&late, &seen]() -> asio::awaitable<void> {
        if (co_await late.changed()) seen = late.get();
        if (!co_await late.changed()) seen = seen + 100;  // closed
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(seen.load(), -1);
    tx.send(2);
    // The value 2 must be seen before the sender goes, so that the first wait ends on a change and
    // the second on the close: 2 + 100 gives the 102 checked below.
    ASSERT_TRUE(eventually([&] { return seen.load() == 2; }));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(block_on(rt, [&] { return waiter.join(); }).ok());
    EXPECT_EQ(seen.load(), 102);
    EXPECT_EQ(rx.get(), 2);
}

}  // namespace
