#include "runtime/doorbell.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/waiter.hpp"

namespace runtime {

struct Doorbell::State {
    std::mutex mutex;
    bool rung = false;
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    std::condition_variable blocked;  // plain threads in wait_blocking_until
    int blocked_count = 0;

    // Takes the ring, or parks `waiter` (nothing when the deadline has passed).
    std::optional<bool> take_or_park(std::optional<Deadline> deadline, std::shared_ptr<detail::Waiter>& waiter) {
        std::lock_guard lock(mutex);
        if (rung) {
            rung = false;
            return true;
        }
        if (deadline && Clock::now() >= *deadline) return false;
        waiter = detail::Waiter::make();
        waiters.push_back(waiter);
        return std::nullopt;
    }

    // Coroutine bodies below keep every lock and every early co_return out of nested
    // scopes: g++ 12 mis-destroys locals of such scopes in coroutines.
    asio::awaitable<bool> wait(std::optional<Deadline> deadline) {
        for (;;) {
            std::shared_ptr<detail::Waiter> waiter;
            const auto taken = take_or_park(deadline, waiter);
            if (taken) co_return *taken;
            detail::WaitEnd end = detail::WaitEnd::Notified;
            try {
                end = co_await waiter->wait(deadline);
            } catch (...) {
                forget(waiter);
                throw;
            }
            if (end == detail::WaitEnd::TimedOut) {
                forget(waiter);
                co_return try_take();
            }
            // Notified: every waiter is woken by a ring and takes it only if it is still
            // there, so a waiter that was woken and then abandoned its wait loses nothing.
        }
    }

    bool try_take() {
        std::lock_guard lock(mutex);
        return std::exchange(rung, false);
    }

    void forget(const std::shared_ptr<detail::Waiter>& waiter) {
        std::lock_guard lock(mutex);
        std::erase(waiters, waiter);
    }
};

Doorbell::Doorbell() : state_(std::make_shared<State>()) {}

void Doorbell::ring() const {
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    bool thread_blocked = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->rung = true;
        woken.swap(state_->waiters);
        thread_blocked = state_->blocked_count > 0;
    }
    if (thread_blocked) state_->blocked.notify_all();
    for (auto& w : woken) w->notify();
}

bool Doorbell::wait_blocking_until(Deadline deadline) const {
    std::unique_lock lock(state_->mutex);
    ++state_->blocked_count;
    const bool rung = state_->blocked.wait_until(lock, deadline, [&] { return state_->rung; });
    --state_->blocked_count;
    if (rung) state_->rung = false;
    return rung;
}

void Doorbell::reset() const {
    std::lock_guard lock(state_->mutex);
    state_->rung = false;
}

bool Doorbell::try_take() const { return state_->try_take(); }

// The waits hold their own reference to the state, so the awaitable outlives the handle.
namespace {
template <class State>
asio::awaitable<void> wait_forever(std::shared_ptr<State> state) {
    co_await state->wait(std::nullopt);
}
template <class State>
asio::awaitable<bool> wait_deadline(std::shared_ptr<State> state, Deadline deadline) {
    co_return co_await state->wait(deadline);
}
}  // namespace

asio::awaitable<void> Doorbell::wait() const { return wait_forever(state_); }

asio::awaitable<bool> Doorbell::wait_until(Deadline deadline) const {
    return wait_deadline(state_, deadline);
}

}  // namespace runtime
