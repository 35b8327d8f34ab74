#pragma once
// Broadcast<T>: one ring of values read by any number of receivers.
//
//     auto frames = runtime::Broadcast<Frame>::create(1024);   // a sender, no receiver yet
//     auto rx = frames.subscribe();                            // sees values sent from now on
//
// Every receiver reads every value sent after it subscribed. A value is stored once and
// handed to each receiver as a std::shared_ptr<const T>, never copied per receiver.
// Sending never waits: when a receiver has fallen more than `capacity` values behind, the
// oldest values are overwritten, and that receiver is told how many it lost (Lagged) before
// it goes on with the oldest value still kept.
//
// Senders are copyable and usable from any thread. The broadcast closes when the last
// sender is destroyed or when any sender calls close(); receivers still read what is kept,
// then see Closed. Receivers are move-only; try_recv may be called from any thread (one
// thread at a time per receiver), the waiting receives from tasks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/received.hpp"
#include "runtime/waiter.hpp"

namespace runtime {

// The outcome of a broadcast receive.
enum class BroadcastStatus {
    Value,     // value() holds the next value
    Lagged,    // lost() values were overwritten before this receiver read them
    Empty,     // nothing new (try_recv only)
    Closed,    // the broadcast is closed and this receiver has read everything kept
    TimedOut,  // the deadline passed first (recv_until only)
};

template <class T>
class [[nodiscard]] BroadcastReceived {
public:
    static BroadcastReceived value_of(std::shared_ptr<const T> v) {
        return BroadcastReceived(BroadcastStatus::Value, std::move(v), 0);
    }
    static BroadcastReceived lagged(std::uint64_t lost) {
        return BroadcastReceived(BroadcastStatus::Lagged, nullptr, lost);
    }
    static BroadcastReceived of(BroadcastStatus status) { return BroadcastReceived(status, nullptr, 0); }

    BroadcastStatus status() const { return status_; }
    bool has_value() const { return status_ == BroadcastStatus::Value; }
    explicit operator bool() const { return has_value(); }

    // The value (status Value), shared with the other receivers.
    const std::shared_ptr<const T>& value() const { return value_; }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }

    // How many values were lost (status Lagged).
    std::uint64_t lost() const { return lost_; }

private:
    BroadcastReceived(BroadcastStatus s, std::shared_ptr<const T> v, std::uint64_t lost)
        : status_(s), value_(std::move(v)), lost_(lost) {}

    BroadcastStatus status_;
    std::shared_ptr<const T> value_;
    std::uint64_t lost_;
};

template <class T>
class Broadcast {
    struct Subscriber {
        std::uint64_t pos = 0;  // the next sequence number this receiver reads
        std::shared_ptr<detail::Waiter> waiter;
        std::optional<Doorbell> bell;
    };

    struct State {
        explicit State(std::size_t cap) : ring(cap) {}

        std::mutex mutex;
        std::vector<std::shared_ptr<const T>> ring;
        std::uint64_t next = 0;  // sequence number of the next value sent
        std::size_t senders = 1;
        bool closed = false;
        std::vector<Subscriber*> subscribers;

        std::uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }

        // Under the mutex.
        BroadcastReceived<T> take(std::uint64_t& pos) const {
            const std::uint64_t first = oldest();
            if (pos < first) {
                const std::uint64_t lost = first - pos;
                pos = first;
                return BroadcastReceived<T>::lagged(lost);
            }
            if (pos < next) return BroadcastReceived<T>::value_of(ring[pos++ % ring.size()]);
            return BroadcastReceived<T>::of(closed ? BroadcastStatus::Closed : BroadcastStatus::Empty);
        }

        // Under the mutex.
        void wake_all() {
            for (Subscriber* sub : subscribers) {
                if (sub->waiter) std::exchange(sub->waiter, nullptr)->notify();
                if (sub->bell) sub->bell->ring();
            }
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

        // Sends `value` to every current receiver without waiting and returns how many
        // there were; with none (or once closed) the value is dropped and the answer is 0.
        std::size_t send(T value) const {
            return send_shared(std::make_shared<const T>(std::move(value)));
        }

        std::size_t send_shared(std::shared_ptr<const T> value) const {
            std::lock_guard lock(state_->mutex);
            if (state_->closed || state_->subscribers.empty()) return 0;
            auto& slot = state_->ring[state_->next % state_->ring.size()];
            slot.swap(value);  // the overwritten value is released after the lock
            ++state_->next;
            state_->wake_all();
            return state_->subscribers.size();
        }

        // A new receiver that sees the values sent from now on.
        Receiver subscribe() const { return Receiver(state_); }

        std::size_t receiver_count() const {
            std::lock_guard lock(state_->mutex);
            return state_->subscribers.size();
        }

        // Closes the broadcast for every sender and receiver.
        void close() const {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            state_->wake_all();
        }

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

        void release() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                if (--state_->senders == 0) {
                    state_->closed = true;
                    state_->wake_all();
                }
            }
            state_.reset();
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
                sub_ = std::move(other.sub_);
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { leave(); }

