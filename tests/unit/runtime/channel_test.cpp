#include "runtime/channel.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "harness.hpp"

namespace {

using namespace runtime_test;
using runtime::Channel;
using runtime::RecvStatus;
using runtime::SendStatus;

TEST(Channel, TrySendReportsSentFullAndClosed) {
    struct Case {
        const char* name;
        bool bounded;
        int sends;
        bool drop_receiver;
        std::vector<SendStatus> tail;  // statuses of the last sends
    };
    const std::vector<Case> cases = {
        {"room then full", true, 4, false, {SendStatus::Sent, SendStatus::Sent, SendStatus::Full, SendStatus::Full}},
        {"unbounded never full", false, 5000, false, {SendStatus::Sent, SendStatus::Sent}},
        {"closed beats full", true, 2, true, {SendStatus::Closed, SendStatus::Closed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = c.bounded ? Channel<int>::bounded(2) : Channel<int>::unbounded();
        std::optional<Channel<int>::Receiver> keep(std::move(rx));
        if (c.drop_receiver) keep.reset();
        std::vector<SendStatus> got;
        for (int i = 0; i < c.sends; ++i) got.push_back(tx.try_send(i));
        std::vector<SendStatus> tail(got.end() - static_cast<long>(c.tail.size()), got.end());
        EXPECT_EQ(tail, c.tail);
        EXPECT_EQ(tx.is_closed(), c.drop_receiver);
    }
}

TEST(Channel, ReceiverDrainsQueuedValuesAfterLastSenderIsGone) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Channel<std::string>::bounded(8);
    {
        auto second = tx;  // two senders: the channel stays open until both are gone
        ASSERT_EQ(tx.try_send("a"), SendStatus::Sent);
        ASSERT_EQ(second.try_send("b"), SendStatus::Sent);
    }
    ASSERT_EQ(tx.try_send("c"), SendStatus::Sent);
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::Value);  // "a"
    { auto gone = std::move(tx); }
    auto rest = block_on(rt, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    });
    EXPECT_EQ(rest, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::Closed);
}

TEST(Channel, DroppedReceiverClosesChannelDropsQueueAndWakesWaitingSender) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Channel<std::shared_ptr<int>>::bounded(1);
    auto queued = std::make_shared<int>(1);
    ASSERT_EQ(tx.try_send(queued), SendStatus::Sent);
    std::atomic<int> outcome{-1};
    auto sender = runtime::spawn(rt.executor(), [&, tx = tx]() -> asio::awaitable<void> {
        outcome = (co_await tx.send(std::make_shared<int>(2))) ? 1 : 0;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcome.load(), -1);  // still waiting for room
    { auto gone = std::move(rx); }
    ASSERT_TRUE(eventually([&] { return outcome.load() != -1; }));
    EXPECT_EQ(outcome.load(), 0);
    EXPECT_EQ(queued.use_count(), 1);  // the queued copy was released with the receiver
    EXPECT_EQ(tx.try_send(nullptr), SendStatus::Closed);
    EXPECT_TRUE(block_on(rt, [&] { return sender.join(); }).ok());
}

// A send with a deadline: queued once there is room, given up (nothing queued) when there is
// still none at the deadline, and ended at once when the receiver goes while it waits.
TEST(Channel, SendUntilQueuesGivesUpAtItsDeadlineAndEndsWhenTheReceiverGoes) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Channel<int>::bounded(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    auto send_within = [&, tx = tx](int value, std::chrono::milliseconds limit) {
        return block_on(rt, [tx, value, limit]() { return tx.send_until(value, runtime::Clock::now() + limit); });
    };
    EXPECT_EQ(send_within(2, 30ms), SendStatus::Full);
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(rx.try_recv().status(), RecvStatus::Empty);  // the value given up was not queued

    // Room comes while the send waits.
    ASSERT_EQ(tx.try_send(3), SendStatus::Sent);
    std::atomic<int> outcome{-1};
    std::atomic<bool> parked{false};
    auto sender = runtime::spawn(rt.executor(), [&, tx = tx]() -> asio::awaitable<void> {
        auto sending = tx.send_until(4, runtime::Clock::now() + 60s);
        parked = true;
        outcome = static_cast<int>(co_await std::move(sending));
    });
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
    ASSERT_TRUE(rx.try_recv());
    ASSERT_TRUE(eventually([&] { return outcome.load() != -1; }));
    EXPECT_EQ(outcome.load(), static_cast<int>(SendStatus::Sent));
    EXPECT_TRUE(block_on(rt, [&] { return sender.join(); }).ok());

    // The channel is full again (4 is queued) and the receiver goes while a send waits: Closed
    // at once, long before its deadline.
    outcome = -1;
    parked = false;
    auto waiting = runtime::spawn(rt.executor(), [&, tx = tx]() -> asio::awaitable<void> {
        auto sending = tx.send_until(5, runtime::Clock::now() + 600s);
        parked = true;
        outcome = static_cast<int>(co_await std::move(sending));
    });
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
    { auto gone = std::move(rx); }
    ASSERT_TRUE(eventually([&] { return outcome.load() != -1; }, 60s));
    EXPECT_EQ(outcome.load(), static_cast<int>(SendStatus::Closed));
    EXPECT_TRUE(block_on(rt, [&] { return waiting.join(); }).ok());
}

