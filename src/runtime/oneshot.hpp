#pragma once
// Oneshot<T>: a reply slot for one value.
//
//     auto [reply_tx, reply_rx] = runtime::Oneshot<Info>::create();
//
// The sender sends at most once; destroying it without sending closes the receiver, which
// then sees Closed. A value sent to a receiver that is gone is dropped (send says false).
// Both ends are move-only; the sender may be used from any thread. A receive still waiting
// when its Receiver object goes away is woken and sees Closed.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/received.hpp"
#include "runtime/wait_list.hpp"

namespace runtime {

template <class T>
class Oneshot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        std::atomic<std::size_t> senders{1};
        bool sender_gone = false;  // sent, or destroyed without sending
        bool receiver_alive = true;
        detail::WaitList waiting;
        detail::WaiterCache receiver_waiter;

        // Under the mutex.
        Received<T> take() {
            if (!receiver_alive) return RecvStatus::Closed;
            if (value) {
                Received<T> r(std::move(*value));
                value.reset();
                return r;
            }
            return sender_gone ? RecvStatus::Closed : RecvStatus::Empty;
        }

        void last_sender_gone() {
            detail::Wakes wakes;
            std::lock_guard lock(mutex);
            sender_gone = true;
            waiting.wake_all(wakes);
        }

        void receiver_gone() {
            std::optional<T> dropped;  // destroyed after the lock
            detail::Wakes wakes;
            std::lock_guard lock(mutex);
            receiver_alive = false;
            dropped.swap(value);
            waiting.wake_all(wakes);
        }
    };

    struct RecvOp : detail::QueueWait {
        using Result = Received<T>;
        using Value = T;
        std::shared_ptr<State> s;
        detail::WaitSpot spot() { return {s->mutex, s->waiting, s->receiver_waiter}; }
        std::optional<Result> poll(detail::Wakes&) { return detail::unless_empty(s->take()); }
        static Result timed_out() { return RecvStatus::TimedOut; }
    };

public:
    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;

        // Delivers `value`. False (the value is dropped) when the receiver is gone or a
        // value was already sent.
        bool send(T value) {
            if (!count_) return false;
            bool delivered = false;
            {
                detail::Wakes wakes;
                std::lock_guard lock(count_->mutex);
                if (count_->receiver_alive) {
                    count_->value = std::move(value);
                    count_->waiting.wake_all(wakes);
                    delivered = true;
                }
            }
            count_.release();
            return delivered;
        }

        // True once the receiver is gone: nobody waits for the value any more.
        bool is_closed() const {
            if (!count_) return true;
            std::lock_guard lock(count_->mutex);
            return !count_->receiver_alive;
        }

    private:
        friend class Oneshot;
        explicit Sender(std::shared_ptr<State> state) : count_(std::move(state)) {}

        detail::SenderCount<State> count_;
    };

    class Receiver {
    public:
        // The value if it has come: a value, Empty, or Closed (sender gone without a value,
        // or the value was already taken).
        Received<T> try_recv() {
            std::lock_guard lock(state_->mutex);
            return state_->take();
        }

        // Waits for the value; nothing when the sender went away without one.
        asio::awaitable<std::optional<T>> recv() { return detail::value_when_ready(RecvOp{{}, state_.part()}); }

        // As recv(), until `deadline`: a value, Closed or TimedOut.
        asio::awaitable<Received<T>> recv_until(Deadline deadline) {
            return detail::wait_until_ready(RecvOp{{}, state_.part()}, deadline);
        }

    private:
        friend class Oneshot;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        detail::ReceiverHold<State> state_;
    };

    static std::pair<Sender, Receiver> create() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace runtime