        // The next value without waiting: Value, Lagged, Empty or Closed.
        BroadcastReceived<T> try_recv() {
            std::lock_guard lock(state_->mutex);
            return state_->take(sub_->pos);
        }

        // Waits for the next value: Value, Lagged or Closed.
        asio::awaitable<BroadcastReceived<T>> recv() { return receive(state_, sub_, std::nullopt); }

        // As recv(), or TimedOut when `deadline` passes first; nothing is taken then.
        asio::awaitable<BroadcastReceived<T>> recv_until(Deadline deadline) {
            return receive(state_, sub_, deadline);
        }

        // Rings `bell` on every value sent and when the broadcast closes. One doorbell per
        // receiver; a later call replaces it.
        void set_doorbell(Doorbell bell) {
            std::lock_guard lock(state_->mutex);
            sub_->bell = std::move(bell);
        }

    private:
        friend class Broadcast;
        explicit Receiver(std::shared_ptr<State> state)
            : state_(std::move(state)), sub_(std::make_shared<Subscriber>()) {
            std::lock_guard lock(state_->mutex);
            state_->subscribers.push_back(sub_.get());
            sub_->pos = state_->next;
        }

        // The next outcome, or nothing after parking `me` (TimedOut once the deadline passed).
        static std::optional<BroadcastReceived<T>> take_or_park(State& s, Subscriber& sub,
                                                                std::optional<Deadline> deadline,
                                                                std::shared_ptr<detail::Waiter>& me) {
            std::lock_guard lock(s.mutex);
            sub.waiter.reset();
            auto r = s.take(sub.pos);
            if (r.status() != BroadcastStatus::Empty) return r;
            if (deadline && Clock::now() >= *deadline) return BroadcastReceived<T>::of(BroadcastStatus::TimedOut);
            me = detail::Waiter::make();
            sub.waiter = me;
            return std::nullopt;
        }

        static void unpark(State& s, Subscriber& sub, const std::shared_ptr<detail::Waiter>& me) {
            std::lock_guard lock(s.mutex);
            if (sub.waiter == me) sub.waiter.reset();
        }

        // (Locks and early co_returns stay out of nested scopes in coroutine bodies:
        // g++ 12 mis-destroys locals of such scopes.)
        static asio::awaitable<BroadcastReceived<T>> receive(std::shared_ptr<State> s,
                                                             std::shared_ptr<Subscriber> sub,
                                                             std::optional<Deadline> deadline) {
            for (;;) {
                std::shared_ptr<detail::Waiter> me;
                auto out = take_or_park(*s, *sub, deadline, me);
                if (out) co_return std::move(*out);
                try {
                    co_await me->wait(deadline);
                } catch (...) {
                    unpark(*s, *sub, me);
                    throw;
                }
            }
        }

        void leave() {
            if (!state_) return;
            std::vector<std::shared_ptr<const T>> released;
            {
                std::lock_guard lock(state_->mutex);
                std::erase(state_->subscribers, sub_.get());
                // Nobody can read the kept values any more: a new receiver starts after them.
                if (state_->subscribers.empty()) {
                    released.reserve(state_->ring.size());
                    for (auto& v : state_->ring) {
                        if (v) released.push_back(std::move(v));
                    }
                }
            }
            state_.reset();
            sub_.reset();
        }

        std::shared_ptr<State> state_;
        std::shared_ptr<Subscriber> sub_;
    };

    // A broadcast that keeps the last `capacity` values (at least 1), with no receiver yet.
    static Sender create(std::size_t capacity) {
        return Sender(std::make_shared<State>(capacity == 0 ? 1 : capacity));
    }
};

}  // namespace runtime
