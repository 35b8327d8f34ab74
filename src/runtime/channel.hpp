#pragma once
// Channel<T>: a multi-producer, single-consumer FIFO queue, bounded or unbounded.
//
//     auto [tx, rx] = runtime::Channel<Line>::bounded(64);
//
// Senders are copyable (each copy is one more sender) and usable from any thread, plain
// threads included: try_send never waits. The waiting send and the receives are for tasks
// (coroutines on the runtime). The receiver is move-only and belongs to one task at a time.
//
// The channel closes when the last sender or the receiver is destroyed:
// - without senders, the receiver still takes every queued value, then sees Closed;
// - without the receiver, queued values are dropped and every send says Closed
//   (waiting senders are woken and get false).
//
// Waiting operations end with boost::system::system_error (operation_aborted) when their
// task is cancelled through Asio's cancellation slot; a value is then neither queued (send)
// nor taken (receive).

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/received.hpp"
#include "runtime/waiter.hpp"

namespace runtime {

template <class T>
class Channel {
    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}

        std::mutex mutex;
        std::deque<T> queue;
        const std::size_t capacity;  // 0: unbounded
        std::size_t senders = 1;
        bool receiver_alive = true;
        std::shared_ptr<detail::Waiter> recv_waiter;
        std::deque<std::shared_ptr<detail::Waiter>> send_waiters;
        std::optional<Doorbell> bell;
        std::size_t ring_at = 1;  // the bell rings for a value that leaves this many queued

        bool has_room() const { return capacity == 0 || queue.size() < capacity; }
        // Under the mutex, after a value was queued.
        std::optional<Doorbell> bell_for_value() const {
            if (queue.size() >= ring_at) return bell;
            return std::nullopt;
        }

        // Under the mutex. Takes the oldest value; a freed slot wakes the first waiting sender.
        Received<T> take(std::shared_ptr<detail::Waiter>& wake) {
            if (!queue.empty()) {
                Received<T> r(std::move(queue.front()));
                queue.pop_front();
                if (!send_waiters.empty()) {
                    wake = std::move(send_waiters.front());
                    send_waiters.pop_front();
                }
                return r;
            }
            return senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
        }
    };

