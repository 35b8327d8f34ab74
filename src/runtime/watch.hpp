#pragma once
// Watch<T>: one current value that receivers read and wait to see change.
//
//     auto [tx, rx] = runtime::Watch<bool>::create(false);
//
// Senders are copyable and usable from any thread; the watch closes when the last sender is
// destroyed. Receivers are copyable; each copy remembers which version it has seen. A wait
// for a change keeps what it waits on (the watch and the receiver's seen version) in its own
// frame: when its Receiver object goes away meanwhile, the wait is woken and says false.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace runtime {

template <class T>
class Watch {
    struct State;

    // One receiver: what it has seen, and its wait.
    struct Sub {
        explicit Sub(std::shared_ptr<State> s) : state(std::move(s)) {}

        std::shared_ptr<State> state;
        std::uint64_t seen = 0;  // under the mutex
        bool left = false;       // its Receiver is gone
        detail::WaitList waiting;
        detail::WaiterCache waiter;

        void receiver_gone() {
            detail::Wakes wakes;
            std::lock_guard lock(state->mutex);
            std::erase(state->subs, this);
            left = true;
            waiting.wake_all(wakes);
        }
    };

    struct State {
        explicit State(T initial) : value(std::move(initial)) {}

        std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        std::atomic<std::size_t> senders{1};
        std::vector<Sub*> subs;

        // Under the mutex.
        void wake_all(detail::Wakes& wakes) {
            for (Sub* sub : subs) sub->waiting.wake_all(wakes);
        }

        void last_sender_gone() {
            detail::Wakes wakes;
            std::lock_guard lock(mutex);
            wake_all(wakes);
        }
    };

    struct ChangedOp : detail::QueueWait {
        using Result = bool;
        std::shared_ptr<Sub> sub;
        detail::WaitSpot spot() { return {sub->state->mutex, sub->waiting, sub->waiter}; }
        std::optional<Result> poll(detail::Wakes&) {
            const State& s = *sub->state;
            if (sub->left) return false;
            if (s.version != sub->seen) {
                sub->seen = s.version;
                return true;
            }
            if (s.senders.load(std::memory_order_acquire) == 0) return false;
            return std::nullopt;
        }
        static Result timed_out() { return false; }
    };

public:
    class Receiver {
    public:
        Receiver(const Receiver& other) : sub_(other.sub_ ? join(other.sub_->state, other.seen()) : nullptr) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(const Receiver& other) {
            if (this != &other) *this = Receiver(other);
            return *this;
        }
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() = default;

        // A copy of the current value; does not mark it seen.
        T get() const {
            std::lock_guard lock(sub_->state->mutex);
            return sub_->state->value;
        }

        // A copy of the current value, marked seen.
        T get_and_mark_seen() {
            std::lock_guard lock(sub_->state->mutex);
            sub_->seen = sub_->state->version;
            return sub_->state->value;
        }

        // True when a value was sent since this receiver last marked one seen.
        bool has_changed() const {
            std::lock_guard lock(sub_->state->mutex);
            return sub_->state->version != sub_->seen;
        }

        // Waits until a value is sent that this receiver has not seen, and marks it seen.
        // True for a change; false when every sender is gone and nothing new is left, or
        // when this Receiver is destroyed meanwhile.
        asio::awaitable<bool> changed() { return detail::wait_until_ready(ChangedOp{{}, sub_.part()}, std::nullopt); }

    private:
        friend class Watch;
        explicit Receiver(std::shared_ptr<Sub> sub) : sub_(std::move(sub)) {}

        // A new subscription that has seen `seen` (the current version when empty).
        static std::shared_ptr<Sub> join(const std::shared_ptr<State>& state, std::optional<std::uint64_t> seen) {
            auto sub = std::make_shared<Sub>(state);
            std::lock_guard lock(state->mutex);
            sub->seen = seen ? *seen : state->version;
            state->subs.push_back(sub.get());
            return sub;
        }

        std::uint64_t seen() const {
            std::lock_guard lock(sub_->state->mutex);
            return sub_->seen;
        }

        detail::ReceiverHold<Sub> sub_;
    };

    class Sender {
    public:
        // Replaces the value and wakes every receiver waiting for a change.
        void send(T value) const {
            std::optional<T> old;  // released after the lock
            detail::Wakes wakes;
            std::lock_guard lock(count_->mutex);
            old.emplace(std::exchange(count_->value, std::move(value)));
            ++count_->version;
            count_->wake_all(wakes);
        }

        T get() const {
            std::lock_guard lock(count_->mutex);
            return count_->value;
        }

        // A new receiver that has seen the current value.
        Receiver subscribe() const { return Receiver(Receiver::join(count_.state(), std::nullopt)); }

    private:
        friend class Watch;
        explicit Sender(std::shared_ptr<State> state) : count_(std::move(state)) {}

        detail::SenderCount<State> count_;
    };

    static std::pair<Sender, Receiver> create(T initial) {
        auto state = std::make_shared<State>(std::move(initial));
        return {Sender(state), Receiver(Receiver::join(state, std::nullopt))};
    }
};

}  // namespace runtime
