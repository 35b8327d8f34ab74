/*
 * Checks how many workers a runtime starts, where blocking functions run and resume, and how a
 * task's end is reported. Coroutines run on a small runtime while the test thread waits in
 * block_on; exceptions and cancellation come back as error results whose text is compared. The
 * affinity case changes the calling thread's own mask, so it has to put the old one back.
 */
#include "runtime/runtime.hpp"

#include <sched.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "harness.hpp"

namespace {

using namespace runtime_test;

// One worker per processor the process may run on: its affinity mask, not the machine's count.
TEST(Runtime, RunsOneWorkerPerProcessorByDefault) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const std::size_t allowed = static_cast<std::size_t>(CPU_COUNT(&set));
    runtime::Runtime rt;
    EXPECT_EQ(rt.worker_count(), allowed);

    // Narrowed to one processor, a new runtime gets one worker.
    cpu_set_t one;
    CPU_ZERO(&one);
    // The processor is picked from the current mask, since one outside the allowed set could make
    // the call below fail. A mask of {2, 3} yields {2}.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const std::size_t narrowed = runtime::Runtime().worker_count();
    // The temporary runtime is already gone here, and the mask is restored before the count is
    // checked, so a wrong count does not leave later tests pinned to one processor.
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(narrowed, 1u);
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
        auto r = co_await runtime::run_blocking([caller] {
            // Giving 41 only off the calling thread lets one number show two things: 41 + 1 is 42,
            // while running in place ends as -1 + 1, which is 0, the same as a failed call.
            return std::this_thread::get_id() == caller ? -1 : 41;
        });
        s.ok = r.ok();
        s.value = r.ok() ? *r + 1 : 0;
        s.other_thread = r.ok() && *r == 41;
        auto ex = co_await asio::this_coro::executor;
        // target returns null unless the executor wraps exactly this strand type, so the pointer
        // is tested before it is used.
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
        co_return co_await runtime::run_blocking([]() -> int { throw std::runtime_error("port vanished"); });
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().root(), "port vanished");
    EXPECT_NE(failed.error().chain().find("crashed: port vanished"), std::string::npos);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with "task ".
    EXPECT_EQ(failed.error().chain().rfind("task ", 0), 0u);

    // A function that returns a Result gives that Result; void gives Result<void>.
    auto passed = block_on(rt, []() -> asio::awaitable<util::Result<int>> {
        co_return co_await runtime::run_blocking([]() -> util::Result<int> { return util::Error("no image"); });
    });
    ASSERT_FALSE(passed.ok());
    EXPECT_EQ(passed.error().chain(), "no image");
    auto done = block_on(rt, []() -> asio::awaitable<util::Result<void>> {
        co_return co_await runtime::run_blocking([] {});
    });
    EXPECT_TRUE(done.ok());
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
    // The sleep lasts an hour, so the join of this task below can return in reasonable time only
    // through the abort.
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
