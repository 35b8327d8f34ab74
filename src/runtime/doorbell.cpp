#include "runtime/doorbell.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait_list.hpp"

namespace runtime {

struct Doorbell::State {
    std::mutex mutex;
    bool rung = false;
    detail::WaitList waiting;
    detail::WaiterCache waiter;
};

// Every waiter is woken by a ring and takes it only if it is still there, so a waiter that
// was woken and then abandoned its wait loses nothing.
struct Doorbell::RingOp : detail::QueueWait {
    using Result = bool;
    std::shared_ptr<State> s;
    detail::WaitSpot spot() { return {s->mutex, s->waiting, s->waiter}; }
    std::optional<bool> poll(detail::Wakes&) { return std::exchange(s->rung, false) ? std::optional(true) : std::nullopt; }
    static bool timed_out() { return false; }
};

asio::awaitable<void> Doorbell::wait_forever(std::shared_ptr<State> state) {
    RingOp op{{}, std::move(state)};  // named: g++ 12: see runtime/README.md (B)
    co_await detail::wait_until_ready(std::move(op), std::nullopt);
}

Doorbell::Doorbell() : state_(std::make_shared<State>()) {}

void Doorbell::ring() const {
    detail::Wakes wakes;
    std::lock_guard lock(state_->mutex);
    if (state_->rung) return;  // nobody waits on a rung bell
    state_->rung = true;
    state_->waiting.wake_all(wakes);
}

void Doorbell::reset() const {
    std::lock_guard lock(state_->mutex);
    state_->rung = false;
}

bool Doorbell::try_take() const {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->rung, false);
}

// The waits hold their own reference to the state, so the awaitable outlives the handle.
asio::awaitable<void> Doorbell::wait() const { return wait_forever(state_); }

asio::awaitable<bool> Doorbell::wait_until(Deadline deadline) const {
    return detail::wait_until_ready(RingOp{{}, state_}, deadline);
}

bool Doorbell::wait_blocking_until(Deadline deadline) const {
    return detail::block_until_ready(RingOp{{}, state_}, deadline);
}

}  // namespace runtime
