#pragma once
// Runs test coroutines as tasks of a real multi-threaded runtime and waits for them from
// the test's own (plain) thread.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"

namespace runtime_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs fn() (returning asio::awaitable<T>) as a task on its own strand and returns its
// result to the calling thread. A task that hangs fails the whole test program rather
// than leaving a suspended task behind.
template <class F>
auto block_on(runtime::Runtime& rt, F fn, std::chrono::seconds limit = std::chrono::seconds(30)) {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime::spawn(rt.executor(), [promise, fn = std::move(fn)]() mutable -> asio::awaitable<void> {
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

inline runtime::Runtime::Options small_runtime() {
    runtime::Runtime::Options o;
    o.workers = 4;
    o.blocking_threads = 2;
    return o;
}

}  // namespace runtime_test
