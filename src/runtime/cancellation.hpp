#pragma once
// A cancellation token: a shared one-way flag that tasks can test, wait for and sleep
// against. Copies share the flag.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/doorbell.hpp"

namespace runtime {

class CancellationToken {
public:
    // A new token that is not cancelled.
    CancellationToken();

    // Cancels the token and every child token; wakes every waiter. Idempotent, any thread.
    void cancel() const;

    bool is_cancelled() const;

    // A new token that is cancelled when this one is (at once if it already is);
    // cancelling the child leaves this token alone.
    CancellationToken child() const;

    // Rings `bell` when the token is cancelled (at once if it already is).
    void ring_on_cancel(const Doorbell& bell) const;

    // Waits until the token is cancelled.
    asio::awaitable<void> cancelled() const;

    // Sleeps until `deadline` or until the token is cancelled, whichever comes first.
    // True when the whole time passed, false when the token was cancelled.
    asio::awaitable<bool> sleep_until(Deadline deadline) const;
    asio::awaitable<bool> sleep_for(Clock::duration duration) const;

    friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
        return a.state_ == b.state_;
    }

private:
    struct State;
    struct CancelledOp;
    static asio::awaitable<void> wait_cancelled(std::shared_ptr<State> state);
    static asio::awaitable<bool> sleep_unless_cancelled(std::shared_ptr<State> state, Deadline deadline);
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace runtime