TEST(Channel, WaitingSendOnFullChannelResumesAfterOneRecv) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Channel<int>::bounded(2);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    ASSERT_EQ(tx.try_send(2), SendStatus::Sent);
    std::atomic<bool> sent{false};
    auto sender = runtime::spawn(rt.executor(), [&, tx = tx]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await tx.send(3));
        sent = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(tx.try_send(9), SendStatus::Full);

    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
    ASSERT_TRUE(eventually([&] { return sent.load(); }));
    EXPECT_TRUE(block_on(rt, [&] { return sender.join(); }).ok());
    std::vector<int> rest;
    while (auto r = rx.try_recv()) rest.push_back(*r);
    EXPECT_EQ(rest, (std::vector<int>{2, 3}));
}

// The last Sender object goes while its send waits for room: the waiting send still counts
// as a sender, so the receiver gets its value before it sees Closed.
TEST(Channel, WaitingSendCountsAsASenderUntilItEnds) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Channel<int>::bounded(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    auto last = std::make_shared<std::optional<Channel<int>::Sender>>(std::move(tx));
    std::atomic<bool> parked{false};
    std::atomic<int> outcome{-1};
    auto sender = runtime::spawn(rt.executor(), [last, &parked, &outcome]() -> asio::awaitable<void> {
        auto sending = (*last)->send(2);
        parked = true;
        outcome = (co_await std::move(sending)) ? 1 : 0;
    });
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
    std::this_thread::sleep_for(20ms);
    last->reset();  // the last Sender object; its send is still waiting

    std::vector<int> got;
    auto first = rx.try_recv();  // frees the slot the send waits for
    ASSERT_TRUE(first);
    got.push_back(*first);
    auto next = rx.try_recv();
    EXPECT_NE(next.status(), RecvStatus::Closed);  // not while a send is still on its way
    if (next) got.push_back(*next);
    auto rest = block_on(rt, [&rx = rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    });
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(block_on(rt, [&] { return sender.join(); }).ok());
    EXPECT_EQ(outcome.load(), 1);
}

// One wake-up takes everything queued by then; slots freed by a batch let as many waiting
// senders in; a closed and drained channel gives 0.
TEST(Channel, RecvBatchTakesEverythingQueuedInOneGo) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Channel<int>::bounded(3);
    for (int v : {1, 2, 3}) ASSERT_EQ(tx.try_send(v), SendStatus::Sent);
    std::atomic<int> sent{0};
    std::vector<runtime::TaskHandle> senders;
    for (int v : {4, 5}) {
        senders.push_back(runtime::spawn(rt.executor(), [tx = tx, v, &sent]() -> asio::awaitable<void> {
            if (co_await tx.send(v)) ++sent;
        }));
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sent.load(), 0);  // full

    struct Batches {
        std::vector<int> first, second, third;
        std::size_t n1 = 0, n2 = 0, n3 = 0, end = 99;
    };
    auto b = block_on(rt, [&rx = rx, &sent, &tx = tx]() -> asio::awaitable<Batches> {
        Batches out;
        out.n1 = co_await rx.recv_batch(out.first, 2);  // a limit leaves the rest queued
        out.n2 = co_await rx.recv_batch(out.second);
        while (sent.load() < 2) co_await runtime::sleep_for(1ms);
        out.n3 = co_await rx.recv_batch(out.third);
        { auto gone = std::move(tx); }
        std::vector<int> none;
        out.end = co_await rx.recv_batch(none);
        co_return out;
    });
    EXPECT_EQ(b.n1, 2u);
    EXPECT_EQ(b.first, (std::vector<int>{1, 2}));
    EXPECT_EQ(b.n2, 1u);
    EXPECT_EQ(b.second, (std::vector<int>{3}));
    EXPECT_EQ(b.n3, 2u);  // both waiting senders got in once the queue emptied
    std::sort(b.third.begin(), b.third.end());
    EXPECT_EQ(b.third, (std::vector<int>{4, 5}));
    EXPECT_EQ(b.end, 0u);
    for (auto& s : senders) EXPECT_TRUE(block_on(rt, [&] { return s.join(); }).ok());
}

