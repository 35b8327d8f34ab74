// Doorbell, CancellationToken, Locked and Interval.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/interval.hpp"
#include "runtime/locked.hpp"
#include "support/thread_state.hpp"

namespace {

using namespace runtime_test;
using runtime::CancellationToken;
using runtime::Clock;
using runtime::Doorbell;

TEST(Doorbell, KeepsOneRingUntilTakenAndResetsItself) {
    runtime::Runtime rt(small_runtime());
    Doorbell bell;
    bell.ring();
    bell.ring();  // rings before anyone waits collapse into one
    auto rung = block_on(rt, [&]() -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> out;
        out.push_back(co_await bell.wait_until(Clock::now() + 5s));
        out.push_back(co_await bell.wait_until(Clock::now() + 20ms));
        co_return out;
    });
    EXPECT_EQ(rung, (std::vector<bool>{true, false}));
    bell.ring();
    bell.reset();
    EXPECT_FALSE(bell.try_take());
}

TEST(Doorbell, RingFromPlainThreadWakesWaitingTask) {
    runtime::Runtime rt(small_runtime());
    Doorbell bell;
    // The task is parked in a wait without a deadline before the ring comes: only a ring ends it.
    auto woken = start_until_suspended(rt, [bell]() -> asio::awaitable<void> { co_await bell.wait(); });
    ASSERT_EQ(woken.wait_for(0s), std::future_status::timeout);
    std::thread ringer([bell] { bell.ring(); });
    ringer.join();
    // The limit only keeps a lost wake-up from hanging the program.
    EXPECT_EQ(woken.wait_for(30s), std::future_status::ready) << "the ring did not wake the parked task";
    EXPECT_FALSE(bell.try_take());  // the task took the ring
}

TEST(Doorbell, APlainThreadBlocksUntilARingOrItsDeadline) {
    Doorbell bell;
    // A ring that came first is taken at once, and only once.
    bell.ring();
    EXPECT_TRUE(bell.wait_blocking_until(Clock::now() + 20s));
    EXPECT_FALSE(bell.wait_blocking_until(Clock::now() + 20ms));
    // A ring from another thread ends the wait: rung once the sleeper is asleep in it (the only
    // place it can sleep), so the wake-up of a blocked thread is what is tested.
    std::atomic<bool> woken{false};
    std::atomic<pid_t> sleeper_id{0};
    std::thread sleeper([&] {
        sleeper_id.store(testsupport::this_thread_id());
        woken.store(bell.wait_blocking_until(Clock::now() + 20s));
    });
    EXPECT_TRUE(eventually([&] { return sleeper_id.load() != 0 && testsupport::thread_asleep(sleeper_id.load()); }))
        << "the thread never blocked in the wait";
    EXPECT_FALSE(woken.load());
    bell.ring();
    sleeper.join();
    EXPECT_TRUE(woken.load());
    EXPECT_FALSE(bell.try_take());
}

TEST(CancellationToken, CancelWakesWaitersAndEndsSleepsEarly) {
    runtime::Runtime rt(small_runtime());
    CancellationToken token;
    EXPECT_FALSE(token.is_cancelled());
    auto full_sleep = block_on(rt, [&] { return token.sleep_for(10ms); });
    EXPECT_TRUE(full_sleep);

    std::atomic<int> woken{0};
    std::vector<runtime::TaskHandle> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(runtime::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
            co_await token.cancelled();
            ++woken;
        }));
    }
    const auto start = Clock::now();
    std::thread canceller([token] {
        std::this_thread::sleep_for(30ms);
        token.cancel();
        token.cancel();  // idempotent
    });
    auto slept = block_on(rt, [&] { return token.sleep_for(30s); });
    canceller.join();
    EXPECT_FALSE(slept);
    EXPECT_LT(Clock::now() - start, 10s);
    for (auto& w : waiters) EXPECT_TRUE(block_on(rt, [&] { return w.join(); }).ok());
    EXPECT_EQ(woken.load(), 3);
    EXPECT_FALSE(block_on(rt, [&] { return token.sleep_for(10s); }));  // already cancelled
}

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
    CancellationToken parent;
    auto child = parent.child();
    auto grandchild = child.child();
    Doorbell bell;
    grandchild.ring_on_cancel(bell);
    child.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(bell.try_take());

    auto sibling = parent.child();
    parent.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(parent.child().is_cancelled());  // born cancelled
    Doorbell late;
    parent.ring_on_cancel(late);
    EXPECT_TRUE(late.try_take());
}

TEST(Locked, WithRunsUnderTheLock) {
    runtime::Locked<std::vector<int>> table;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&table, t] {
            for (int i = 0; i < 1000; ++i) table.with([&](auto& v) { v.push_back(t); });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(table.with([](const auto& v) { return v.size(); }), 4000u);
}

TEST(Interval, FiresAtOnceThenOnTheGridSkippingMissedTicks) {
    const auto t0 = Clock::time_point{} + std::chrono::hours(1);
    runtime::Interval interval(25ms, t0);
    struct Step {
        int at_ms;
        bool fires;
        int next_ms;
    };
    const std::vector<Step> steps = {
        {0, true, 25},     // first tick due at the start
        {10, false, 25},   // not yet
        {25, true, 50},    // on time
        {49, false, 50},
        {130, true, 150},  // late: fires once, ticks at 50..125 are skipped
        {131, false, 150},
        {150, true, 175},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at_ms);
        EXPECT_EQ(interval.poll(t0 + std::chrono::milliseconds(s.at_ms)), s.fires);
        EXPECT_EQ(interval.next_tick(), t0 + std::chrono::milliseconds(s.next_ms));
    }
}

TEST(Interval, TickWaitsForTheGrid) {
    runtime::Runtime rt(small_runtime());
    // The first tick is at once: with a period of a day, a first tick that waited would never come.
    block_on(rt, [&]() -> asio::awaitable<void> {
        runtime::Interval daily(24h, Clock::now());
        co_await daily.tick();
    });
    const auto start = Clock::now();
    auto ticks = block_on(rt, [&]() -> asio::awaitable<std::vector<Clock::duration>> {
        runtime::Interval interval(200ms, start);
        std::vector<Clock::duration> at;
        for (int i = 0; i < 3; ++i) {
            co_await interval.tick();
            at.push_back(Clock::now() - start);
        }
        co_return at;
    });
    ASSERT_EQ(ticks.size(), 3u);
    EXPECT_GE(ticks[1], 200ms);
    EXPECT_GE(ticks[2], 400ms);
}

}  // namespace
