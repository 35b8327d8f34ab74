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
// thread at a time per receiver), the waiting receives from tasks. A receive still waiting
// when its Receiver object goes away is woken and sees Closed.

#include <atomic>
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
#include "runtime/wait_list.hpp"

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
    struct State;

    // One receiver's place in the broadcast.
    struct Subscriber {
        explicit Subscriber(std::shared_ptr<State> s) : state(std::move(s)) {}

        std::shared_ptr<State> state;
        std::uint64_t pos = 0;  // the next sequence number this receiver reads; under the mutex
        bool left = false;      // its Receiver is gone
        std::optional<Doorbell> bell;
        detail::WaitList waiting;  // this receiver's wait
        detail::WaiterCache waiter;

        void receiver_gone() {
            std::vector<std::shared_ptr<const T>> released;  // destroyed after the lock
            detail::Wakes wakes;
            std::lock_guard lock(state->mutex);
            std::erase(state->subscribers, this);
            left = true;
            bell.reset();
            waiting.wake_all(wakes);
            // Nobody can read the kept values any more: a new receiver starts after them.
            if (state->subscribers.empty()) {
                released.reserve(state->ring.size());
                for (auto& v : state->ring) {
                    if (v) released.push_back(std::move(v));
                }
            }
        }
    };

    struct State {
        explicit State(std::size_t cap) : ring(cap) {}

        std::mutex mutex;
        std::vector<std::shared_ptr<const T>> ring;
        std::uint64_t next = 0;  // sequence number of the next value sent
        std::atomic<std::size_t> senders{1};
        bool closed = false;
        std::vector<Subscriber*> subscribers;

        std::uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }

        // Under the mutex.
        BroadcastReceived<T> take(Subscriber& sub) const {
            if (sub.left) return BroadcastReceived<T>::of(BroadcastStatus::Closed);
            const std::uint64_t first = oldest();
            if (sub.pos < first) {
                const std::uint64_t lost = first - sub.pos;
                sub.pos = first;
                return BroadcastReceived<T>::lagged(lost);
            }
            if (sub.pos < next) return BroadcastReceived<T>::value_of(ring[sub.pos++ % ring.size()]);
            return BroadcastReceived<T>::of(closed ? BroadcastStatus::Closed : BroadcastStatus::Empty);
        }

        // Under the mutex. Wakes the receivers that had read everything before value
        // `seq` (all of them when closing); the others read on without being told.
        void wake_caught_up(std::uint64_t seq, detail::Wakes& wakes) {
            for (Subscriber* sub : subscribers) {
                if (sub->pos < seq) continue;
                sub->waiting.wake_all(wakes);
                if (sub->bell) wakes.ring(*sub->bell);
            }
        }

        // Under the mutex.
        void close(detail::Wakes& wakes) {
            if (closed) return;
            closed = true;
            wake_caught_up(next, wakes);
        }

        void last_sender_gone() {
            detail::Wakes wakes;
            std::lock_guard lock(mutex);
            close(wakes);
        }
    };

    struct RecvOp : detail::QueueWait {
        using Result = BroadcastReceived<T>;
        std::shared_ptr<Subscriber> sub;
        detail::WaitSpot spot() { return {sub->state->mutex, sub->waiting, sub->waiter}; }
        std::optional<Result> poll(detail::Wakes&) { return detail::unless_empty(sub->state->take(*sub)); }
        static Result timed_out() { return BroadcastReceived<T>::of(BroadcastStatus::TimedOut); }
    };

public:
    class Receiver;

    class Sender {
    public:
        // Sends `value` to every current receiver without waiting and returns how many
        // there were; with none (or once closed) the value is dropped and the answer is 0.
        std::size_t send(T value) const {
            return send_shared(std::make_shared<const T>(std::move(value)));
        }

        std::size_t send_shared(std::shared_ptr<const T> value) const {
            detail::Wakes wakes;
            std::lock_guard lock(count_->mutex);
            State& s = *count_;
            if (s.closed || s.subscribers.empty()) return 0;
            auto& slot = s.ring[s.next % s.ring.size()];
            slot.swap(value);  // the overwritten value is released after the lock
            s.wake_caught_up(s.next, wakes);
            ++s.next;
            return s.subscribers.size();
        }

        // A new receiver that sees the values sent from now on.
        Receiver subscribe() const { return Receiver(count_.state()); }

        std::size_t receiver_count() const {
            std::lock_guard lock(count_->mutex);
            return count_->subscribers.size();
        }

        // Closes the broadcast for every sender and receiver.
        void close() const {
            detail::Wakes wakes;
            std::lock_guard lock(count_->mutex);
            count_->close(wakes);
        }

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<State> state) : count_(std::move(state)) {}

        detail::SenderCount<State> count_;
    };

    class Receiver {
    public:
        // The next value without waiting: Value, Lagged, Empty or Closed.
        BroadcastReceived<T> try_recv() {
            std::lock_guard lock(sub_->state->mutex);
            return sub_->state->take(*sub_);
        }

        // Waits for the next value: Value, Lagged or Closed.
        asio::awaitable<BroadcastReceived<T>> recv() {
            return detail::wait_until_ready(RecvOp{{}, sub_.part()}, std::nullopt);
        }

        // As recv(), or TimedOut when `deadline` passes first; nothing is taken then.
        asio::awaitable<BroadcastReceived<T>> recv_until(Deadline deadline) {
            return detail::wait_until_ready(RecvOp{{}, sub_.part()}, deadline);
        }

        // Rings `bell` when a value arrives after this receiver had read everything, and
        // when the broadcast closes. (A task polling with try_recv reads on until Empty
        // before it waits on the bell.) One doorbell per receiver; a later call replaces it.
        void set_doorbell(Doorbell bell) {
            std::lock_guard lock(sub_->state->mutex);
            sub_->bell = std::move(bell);
        }

    private:
        friend class Broadcast;
        explicit Receiver(const std::shared_ptr<State>& state) : sub_(std::make_shared<Subscriber>(state)) {
            std::lock_guard lock(state->mutex);
            state->subscribers.push_back(&*sub_);
            sub_->pos = state->next;
        }

        detail::ReceiverHold<Subscriber> sub_;
    };

    // A broadcast that keeps the last `capacity` values (at least 1), with no receiver yet.
    static Sender create(std::size_t capacity) {
        return Sender(std::make_shared<State>(capacity == 0 ? 1 : capacity));
    }
};

}  // namespace runtime
