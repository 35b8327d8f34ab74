#pragma once
// Interval: ticks on a fixed grid of whole periods from its start. The first tick is due at
// the start. A tick taken late is taken once; the ticks missed meanwhile are skipped and the
// next one is the next point of the grid, so ticks never bunch up after a busy spell.
//
// Both forms fit in a task's loop: tick() to wait for it alone, or poll() next to other
// sources with next_tick() as the deadline of a Doorbell wait.

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace runtime {

class Interval {
public:
    explicit Interval(Clock::duration period, Clock::time_point start = Clock::now());

    // When the next tick is due.
    Clock::time_point next_tick() const { return next_; }

    Clock::duration period() const { return period_; }

    // Takes the tick if it is due at `now`: true, and the next tick moves to the first
    // grid point after `now`. False when no tick is due.
    bool poll(Clock::time_point now = Clock::now());

    // Waits until the next tick is due and takes it.
    asio::awaitable<void> tick();

private:
    Clock::time_point start_;
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace runtime
