#pragma once
// Runs test coroutines as tasks of a real multi-threaded runtime and waits for them from
// the test's own (plain) thread.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/runtime.hpp"

namespace runtime_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Starts fn() (returning asio::awaitable<T>) as a task on `executor` (a new strand of it,
// or the strand itself) and returns the future of its result. `started` is set as the task
// begins.
template <class F>
auto spawn_for_result(const asio::any_io_executor& executor, F fn,
                      std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>()) {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime::spawn(executor, [promise, started, fn = std::move(fn)]() mutable -> asio::awaitable<void> {
        started->store(true);
        try {
            if constexpr (std::is_void_v<T>) {
                co_await fn();
                promise->set_value();
            } else {
                promise->set_value(co_await fn());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future;
}

// Runs fn() (returning asio::awaitable<T>) as a task on its own strand and returns its
// result to the calling thread. A task that hangs fails the whole test program rather
// than leaving a suspended task behind.
template <class F>
auto block_on(runtime::Runtime& rt, F fn, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = spawn_for_result(rt.executor(), std::move(fn));
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish in time";
        std::abort();
    }
    return future.get();
}

// Polls `cond` from a plain thread until it holds or `limit` passes.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Starts fn() (returning asio::awaitable<T>) as a task on a strand of its own and returns
// once the task has begun and then suspended at a wait of its own (or ended): what the test
// does next comes after the task's first steps. The task's result comes through the future.
template <class F>
auto start_until_suspended(runtime::Runtime& rt, F fn) {
    const asio::any_io_executor strand = asio::make_strand(rt.executor());
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto future = spawn_for_result(strand, std::move(fn), started);
    while (!started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A step of a task runs until the task suspends: once a step queued on the strand after
    // the task had begun has run, the task has suspended.
    std::promise<void> passed;
    asio::post(strand, [&passed] { passed.set_value(); });
    passed.get_future().wait();
    return future;
}

inline runtime::Runtime::Options small_runtime() {
    runtime::Runtime::Options o;
    o.workers = 4;
    o.blocking_threads = 2;
    return o;
}

}  // namespace runtime_test
