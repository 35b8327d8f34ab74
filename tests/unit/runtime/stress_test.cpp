// Many producers, random cancellation: values are delivered exactly once and in order per
// producer, lag is accounted for exactly, and no wake-up is lost.
#include <algorithm>
#include <atomic>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/watch.hpp"

namespace {

using namespace runtime_test;
using runtime::BroadcastStatus;
using runtime::Channel;
using runtime::Clock;
using runtime::SendStatus;

// seq counts from 0 within one producer, so a value's place in that producer's received list must
// equal its seq.
struct Item {
    int producer;
    int seq;
};

// Three threads and six tasks push numbered items through a channel of eight slots while the test
// thread aborts the consumer and some producers at random. Producers record how many items were
// accepted, the consumer records what arrived, and the two must match per producer at the end. The
// small capacity keeps senders running into a full channel, so waiting sends get cancelled too.
TEST(Stress, ChannelWithPlainAndTaskProducersAndRandomAborts) {
    runtime::Runtime rt(small_runtime());
    constexpr int thread_producers = 3;
    constexpr int task_producers = 6;
    constexpr int per_producer = 1500;

    auto pair = Channel<Item>::bounded(8);
    // Successive consumer tasks share the receiver, so aborting one must not destroy it and close
    // the channel.
    auto rx = std::make_shared<Channel<Item>::Receiver>(std::move(pair.second));
    std::optional<Channel<Item>::Sender> tx(std::move(pair.first));

    std::mutex got_mutex;
    std::map<int, std::vector<int>> got;
    auto consume = [&]() {
        return runtime::spawn(rt.executor(), [rx, &got_mutex, &got]() -> asio::awaitable<void> {
            std::minstd_rand rng(std::random_device{}());
            for (;;) {
                std::optional<Item> item;
                // About half the receives wait without a limit and the rest for 0 to 1999
                // microseconds, so aborts and timeouts both race with arriving values. A timeout
                // leaves item empty and the loop goes round again.
                if (rng() % 2) {
                    item = co_await rx->recv();
                    if (!item) co_return;
                } else {
                    auto r = co_await rx->recv_until(Clock::now() + std::chrono::microseconds(rng() % 2000));
                    if (r.status() == runtime::RecvStatus::Closed) co_return;
                    item = std::move(r).take();
                }
                if (item) {
                    // Nothing between receiving the item and storing it suspends the coroutine, so
                    // an abort cannot fall between the two and lose a value. The mutex guards the
                    // map against the final check.
                    std::lock_guard lock(got_mutex);
                    got[item->producer].push_back(item->seq);
                }
            }
        });
    };

    // acked[p]: how many of producer p's values were accepted (they are numbered 0..n-1).
    std::vector<std::atomic<int>> acked(thread_producers + task_producers);
    std::vector<std::thread> threads;
    for (int p = 0; p < thread_producers; ++p) {
        threads.emplace_back([&, p, sender = *tx] {
            for (int seq = 0; seq < per_producer;) {
                switch (sender.try_send(Item{p, seq})) {
                    // The count is stored only after acceptance: once seq 0 is sent, acked becomes
                    // 1. A full channel leaves seq alone, so the same item is tried again.
                    case SendStatus::Sent: acked[p] = ++seq; break;
                    case SendStatus::Full: std::this_thread::yield(); break;
                    case SendStatus::Closed: ADD_FAILURE() << "closed early"; return;
                }
            }
        });
    }
    std::vector<runtime::TaskHandle> tasks;
    for (int p = thread_producers; p < thread_producers + task_producers; ++p) {
        tasks.push_back(runtime::spawn(rt.executor(), [&acked, p, sender = *tx]() -> asio::awaitable<void> {
            for (int seq = 0; seq < per_producer; ++seq) {
                // An abort during this wait leaves acked at the last accepted item. The final
                // count therefore also requires that a cancelled send has not put its item into
                // the channel.
                if (!co_await sender.send(Item{p, seq})) co_return;
                acked[p] = seq + 1;
            }
        }));
    }

    auto consumer = consume();
    std::minstd_rand rng(12345);
    int producer_aborts = 0, consumer_aborts = 0;
    const auto all_finished = [&] {
        for (auto& t : tasks) {
            if (!t.is_finished()) return false;
        }
        return true;
    };
    while (!all_finished()) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        if (rng() % 3 == 0) {
            // The old consumer is joined before a new one starts, so two tasks never read from the
            // receiver at once.
            consumer.abort();
            (void)block_on(rt, [&] { return consumer.join(); });
            consumer = consume();
            ++consumer_aborts;
        } else if (producer_aborts < task_producers / 2) {
            // At most three picks are made, and one may hit a task that is already finished or
            // aborted, so at least three task producers run to the end.
            tasks[rng() % tasks.size()].abort();
            ++producer_aborts;
        }
    }
    // The thread producers may still be retrying on a full channel, so they are joined while the
    // consumer is running. Joining them also has to come before the reset below, since each holds
    // its own copy of the sender.
    for (auto& t : threads) t.join();
    tx.reset();  // the last sender: the consumer drains and ends
    EXPECT_TRUE(block_on(rt, [&] { return consumer.join(); }).ok());

