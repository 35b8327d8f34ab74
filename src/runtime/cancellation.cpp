#include "runtime/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/waiter.hpp"

namespace runtime {

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    std::vector<Doorbell> bells;
    std::vector<std::weak_ptr<State>> children;

    void cancel() {
        std::vector<std::shared_ptr<detail::Waiter>> woken;
        std::vector<Doorbell> bells_to_ring;
        std::vector<std::weak_ptr<State>> kids;
        {
            std::lock_guard lock(mutex);
            if (cancelled.exchange(true)) return;
            woken.swap(waiters);
            bells_to_ring.swap(bells);
            kids.swap(children);
        }
        for (auto& w : woken) w->notify();
        for (auto& b : bells_to_ring) b.ring();
        for (auto& k : kids) {
            if (auto child = k.lock()) child->cancel();
        }
    }

    // True when cancelled, false when the deadline has passed, else parks `waiter`.
    std::optional<bool> check_or_park(std::optional<Deadline> deadline, std::shared_ptr<detail::Waiter>& waiter) {
        std::lock_guard lock(mutex);
        if (cancelled.load()) return true;
        if (deadline && Clock::now() >= *deadline) return false;
        waiter = detail::Waiter::make();
        waiters.push_back(waiter);
        return std::nullopt;
    }

    // True when cancelled; false when the deadline passed first. (No lock and no early
    // co_return in a nested scope: g++ 12 mis-destroys locals of such scopes in coroutines.)
    asio::awaitable<bool> wait(std::optional<Deadline> deadline) {
        for (;;) {
            std::shared_ptr<detail::Waiter> waiter;
            const auto outcome = check_or_park(deadline, waiter);
            if (outcome) co_return *outcome;
            detail::WaitEnd end = detail::WaitEnd::Notified;
            try {
                end = co_await waiter->wait(deadline);
            } catch (...) {
                forget(waiter);
                throw;
            }
            if (end == detail::WaitEnd::TimedOut) {
                forget(waiter);
                co_return cancelled.load();
            }
        }
    }

    void forget(const std::shared_ptr<detail::Waiter>& waiter) {
        std::lock_guard lock(mutex);
        std::erase(waiters, waiter);
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

CancellationToken CancellationToken::child() const {
    CancellationToken kid;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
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
namespace {
template <class State>
asio::awaitable<void> wait_cancelled(std::shared_ptr<State> state) {
    co_await state->wait(std::nullopt);
}
template <class State>
asio::awaitable<bool> sleep_unless_cancelled(std::shared_ptr<State> state, Deadline deadline) {
    co_return !co_await state->wait(deadline);
}
}  // namespace

asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

asio::awaitable<bool> CancellationToken::sleep_until(Deadline deadline) const {
    return sleep_unless_cancelled(state_, deadline);
}

asio::awaitable<bool> CancellationToken::sleep_for(Clock::duration duration) const {
    return sleep_until(Clock::now() + duration);
}

}  // namespace runtime
