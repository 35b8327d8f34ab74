#include "runtime/interval.hpp"

#include <stdexcept>

namespace runtime {

Interval::Interval(Clock::duration period, Clock::time_point start)
    : start_(start), period_(period), next_(start) {
    if (period <= Clock::duration::zero()) throw std::invalid_argument("interval period must be positive");
}

bool Interval::poll(Clock::time_point now) {
    if (now < next_) return false;
    const auto periods = (now - start_) / period_;  // whole periods elapsed
    next_ = start_ + period_ * (periods + 1);
    return true;
}

asio::awaitable<void> Interval::tick() {
    co_await sleep_until(next_);
    // The timer may wake a hair early relative to a later now(); take the tick regardless.
    const auto now = Clock::now();
    poll(now < next_ ? next_ : now);
}

}  // namespace runtime
