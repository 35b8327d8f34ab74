#pragma once
// An auto-reset event that any thread may ring and one task, or one plain thread, waits on.
//
// Typical use is the priority loop of a task that serves several sources: attach the
// doorbell to each source (Channel/Broadcast receivers' set_doorbell, a token's
// ring_on_cancel), then
//
//     for (;;) {
//         if (auto m = events.try_recv(); ...) { ...; continue; }   // highest priority first
//         if (auto m = control.try_recv(); ...) { ...; continue; }
//         co_await bell.wait_until(next_deadline);
//     }
//
// A ring that comes after a source was polled leaves the bell rung, so the wait ends at
// once: no wake-up is lost, at worst one pass finds nothing new.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace runtime {

class Doorbell {
public:
    // A new, unrung doorbell. Copies share it.
    Doorbell();

    // Rings the bell, from any thread, without waiting. Rings before anyone waits are
    // kept (as one ring).
    void ring() const;

    // Forgets a ring that nobody has taken yet.
    void reset() const;

    // Takes a pending ring without waiting; false when the bell is not rung.
    bool try_take() const;

    // Waits until the bell is rung and takes the ring.
    asio::awaitable<void> wait() const;

    // Waits until the bell is rung (true, the ring is taken) or the deadline passes (false).
    asio::awaitable<bool> wait_until(Deadline deadline) const;

    // For plain threads, not tasks: blocks the calling thread until the bell is rung (true,
    // the ring is taken) or the deadline passes (false).
    bool wait_blocking_until(Deadline deadline) const;

    friend bool operator==(const Doorbell& a, const Doorbell& b) { return a.state_ == b.state_; }

private:
    struct State;
    struct RingOp;
    static asio::awaitable<void> wait_forever(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace runtime