    std::lock_guard lock(got_mutex);
    int total = 0;
    for (int p = 0; p < thread_producers + task_producers; ++p) {
        SCOPED_TRACE(p);
        const auto& seqs = got[p];
        // Equal size and seqs[i] == i together mean no loss, no duplicate and no reordering. With
        // acked at 3 only 0, 1, 2 passes; 0, 1, 1 fails on the last element.
        ASSERT_EQ(static_cast<int>(seqs.size()), acked[p].load());
        for (int i = 0; i < static_cast<int>(seqs.size()); ++i) ASSERT_EQ(seqs[i], i);
        total += static_cast<int>(seqs.size());
    }
    // Thread producers are never aborted, so their 3 * 1500 = 4500 items are the least that must
    // arrive; the aborted tasks add a varying number.
    EXPECT_GE(total, thread_producers * per_producer);
    RecordProperty("producer_aborts", producer_aborts);
    RecordProperty("consumer_aborts", consumer_aborts);
}

// One thread sends 20000 numbers to four subscribers through a buffer of 64 while their reader
// tasks are aborted and replaced. A reader must meet each number either as a value or within a
// reported lag, whichever task happens to be reading.
TEST(Stress, BroadcastReceiversAccountForEveryValueUnderRandomAborts) {
    runtime::Runtime rt(small_runtime());
    constexpr int total = 20000;
    constexpr int receivers = 4;
    auto tx = std::make_optional(runtime::Broadcast<int>::create(64));

    // Survives the tasks that read through it: an aborted reader is replaced by a new task.
    struct Cursor {
        explicit Cursor(runtime::Broadcast<int>::Receiver r) : rx(std::move(r)) {}
        runtime::Broadcast<int>::Receiver rx;
        std::atomic<long> expected{0};
        std::atomic<long> lost{0};
        std::atomic<bool> closed{false};
    };
    struct Reader {
        std::shared_ptr<Cursor> cursor;
        std::optional<runtime::TaskHandle> task;
    };
    auto start = [&](const std::shared_ptr<Cursor>& cursor) {
        // The shared pointer in keep holds the cursor for as long as the task needs it; r is only
        // a shortcut to it.
        return runtime::spawn(rt.executor(), [r = cursor.get(), keep = cursor]() -> asio::awaitable<void> {
            std::minstd_rand rng(std::random_device{}());
            for (;;) {
                // A deadline in the far future makes recv_until behave like recv.
                const auto wait = rng() % 2 ? std::chrono::microseconds(rng() % 500) : std::chrono::microseconds(3600'000'000LL);
                auto got = co_await r->rx.recv_until(Clock::now() + wait);
                switch (got.status()) {
                    case BroadcastStatus::Value:
                        EXPECT_EQ(*got, r->expected.load());
                        r->expected = *got + 1;
                        break;
                    case BroadcastStatus::Lagged:
                        // A lag moves the expected number past the gap: with 10 expected and 5
                        // lost, the next value has to be 15. A wrong lag count therefore shows up
                        // at the following value.
                        r->expected += static_cast<long>(got.lost());
                        r->lost += static_cast<long>(got.lost());
                        break;
                    case BroadcastStatus::Closed: r->closed = true; co_return;
                    default: break;
                }
            }
        });
    };
    std::vector<Reader> readers;
    // Subscribing everyone before the sender starts makes 0 the first number due for each
    // receiver.
    for (int i = 0; i < receivers; ++i) readers.push_back(Reader{std::make_shared<Cursor>(tx->subscribe()), {}});
    for (auto& r : readers) r.task = start(r.cursor);

    std::thread sender([&] {
        for (int v = 0; v < total; ++v) {
            // The subscription belongs to the cursor and not to the task, so the receiver count
            // stays at four even while a reader is being replaced.
            EXPECT_EQ(tx->send(v), static_cast<std::size_t>(receivers));
            if (v % 64 == 0) std::this_thread::yield();
        }
        tx.reset();
    });
    std::minstd_rand rng(777);
    int aborts = 0;
    while (!std::all_of(readers.begin(), readers.end(), [](auto& r) { return r.cursor->closed.load(); })) {
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        auto& r = readers[rng() % readers.size()];
        if (r.cursor->closed.load()) continue;
        r.task->abort();
        (void)block_on(rt, [&] { return r.task->join(); });
        ++aborts;
        // The reader may have reached Closed between the check above and the abort, so the flag is
        // read again before a new task is started.
        if (!r.cursor->closed.load()) r.task = start(r.cursor);
    }
    sender.join();
    for (auto& r : readers) {
        (void)block_on(rt, [&] { return r.task->join(); });
        // The last number sent is 19999, so a complete account ends with 20000 expected.
        EXPECT_EQ(r.cursor->expected.load(), total);  // every value read or reported lost
    }
    EXPECT_GT(aborts, 0);
}