public:
    class Receiver;

    class Sender {
    public:
        Sender(const Sender& other) : state_(other.state_) {
            if (!state_) return;  // a moved-from sender copies as another empty one
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        Sender(Sender&& other) noexcept = default;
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

        // Queues `value` unless the channel is full or closed; never waits. Any thread.
        SendStatus try_send(T value) const {
            std::shared_ptr<detail::Waiter> wake;
            std::optional<Doorbell> bell;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->receiver_alive) return SendStatus::Closed;
                if (!state_->has_room()) return SendStatus::Full;
                state_->queue.push_back(std::move(value));
                wake = std::move(state_->recv_waiter);
                bell = state_->bell_for_value();
            }
            if (wake) wake->notify();
            if (bell) bell->ring();
            return SendStatus::Sent;
        }

        // Queues `value`, waiting while the channel is full. True once queued; false (the
        // value is dropped) when the receiver is gone.
        asio::awaitable<bool> send(T value) const { return send_on(state_, std::move(value)); }

        // True once the receiver is gone.
        bool is_closed() const {
            std::lock_guard lock(state_->mutex);
            return !state_->receiver_alive;
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

        void release() {
            if (!state_) return;
            std::shared_ptr<detail::Waiter> wake;
            std::optional<Doorbell> bell;
            {
                std::lock_guard lock(state_->mutex);
                if (--state_->senders == 0) {
                    wake = std::move(state_->recv_waiter);
                    bell = state_->bell;
                }
            }
            if (wake) wake->notify();
            if (bell) bell->ring();
            state_.reset();
        }

        static asio::awaitable<bool> send_on(std::shared_ptr<State> s, T value) {
            std::shared_ptr<detail::Waiter> me;
            for (;;) {
                std::shared_ptr<detail::Waiter> wake_receiver;
                std::shared_ptr<detail::Waiter> next_sender;
                std::optional<Doorbell> bell;
                std::optional<bool> outcome;
                {
                    std::lock_guard lock(s->mutex);
                    if (!s->receiver_alive) {
                        outcome = false;
                    } else if (s->has_room()) {
                        s->queue.push_back(std::move(value));
                        wake_receiver = std::move(s->recv_waiter);
                        bell = s->bell_for_value();
                        // Room left over (several slots freed at once): let the next one in.
                        if (s->has_room() && !s->send_waiters.empty()) {
                            next_sender = std::move(s->send_waiters.front());
                            s->send_waiters.pop_front();
                        }
                        outcome = true;
                    } else {
                        // A sender that was woken but lost its slot keeps its place in line.
                        const bool woken_before = me != nullptr;
                        me = detail::Waiter::make();
                        if (woken_before) {
                            s->send_waiters.push_front(me);
                        } else {
                            s->send_waiters.push_back(me);
                        }
                    }
                }
                if (wake_receiver) wake_receiver->notify();
                if (bell) bell->ring();
                if (next_sender) next_sender->notify();
                if (outcome) co_return *outcome;
                try {
                    co_await me->wait();
                } catch (...) {
                    // Abandoned. If a receive already handed this sender a free slot, hand
                    // it on, or the next sender would wait for a slot that is free.
                    std::shared_ptr<detail::Waiter> next;
                    {
                        std::lock_guard lock(s->mutex);
                        auto it = std::find(s->send_waiters.begin(), s->send_waiters.end(), me);
                        if (it != s->send_waiters.end()) {
                            s->send_waiters.erase(it);
                        } else if (s->has_room() && !s->send_waiters.empty()) {
                            next = std::move(s->send_waiters.front());
                            s->send_waiters.pop_front();
                        }
                    }
                    if (next) next->notify();
                    throw;
                }
            }
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        // Takes the oldest value without waiting: a value, Empty or Closed.
        Received<T> try_recv() {
            std::shared_ptr<detail::Waiter> wake;
            std::optional<Received<T>> r;
            {
                std::lock_guard lock(state_->mutex);
                r.emplace(state_->take(wake));
            }
            if (wake) wake->notify();
            return std::move(*r);
        }

        // Waits for the next value; nothing once the channel is closed and drained.
        asio::awaitable<std::optional<T>> recv() { return receive_value(state_); }

        // Waits for the next value until `deadline`: a value, Closed or TimedOut. A receive
        // that times out takes nothing: a value sent just after it waits for the next one.
        asio::awaitable<Received<T>> recv_until(Deadline deadline) {
            return receive(state_, deadline);
        }

        // Rings `bell` on every value queued and when the last sender goes. One doorbell
        // per receiver; a later call replaces it.
        void set_doorbell(Doorbell bell) {
            std::lock_guard lock(state_->mutex);
            state_->bell = std::move(bell);
        }

        // From now on the doorbell rings only for a value that leaves at least `count` values
        // queued (1, the start: every value), and at once if that many wait already. A receiver
        // that takes values in batches sets the room its batch has left, and is woken once per
        // batch rather than once per value. The last sender's going always rings.
        void ring_when_queued(std::size_t count) {
            std::optional<Doorbell> bell;
            {
                std::lock_guard lock(state_->mutex);
                state_->ring_at = count == 0 ? 1 : count;
                if (state_->queue.size() >= state_->ring_at) bell = state_->bell;
            }
            if (bell) bell->ring();
        }

        // Values waiting in the queue.
        std::size_t size() const {
            std::lock_guard lock(state_->mutex);
            return state_->queue.size();
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        static asio::awaitable<std::optional<T>> receive_value(std::shared_ptr<State> s) {
            auto r = co_await receive(std::move(s), std::nullopt);
            co_return std::move(r).take();
        }

        static asio::awaitable<Received<T>> receive(std::shared_ptr<State> s,
                                                    std::optional<Deadline> deadline) {
            for (;;) {
                std::shared_ptr<detail::Waiter> wake;
                std::shared_ptr<detail::Waiter> me;
                std::optional<Received<T>> out;
                {
                    std::lock_guard lock(s->mutex);
                    s->recv_waiter.reset();  // one receiver: any parked waiter is an old one of ours
                    Received<T> r = s->take(wake);
                    if (r.status() != RecvStatus::Empty) {
                        out.emplace(std::move(r));
                    } else if (deadline && Clock::now() >= *deadline) {
                        out.emplace(RecvStatus::TimedOut);
                    } else {
                        me = detail::Waiter::make();
                        s->recv_waiter = me;
                    }
                }
                if (wake) wake->notify();
                if (out) co_return std::move(*out);
                try {
                    co_await me->wait(deadline);
                } catch (...) {
                    std::lock_guard lock(s->mutex);
                    if (s->recv_waiter == me) s->recv_waiter.reset();
                    throw;
                }
            }
        }

        void close() {
            if (!state_) return;
            std::deque<T> dropped;
            std::deque<std::shared_ptr<detail::Waiter>> woken;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_alive = false;
                dropped.swap(state_->queue);
                woken.swap(state_->send_waiters);
                state_->recv_waiter.reset();
                state_->bell.reset();
            }
            for (auto& w : woken) w->notify();
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    // A channel that holds at most `capacity` values (at least 1).
    static std::pair<Sender, Receiver> bounded(std::size_t capacity) {
        return make(capacity == 0 ? 1 : capacity);
    }

    // A channel without a limit: try_send says Full never, send never waits.
    static std::pair<Sender, Receiver> unbounded() { return make(0); }

private:
    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity);
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace runtime
