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
    // One receiver: what it has seen, and its wait.
    struct Sub {
        std::uint64_t seen = 0;
        bool left = false;
        detail::WaitList waiting;
        detail::WaiterCache waiter;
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

    struct ChangedOp {
        using Result = bool;
        std::shared_ptr<State> s;
        std::shared_ptr<Sub> sub;
        std::mutex& mutex() { return s->mutex; }
        detail::WaitList& list() { return sub->waiting; }
        detail::WaiterCache& cache() { return sub->waiter; }
        std::optional<Result> poll(detail::Wakes&) {
            if (sub->left) return false;
            if (s->version != sub->seen) {
                sub->seen = s->version;
                return true;
            }
            if (s->senders.load(std::memory_order_acquire) == 0) return false;
            return std::nullopt;
        }
        Result timed_out() { return false; }
        void park(detail::Waiter& w, bool) { sub->waiting.push_back(w); }
        void abandon(bool, detail::Wakes&) {}
    };

public:
    class Receiver {
    public:
        Receiver(const Receiver& other)
            : Receiver(other.state_, other.state_ ? std::optional(other.seen()) : std::nullopt) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(const Receiver& other) {
            if (this != &other) *this = Receiver(other);
            return *this;
        }
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                leave();
                state_ = std::move(other.state_);
                sub_ = std::move(other.sub_);
            }
            return *this;
        }
        ~Receiver() { leave(); }

        // A copy of the current value; does not mark it seen.
        T get() const {
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        // A copy of the current value, marked seen.
        T get_and_mark_seen() {
            std::lock_guard lock(state_->mutex);
            sub_->seen = state_->version;
            return state_->value;
        }

        // True when a value was sent since this receiver last marked one seen.
        bool has_changed() const {
            std::lock_guard lock(state_->mutex);
            return state_->version != sub_->seen;
        }

        // Waits until a value is sent that this receiver has not seen, and marks it seen.
        // True for a change; false when every sender is gone and nothing new is left, or
        // when this Receiver is destroyed meanwhile.
        asio::awaitable<bool> changed() { return wait_changed(state_, sub_); }

    private:
        friend class Watch;
        Receiver(std::shared_ptr<State> state, std::optional<std::uint64_t> seen) : state_(std::move(state)) {
            if (!state_) return;  // a copy of a moved-from receiver is another empty one
            sub_ = std::make_shared<Sub>();
            std::lock_guard lock(state_->mutex);
            sub_->seen = seen ? *seen : state_->version;
            state_->subs.push_back(sub_.get());
        }

        std::uint64_t seen() const {
            std::lock_guard lock(state_->mutex);
            return sub_->seen;
        }

        static asio::awaitable<bool> wait_changed(std::shared_ptr<State> s, std::shared_ptr<Sub> sub) {
            ChangedOp op{std::move(s), std::move(sub)};
            return detail::wait_until_ready(std::move(op), std::nullopt);
        }

        void leave() {
            if (!state_) return;
            detail::Wakes wakes;
            {
                std::lock_guard lock(state_->mutex);
                std::erase(state_->subs, sub_.get());
                sub_->left = true;
                sub_->waiting.wake_all(wakes);
            }
            state_.reset();
            sub_.reset();
        }

        std::shared_ptr<State> state_;
        std::shared_ptr<Sub> sub_;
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
        Receiver subscribe() const { return Receiver(count_.state(), std::nullopt); }

    private:
        friend class Watch;
        explicit Sender(std::shared_ptr<State> state) : count_(std::move(state)) {}

        detail::SenderCount<State> count_;
    };

    static std::pair<Sender, Receiver> create(T initial) {
        auto state = std::make_shared<State>(std::move(initial));
        return {Sender(state), Receiver(state, std::nullopt)};
    }
};

}  // namespace runtime
