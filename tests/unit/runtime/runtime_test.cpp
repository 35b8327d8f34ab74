#include "runtime/runtime.hpp"

#include <sched.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>

#include "harness.hpp"
#include "runtime/deadline_io.hpp"

namespace {

using namespace runtime_test;

TEST(Runtime, RunsOneWorkerPerUsableProcessorByDefault) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    {
        runtime::Runtime rt;
        EXPECT_EQ(rt.worker_count(), static_cast<std::size_t>(CPU_COUNT(&all)));
    }
    // Confined to one processor (as by taskset), the runtime starts one worker.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const std::size_t confined = runtime::Runtime().worker_count();
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(confined, 1u);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheTasksStrand) {
    runtime::Runtime rt(small_runtime());
    struct Seen {
        bool ok = false;
        bool other_thread = false;
        bool back_on_strand = false;
        int value = 0;
    };
    auto seen = block_on(rt, []() -> asio::awaitable<Seen> {
        Seen s;
        const auto caller = std::this_thread::get_id();
        auto elsewhere = [caller] { return std::this_thread::get_id() == caller ? -1 : 41; };
        auto r = co_await runtime::run_blocking(elsewhere);
        s.ok = r.ok();
        s.value = r.ok() ? *r + 1 : 0;
        s.other_thread = r.ok() && *r == 41;
        auto ex = co_await asio::this_coro::executor;
        auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
        s.back_on_strand = strand && strand->running_in_this_thread();
        co_return s;
    });
    EXPECT_TRUE(seen.ok);
    EXPECT_EQ(seen.value, 42);
    EXPECT_TRUE(seen.other_thread);
    EXPECT_TRUE(seen.back_on_strand);
}

TEST(RunBlocking, ThrownExceptionComesBackAsErrorText) {
    runtime::Runtime rt(small_runtime());
    auto failed = block_on(rt, []() -> asio::awaitable<util::Result<int>> {
        auto vanish = []() -> int { throw std::runtime_error("port vanished"); };
        co_return co_await runtime::run_blocking(vanish);
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().root(), "port vanished");
    EXPECT_NE(failed.error().chain().find("crashed: port vanished"), std::string::npos);
    EXPECT_EQ(failed.error().chain().rfind("task ", 0), 0u);

    // A function that returns a Result gives that Result; void gives Result<void>.
    auto passed = block_on(rt, []() -> asio::awaitable<util::Result<int>> {
        auto fail = []() -> util::Result<int> { return util::Error("no image"); };
        co_return co_await runtime::run_blocking(fail);
    });
    ASSERT_FALSE(passed.ok());
    EXPECT_EQ(passed.error().chain(), "no image");
    auto done = block_on(rt, []() -> asio::awaitable<util::Result<void>> {
        auto nothing = [] {};
        co_return co_await runtime::run_blocking(nothing);
    });
    EXPECT_TRUE(done.ok());
}

template <class F>
concept RunsBlocking = requires(F&& fn) { runtime::run_blocking(std::forward<F>(fn)); };

template <class F>
concept LimitsIo = requires(asio::local::stream_protocol::socket& io, F&& start) {
    runtime::with_deadline(io, runtime::Clock::now(), std::forward<F>(start));
};

// The kit takes the functions it runs for an awaiting task only as named objects, and uses
// them in place (g++ 12: see runtime/README.md (B)).
TEST(RunBlocking, TakesOnlyANamedFunctionAndUsesItInPlace) {
    auto job = [text = std::string(64, 'x')] { return text.size(); };
    static_assert(RunsBlocking<decltype(job)&>);
    static_assert(!RunsBlocking<decltype(job)>, "a temporary must not compile");
    auto start = [](auto token) { return token; };
    static_assert(LimitsIo<decltype(start)&>);
    static_assert(!LimitsIo<decltype(start)>, "a temporary must not compile");

    runtime::Runtime rt(small_runtime());
    auto n = block_on(rt, [&job]() -> asio::awaitable<util::Result<std::size_t>> {
        co_return co_await runtime::run_blocking(job);
    });
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 64u);
    EXPECT_EQ(job(), 64u);  // its captures are intact
}

TEST(Spawn, ATaskSpawnedOnAStrandRunsOnThatStrand) {
    runtime::Runtime rt(small_runtime());
    const auto shared = asio::make_strand(rt.executor());
    std::atomic<int> on_shared{0};
    // The task's own executor is the shared strand itself, not a strand stacked on it.
    auto body = [&]() -> asio::awaitable<void> {
        co_await runtime::sleep_for(1ms);
        auto ex = co_await asio::this_coro::executor;
        const auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
        if (strand && *strand == shared && shared.running_in_this_thread()) ++on_shared;
    };
    auto a = runtime::spawn(shared, body);
    auto b = runtime::spawn(rt.executor(), body);  // a strand of its own
    EXPECT_TRUE(block_on(rt, [&] { return a.join(); }).ok());
    EXPECT_TRUE(block_on(rt, [&] { return b.join(); }).ok());
    EXPECT_EQ(on_shared.load(), 1);
}

TEST(Spawn, JoinReportsSuccessCrashAndCancellation) {
    runtime::Runtime rt(small_runtime());
    auto fine = runtime::spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; });
    auto crash = runtime::spawn(rt.executor(), []() -> asio::awaitable<void> {
        co_await runtime::sleep_for(1ms);
        throw std::runtime_error("bad frame");
    });
    auto forever = runtime::spawn(rt.executor(), []() -> asio::awaitable<void> {
        co_await runtime::sleep_for(std::chrono::hours(1));
    });
    forever.abort();

    EXPECT_TRUE(block_on(rt, [&] { return fine.join(); }).ok());
    auto crashed = block_on(rt, [&] { return crash.join(); });
    ASSERT_FALSE(crashed.ok());
    EXPECT_EQ(crashed.error().chain(), "task " + std::to_string(crash.id()) + " crashed: bad frame");
    auto aborted = block_on(rt, [&] { return forever.join(); });
    ASSERT_FALSE(aborted.ok());
    EXPECT_EQ(aborted.error().chain(), "task " + std::to_string(forever.id()) + " was cancelled");
    EXPECT_TRUE(forever.is_finished());
}

}  // namespace
