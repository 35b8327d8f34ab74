/*
 * Cancellation is a flag in a shared state that changes once, from false to true, and every copy
 * of a token points at that state. Waits, doorbells and children register there under its mutex,
 * and cancel() empties those lists as it sets the flag. A registration that comes later finds the
 * flag set and acts at once instead of joining a list.
 */
#include "runtime/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/wait_list.hpp"

namespace runtime {

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    detail::WaitList waiting;
    detail::WaiterCache waiter;
    std::vector<Doorbell> bells;
    // Weak, so a parent does not keep its children's states alive.
    std::vector<std::weak_ptr<State>> children;

    void cancel() {
        std::vector<std::weak_ptr<State>> kids;
        {
            // Declared before the lock, so it is destroyed only after the mutex is released.
            detail::Wakes wakes;
            std::lock_guard lock(mutex);
            if (cancelled.exchange(true)) return;
            waiting.wake_all(wakes);
            for (auto& b : bells) wakes.ring(b);
            bells.clear();
            kids.swap(children);
        }
        // Runs after this state's mutex is released, so the recursion never holds a parent's and a
        // child's mutex together.
        for (auto& k : kids) {
            if (auto child = k.lock()) child->cancel();
        }
    }
};

// True when cancelled, false once the deadline passed first.
struct CancellationToken::CancelledOp : detail::QueueWait {
    using Result = bool;
    std::shared_ptr<State> s;
    detail::WaitSpot spot() { return {s->mutex, s->waiting, s->waiter}; }
    std::optional<bool> poll(detail::Wakes&) { return s->cancelled.load() ? std::optional(true) : std::nullopt; }
    static bool timed_out() { return false; }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

CancellationToken CancellationToken::child() const {
    CancellationToken kid;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
            // Drops children that are gone, so a long-lived parent's list does not grow with each
            // short-lived child.
            std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
            state_->children.push_back(kid.state_);
            return kid;
        }
    }
    kid.cancel();
    return kid;
}

void CancellationToken::ring_on_cancel(const Doorbell& bell) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
            state_->bells.push_back(bell);
            return;
        }
    }
    bell.ring();
}

// The waits hold their own reference to the state, so the awaitable outlives the handle.
asio::awaitable<void> CancellationToken::wait_cancelled(std::shared_ptr<State> state) {
    CancelledOp op{{}, std::move(state)};  // named: g++ 12: see runtime/README.md (B)
    co_await detail::wait_until_ready(std::move(op), std::nullopt);
}

asio::awaitable<bool> CancellationToken::sleep_unless_cancelled(std::shared_ptr<State> state, Deadline deadline) {
    CancelledOp op{{}, std::move(state)};  // named: g++ 12: see runtime/README.md (B)
    // The wait gives true for cancelled and false for the deadline; callers expect the reverse.
    co_return !co_await detail::wait_until_ready(std::move(op), deadline);
}

asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

asio::awaitable<bool> CancellationToken::sleep_until(Deadline deadline) const {
    return sleep_unless_cancelled(state_, deadline);
}

asio::awaitable<bool> CancellationToken::sleep_for(Clock::duration duration) const {
    // The deadline is fixed at the call, not at the co_await: 5 s requested at 10 s and awaited at
    // 12 s still ends at 15 s.
    return sleep_until(Clock::now() + duration);
}

}  // namespace runtime