// The priority-loop pattern: several sources ring one doorbell; the loop polls them in order
// and otherwise waits on the doorbell, in a task or (as the CSI producers do) in a plain
// thread. A lost wake-up would show as a wait that runs into its (long) deadline.
TEST(Stress, DoorbellPriorityLoopLosesNoWakeUp) {
    constexpr int per_source = 3000;
    struct Counts {
        int high = 0, low = 0, deadline_hits = 0;
    };
    enum class Next { Again, Wait, Done };
    for (const bool in_task : {true, false}) {
        SCOPED_TRACE(in_task ? "task" : "plain thread");
        runtime::Runtime rt(small_runtime());
        runtime::Doorbell bell;
        auto [high_tx, high_rx] = Channel<int>::bounded(16);
        auto [low_tx, low_rx] = Channel<int>::bounded(16);
        // The doorbell is attached before any sender runs, so no item can arrive without a ring.
        high_rx.set_doorbell(bell);
        low_rx.set_doorbell(bell);
        runtime::CancellationToken stop;
        stop.ring_on_cancel(bell);

        auto sender = [](Channel<int>::Sender tx) {
            for (int i = 0; i < per_source;) {
                if (tx.try_send(i) == SendStatus::Sent) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        };
        // The threads get copies while high_tx and low_tx stay alive here, so the channels do not
        // close and the loop ends through the token alone.
        std::thread a(sender, high_tx), b(sender, low_tx);
        // Cancelling only after both joins means that a cancelled token implies every item has
        // been accepted by its channel.
        std::thread stopper([&] {
            a.join();
            b.join();
            stop.cancel();
        });
        // One pass of the loop: what it took, or whether it waits or is done.
        auto pass = [&high_rx = high_rx, &low_rx = low_rx, &stop](Counts& c) {
            if (high_rx.try_recv()) {
                ++c.high;
                return Next::Again;
            }
            if (low_rx.try_recv()) {
                ++c.low;
                return Next::Again;
            }
            if (!stop.is_cancelled()) return Next::Wait;
            // Sources are drained once the token fires after the senders finished.
            return high_rx.size() == 0 && low_rx.size() == 0 ? Next::Done : Next::Again;
        };
        Counts counts;
        if (in_task) {
            counts = block_on(rt, [&]() -> asio::awaitable<Counts> {
                Counts c;
                for (;;) {
                    const Next next = pass(c);
                    if (next == Next::Done) co_return c;
                    // A ring between the empty polls and this wait is kept by the bell, so the
                    // wait returns at once. A ring left from an item already taken costs one extra
                    // pass and no deadline hit.
                    if (next == Next::Wait && !co_await bell.wait_until(Clock::now() + 5s)) ++c.deadline_hits;
                }
            });
        } else {
            for (Next next = pass(counts); next != Next::Done; next = pass(counts)) {
                if (next == Next::Wait && !bell.wait_blocking_until(Clock::now() + 5s)) ++counts.deadline_hits;
            }
        }
        stopper.join();
        EXPECT_EQ(counts.high, per_source);
        EXPECT_EQ(counts.low, per_source);
        EXPECT_EQ(counts.deadline_hits, 0);
    }
}

// The runtime stops (and goes) while plain threads keep notifying the waits it ends: every
// parked task unwinds, and no notification touches the context once it is gone.
TEST(Stress, RuntimeStopsWhileThreadsKeepNotifying) {
    constexpr int rounds = 40;
    constexpr int receivers = 6;
    std::minstd_rand rng(4242);
    for (int round = 0; round < rounds; ++round) {
        // The channels and the bell are declared outside the runtime's scope because the notifier
        // goes on using them after the runtime is destroyed.
        auto frames = runtime::Broadcast<int>::create(16);
        std::vector<runtime::Broadcast<int>::Receiver> subscribed;
        for (int i = 0; i < receivers; ++i) subscribed.push_back(frames.subscribe());
        auto [tx, rx] = Channel<int>::bounded(4);
        auto [watch_tx, watch_rx] = runtime::Watch<int>::create(0);
        runtime::Doorbell bell;
        std::atomic<int> started{0}, ended{0};
        std::atomic<bool> notifying{true};

        std::thread notifier([&, tx = tx, watch_tx = watch_tx] {
            for (int i = 0; notifying.load(); ++i) {
                (void)frames.send(i);
                (void)tx.try_send(i);
                watch_tx.send(i);
                bell.ring();
            }
        });
        {
            runtime::Runtime rt(small_runtime());
            struct Ends {
                std::atomic<int>* ended;
                // Running in a destructor, the count rises however the coroutine ends, including
                // when its frame is unwound or destroyed during a wait.
                ~Ends() { ++*ended; }
            };
            auto loop = [&](auto wait_once) {
                (void)runtime::spawn(rt.executor(), [&, wait_once]() mutable -> asio::awaitable<void> {
                    Ends ends{&ended};
                    ++started;
                    // This loop has no exit of its own, so only the stopping runtime can end the
                    // task.
                    for (;;) co_await wait_once();
                });
            };
            for (auto& r : subscribed) loop([&r]() -> asio::awaitable<void> { (void)co_await r.recv(); });
            // The 50 microsecond limit adds timer expiry to the race between notification and
            // shutdown.
            loop([&rx = rx]() -> asio::awaitable<void> { (void)co_await rx.recv_until(Clock::now() + 50us); });
            loop([&watch_rx = watch_rx]() -> asio::awaitable<void> { (void)co_await watch_rx.changed(); });
            loop([&bell]() -> asio::awaitable<void> { co_await bell.wait(); });
            // A task that never began would have no Ends object and would leave the count short,
            // so all nine (six receivers plus three single waits) must be running before the
            // runtime goes.
            ASSERT_TRUE(eventually([&] { return started.load() == receivers + 3; }));
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        }
        // The count is read without polling, so the runtime's destructor must not return before
        // all nine tasks have unwound.
        EXPECT_EQ(ended.load(), receivers + 3);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));  // notifying a gone runtime
        notifying = false;
        notifier.join();
    }
}

}  // namespace
