#pragma once
// Monotonic time for every wait of the kit, and plain sleeps.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace runtime {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Suspends the calling task until `deadline` (at once when it has passed).
asio::awaitable<void> sleep_until(Deadline deadline);

// Suspends the calling task for `duration`.
asio::awaitable<void> sleep_for(Clock::duration duration);

}  // namespace runtime
