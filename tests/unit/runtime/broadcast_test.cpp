/*
 * Sends values through Broadcast and checks what each receiver gets back. Receivers read at their
 * own pace from a limited number of kept values, so a slow one is told its loss and then continues
 * with the oldest value still kept. Most tests poll with try_recv on one thread; the last one
 * suspends coroutines on a runtime and wakes them from a plain thread.
 */
#include "runtime/broadcast.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace runtime_test;
using runtime::Broadcast;
using runtime::BroadcastStatus;

// What a receiver reads with try_recv until Empty or Closed: values as numbers, a lag as
// -lost.
std::vector<long> drain(Broadcast<int>::Receiver& rx, BroadcastStatus* end = nullptr) {
    std::vector<long> out;
    for (;;) {
        auto r = rx.try_recv();
        if (r.status() == BroadcastStatus::Value) {
            out.push_back(*r);
        } else if (r.status() == BroadcastStatus::Lagged) {
            // The negative sign keeps a loss apart from the positive values the tests send, and
            // its place in the list shows when it was reported.
            out.push_back(-static_cast<long>(r.lost()));
        } else {
            // Reached on Empty or Closed, which callers tell apart through the optional pointer.
            if (end) *end = r.status();
            return out;
        }
    }
}

TEST(Broadcast, StalledReceiverIsToldHowManyItLostThenResumesAtOldestKept) {
    auto tx = Broadcast<int>::create(4);
    auto rx = tx.subscribe();
    // Ten values into a capacity of 4 leave 7 to 10, so 6 are lost. send still counts the stalled
    // receiver and does not wait for it.
    for (int v = 1; v <= 10; ++v) EXPECT_EQ(tx.send(v), 1u);
    BroadcastStatus end{};
    EXPECT_EQ(drain(rx, &end), (std::vector<long>{-6, 7, 8, 9, 10}));
    EXPECT_EQ(end, BroadcastStatus::Empty);
    // Caught up: no further lag.
    tx.send(11);
    EXPECT_EQ(drain(rx), (std::vector<long>{11}));
}

TEST(Broadcast, ReceiversSeeOnlyLaterValuesAndSendCountsThem) {
    auto tx = Broadcast<int>::create(8);
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(1), 0u);  // nobody listening: dropped
    auto a = tx.subscribe();
    EXPECT_EQ(tx.send(2), 1u);
    auto b = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send(3), 2u);
    EXPECT_EQ(drain(a), (std::vector<long>{2, 3}));
    EXPECT_EQ(drain(b), (std::vector<long>{3}));
    { auto gone = std::move(b); }
    // The receiver moved into the inner block ended there, so it no longer counts, and neither
    // does the moved-from b.
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_EQ(tx.send(4), 1u);
}

TEST(Broadcast, ValuesAreSharedNotCopiedPerReceiver) {
    // Only the copy constructor raises the counter; moves are free, so passing a temporary into
    // send leaves it at 0.
    struct Counted {
        explicit Counted(std::atomic<int>* c) : copies(c) {}
        Counted(const Counted& o) : copies(o.copies) { ++*copies; }
        Counted(Counted&&) noexcept = default;
        std::atomic<int>* copies;
    };
    std::atomic<int> copies{0};
    auto tx = Broadcast<Counted>::create(4);
    std::vector<Broadcast<Counted>::Receiver> receivers;
    for (int i = 0; i < 4; ++i) receivers.push_back(tx.subscribe());
    EXPECT_EQ(tx.send(Counted(&copies)), 4u);
    const Counted* first = nullptr;
    for (auto& rx : receivers) {
        auto r = rx.try_recv();
        ASSERT_TRUE(r);
        if (!first) first = r.value().get();
        // The same address for all four receivers proves that they share one stored object.
        EXPECT_EQ(r.value().get(), first);
    }
    EXPECT_EQ(copies.load(), 0);
}

TEST(Broadcast, ClosesWhenLastSenderGoesOrOnCloseAfterDrainingKeptValues) {
    for (bool explicit_close : {false, true}) {
        SCOPED_TRACE(explicit_close ? "close()" : "last sender dropped");
        auto tx = Broadcast<int>::create(4);
        auto rx = tx.subscribe();
        {
            // A copy is a second sender on the same channel, and its end must not close the
            // channel while tx remains.
            auto other = tx;
            other.send(1);
        }
        EXPECT_EQ(drain(rx), (std::vector<long>{1}));  // one sender left: still open
        tx.send(2);
        if (explicit_close) {
            tx.close();
            // After close nothing is delivered and the count is 0, but the 2 sent before it can
            // still be read.
            EXPECT_EQ(tx.send(3), 0u);
        } else {
            // Moving tx into a local that ends with this block drops the last sender without an
            // explicit close.
            auto gone = std::move(tx);
        }
        BroadcastStatus end{};
        EXPECT_EQ(drain(rx, &end), (std::vector<long>{2}));
        EXPECT_EQ(end, BroadcastStatus::Closed);
    }
}

TEST(Broadcast, WaitingReceiversWakeOnSendFromPlainThreadAndTimeOut) {
    runtime::Runtime rt(small_runtime());
    auto tx = Broadcast<int>::create(16);
    auto rx1 = tx.subscribe();
    auto rx2 = tx.subscribe();
    auto timed = block_on(rt, [&]() -> asio::awaitable<BroadcastStatus> {
        // Nothing has been sent yet, so the wait runs to its deadline. rx1 is used again below, so
        // a timeout must leave the receiver usable.
        co_return (co_await rx1.recv_until(runtime::Clock::now() + 20ms)).status();
    });
    EXPECT_EQ(timed, BroadcastStatus::TimedOut);

    std::atomic<int> got1{0}, got2{0};
    auto t1 = runtime::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
        auto r = co_await rx1.recv();
        // -1 marks a wake without a value, distinct from the initial 0 of a task that never
        // finished.
        got1 = r ? *r : -1;
    });
    auto t2 = runtime::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
        auto r = co_await rx2.recv();
        got2 = r ? *r : -1;
    });
    // Gives both tasks time to suspend in recv. A late task would still find the value, because
    // both receivers subscribed before the send.
    std::this_thread::sleep_for(20ms);
    std::thread producer([&] { EXPECT_EQ(tx.send(5), 2u); });
    producer.join();
    // Both tasks hold references to locals of this test, so they must be joined before the results
    // are read and the locals go away.
    EXPECT_TRUE(block_on(rt, [&] { return t1.join(); }).ok());
    EXPECT_TRUE(block_on(rt, [&] { return t2.join(); }).ok());
    EXPECT_EQ(got1.load(), 5);
    EXPECT_EQ(got2.load(), 5);
}

}  // namespace
