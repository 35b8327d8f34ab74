#pragma once
// Oneshot<T>: a reply slot for one value.
//
//     auto [reply_tx, reply_rx] = runtime::Oneshot<Info>::create();
//
// The sender sends at most once; destroying it without sending closes the receiver, which
// then sees Closed. A value sent to a receiver that is gone is dropped (send says false).
// Both ends are move-only; the sender may be used from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/received.hpp"
#include "runtime/waiter.hpp"

namespace runtime {

template <class T>
class Oneshot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool sender_alive = true;    // no value sent yet, sender not destroyed
        bool receiver_alive = true;
        std::shared_ptr<detail::Waiter> waiter;

        // Under the mutex.
        Received<T> take() {
            if (value) {
                Received<T> r(std::move(*value));
                value.reset();
                return r;
            }
            return sender_alive ? RecvStatus::Empty : RecvStatus::Closed;
        }
    };

public:
    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                finish(std::nullopt);
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { finish(std::nullopt); }

        // Delivers `value`. False (the value is dropped) when the receiver is gone or a
        // value was already sent.
        bool send(T value) { return finish(std::move(value)); }

        // True once the receiver is gone: nobody waits for the value any more.
        bool is_closed() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return !state_->receiver_alive;
        }

    private:
        friend class Oneshot;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

        bool finish(std::optional<T> value) {
            if (!state_) return false;
            std::shared_ptr<detail::Waiter> wake;
            bool delivered = false;
            {
                std::lock_guard lock(state_->mutex);
                state_->sender_alive = false;
                if (value && state_->receiver_alive) {
                    state_->value = std::move(value);
                    delivered = true;
                }
                wake = std::move(state_->waiter);
            }
            if (wake) wake->notify();
            state_.reset();
            return delivered;
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                leave();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { leave(); }

        // The value if it has come: a value, Empty, or Closed (sender gone without a value,
        // or the value was already taken).
        Received<T> try_recv() {
            std::lock_guard lock(state_->mutex);
            return state_->take();
        }

        // Waits for the value; nothing when the sender went away without one.
        asio::awaitable<std::optional<T>> recv() { return receive_value(state_); }

        // As recv(), until `deadline`: a value, Closed or TimedOut.
        asio::awaitable<Received<T>> recv_until(Deadline deadline) { return receive(state_, deadline); }

    private:
        friend class Oneshot;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        static asio::awaitable<std::optional<T>> receive_value(std::shared_ptr<State> s) {
            auto r = co_await receive(std::move(s), std::nullopt);
            co_return std::move(r).take();
        }

        static std::optional<Received<T>> take_or_park(State& s, std::optional<Deadline> deadline,
                                                       std::shared_ptr<detail::Waiter>& me) {
            std::lock_guard lock(s.mutex);
            s.waiter.reset();
            auto r = s.take();
            if (r.status() != RecvStatus::Empty) return r;
            if (deadline && Clock::now() >= *deadline) return Received<T>(RecvStatus::TimedOut);
            me = detail::Waiter::make();
            s.waiter = me;
            return std::nullopt;
        }

        static void unpark(State& s, const std::shared_ptr<detail::Waiter>& me) {
            std::lock_guard lock(s.mutex);
            if (s.waiter == me) s.waiter.reset();
        }

        // (Locks and early co_returns stay out of nested scopes in coroutine bodies:
        // g++ 12 mis-destroys locals of such scopes.)
        static asio::awaitable<Received<T>> receive(std::shared_ptr<State> s,
                                                    std::optional<Deadline> deadline) {
            for (;;) {
                std::shared_ptr<detail::Waiter> me;
                auto out = take_or_park(*s, deadline, me);
                if (out) co_return std::move(*out);
                try {
                    co_await me->wait(deadline);
                } catch (...) {
                    unpark(*s, me);
                    throw;
                }
            }
        }

        void leave() {
            if (!state_) return;
            std::optional<T> dropped;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_alive = false;
                dropped.swap(state_->value);
                state_->waiter.reset();
            }
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> create() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace runtime