// The receiving task parks without any timer: until the plain thread sends, its context
// runs nothing at all, and one send is enough to resume it.
TEST(Channel, TrySendFromPlainThreadWakesSuspendedRecvWithoutPolling) {
    asio::io_context io;
    auto [tx, rx] = Channel<int>::bounded(4);
    std::optional<int> got;
    asio::co_spawn(io, [&rx = rx, &got]() -> asio::awaitable<void> { got = co_await rx.recv(); },
                   asio::detached);
    io.poll();  // start the task; it suspends in recv
    ASSERT_FALSE(got);

    const auto start = std::chrono::steady_clock::now();
    std::thread producer([&tx = tx] {
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(tx.try_send(42), SendStatus::Sent);
    });
    std::size_t handlers = 0;
    while (!got && std::chrono::steady_clock::now() - start < 10s) handlers += io.run_one_for(1s);
    producer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 42);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_LE(handlers, 3u);  // the wake-up itself, nothing periodic
}

TEST(Channel, RecvUntilThatTimesOutDoesNotConsumeTheValueSentRightAfter) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Channel<int>::bounded(4);
    auto timed_out = block_on(rt, [&rx = rx]() -> asio::awaitable<RecvStatus> {
        auto r = co_await rx.recv_until(runtime::Clock::now() + 30ms);
        co_return r.status();
    });
    EXPECT_EQ(timed_out, RecvStatus::TimedOut);
    ASSERT_EQ(tx.try_send(7), SendStatus::Sent);
    auto next = block_on(rt, [&rx = rx]() -> asio::awaitable<std::optional<int>> {
        auto r = co_await rx.recv_until(runtime::Clock::now() + 5s);
        co_return std::move(r).take();
    });
    EXPECT_EQ(next, 7);
    // A deadline already passed still takes a waiting value.
    ASSERT_EQ(tx.try_send(8), SendStatus::Sent);
    auto late = block_on(rt, [&rx = rx]() -> asio::awaitable<std::optional<int>> {
        auto r = co_await rx.recv_until(runtime::Clock::now() - 1s);
        co_return std::move(r).take();
    });
    EXPECT_EQ(late, 8);
}

TEST(Channel, AbortedRecvLeavesTheValueForTheNextOne) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Channel<int>::bounded(4);
    std::atomic<bool> parked{false};
    auto waiting = runtime::spawn(rt.executor(), [&rx = rx, &parked]() -> asio::awaitable<void> {
        parked = true;
        (void)co_await rx.recv();
        ADD_FAILURE() << "the aborted receive returned";
    });
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
    std::this_thread::sleep_for(20ms);
    waiting.abort();
    auto end = block_on(rt, [&] { return waiting.join(); });
    ASSERT_FALSE(end.ok());
    EXPECT_NE(end.error().chain().find("was cancelled"), std::string::npos);
    ASSERT_EQ(tx.try_send(5), SendStatus::Sent);
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 5);
}

TEST(Channel, DoorbellRingsOnValueAndOnClose) {
    runtime::Doorbell bell;
    auto [tx, rx] = Channel<int>::unbounded();
    rx.set_doorbell(bell);
    EXPECT_FALSE(bell.try_take());
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    EXPECT_TRUE(bell.try_take());
    EXPECT_FALSE(bell.try_take());  // auto-reset
    { auto gone = std::move(tx); }
    EXPECT_TRUE(bell.try_take());
}

TEST(Channel, DoorbellCanWaitForABatch) {
    runtime::Doorbell bell;
    auto [tx, rx] = Channel<int>::bounded(8);
    rx.set_doorbell(bell);
    rx.ring_when_queued(3);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    ASSERT_EQ(tx.try_send(2), SendStatus::Sent);
    EXPECT_FALSE(bell.try_take());
    ASSERT_EQ(tx.try_send(3), SendStatus::Sent);  // the third leaves three queued
    EXPECT_TRUE(bell.try_take());
    ASSERT_EQ(*rx.try_recv(), 1);
    // Lowered to what already waits: it rings at once, and then for every value.
    rx.ring_when_queued(2);
    EXPECT_TRUE(bell.try_take());
    rx.ring_when_queued(1);
    EXPECT_TRUE(bell.try_take());
    ASSERT_EQ(tx.try_send(4), SendStatus::Sent);
    EXPECT_TRUE(bell.try_take());
    // The last sender's going rings whatever the count.
    rx.ring_when_queued(100);
    EXPECT_FALSE(bell.try_take());
    { auto gone = std::move(tx); }
    EXPECT_TRUE(bell.try_take());
}

}  // namespace
