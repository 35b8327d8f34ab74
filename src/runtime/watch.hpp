#pragma once
// Watch<T>: one current value that receivers read and wait to see change.
//
//     auto [tx, rx] = runtime::Watch<bool>::create(false);
//
// Senders are copyable and usable from any thread; the watch closes when the last sender is
// destroyed. Receivers are copyable; each copy remembers which version it has seen.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter.hpp"

namespace runtime {

template <class T>
class Watch {
    struct State {
        explicit State(T initial) : value(std::move(initial)) {}

        std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        std::size_t senders = 1;
        std::vector<std::shared_ptr<detail::Waiter>> waiters;

        // Under the mutex.
        void wake_all() {
            for (auto& w : waiters) w->notify();
            waiters.clear();
        }
    };

public:
    class Receiver {
    public:
        // A copy of the current value; does not mark it seen.
        T get() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        // A copy of the current value, marked seen.
        T get_and_mark_seen() {
            std::lock_guard lock(state_->mutex);
            seen_ = state_->version;
            return state_->value;
        }

        // True when a value was sent since this receiver last marked one seen.
        bool has_changed() const {
            std::lock_guard lock(state_->mutex);
            return state_->version != seen_;
        }

        // Waits until a value is sent that this receiver has not seen, and marks it seen.
        // True for a change; false when every sender is gone and nothing new is left.
        asio::awaitable<bool> changed() { return wait_changed(state_, &seen_); }

    private:
        friend class Watch;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
            std::lock_guard lock(state_->mutex);
            seen_ = state_->version;
        }

        static std::optional<bool> check_or_park(State& s, std::uint64_t& seen,
                                                 std::shared_ptr<detail::Waiter>& me) {
            std::lock_guard lock(s.mutex);
            if (s.version != seen) {
                seen = s.version;
                return true;
            }
            if (s.senders == 0) return false;
            me = detail::Waiter::make();
            s.waiters.push_back(me);
            return std::nullopt;
        }

        static void unpark(State& s, const std::shared_ptr<detail::Waiter>& me) {
            std::lock_guard lock(s.mutex);
            std::erase(s.waiters, me);
        }

        // (Locks and early co_returns stay out of nested scopes in coroutine bodies:
        // g++ 12 mis-destroys locals of such scopes.)
        static asio::awaitable<bool> wait_changed(std::shared_ptr<State> s, std::uint64_t* seen) {
            for (;;) {
                std::shared_ptr<detail::Waiter> me;
                const auto outcome = check_or_park(*s, *seen, me);
                if (outcome) co_return *outcome;
                try {
                    co_await me->wait();
                } catch (...) {
                    unpark(*s, me);
                    throw;
                }
            }
        }

        std::shared_ptr<State> state_;
        std::uint64_t seen_ = 0;
    };

    class Sender {
    public:
        Sender(const Sender& other) : state_(other.state_) {
            if (!state_) return;  // a moved-from sender copies as another empty one
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(const Sender& other) {
            if (this != &other) *this = Sender(other);
            return *this;
        }
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { release(); }

        // Replaces the value and wakes every receiver waiting for a change.
        void send(T value) const {
            std::optional<T> old;  // released after the lock
            {
                std::lock_guard lock(state_->mutex);
                old.emplace(std::exchange(state_->value, std::move(value)));
                ++state_->version;
                state_->wake_all();
            }
        }

        T get() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        // A new receiver that has seen the current value.
        Receiver subscribe() const { return Receiver(state_); }

    private:
        friend class Watch;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

        void release() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                if (--state_->senders == 0) state_->wake_all();
            }
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> create(T initial) {
        auto state = std::make_shared<State>(std::move(initial));
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace runtime
