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
// - without senders, the receiver still takes every queued value, then sees Closed; a send
//   that is waiting for room counts as a sender until it ends;
// - without the receiver, queued values are dropped and every send says Closed (waiting
//   senders are woken and get false); a receive still waiting (its task kept the wait going
//   while the Receiver object went away) is woken and sees Closed.
//
// Waiting operations end with boost::system::system_error (operation_aborted) when their
// task is cancelled through Asio's cancellation slot or its runtime stops; a value is then
// neither queued (send) nor taken (receive).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <limits>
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

template <class T>
class Channel {
    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}

        std::mutex mutex;
        std::deque<T> queue;
        const std::size_t capacity;  // 0: unbounded
        std::atomic<std::size_t> senders{1};
        bool receiver_alive = true;
        detail::WaitList receiving;  // the receiver's wait
        detail::WaiterCache receiver_waiter;
        detail::WaitList sending;  // waiting sends, first come first served
        std::optional<Doorbell> bell;
        std::size_t ring_at = 1;  // the bell rings for a value that leaves this many queued

        bool has_room() const { return capacity == 0 || queue.size() < capacity; }
        bool closed_for_receiver() const { return senders.load(std::memory_order_acquire) == 0; }

        // Under the mutex. Only the first value into an empty queue wakes a waiting receive:
        // it takes everything queued before it waits again. The doorbell rings for every
        // value that leaves `ring_at` or more queued (a rung bell takes a ring for nothing).
        void push(T value, detail::Wakes& wakes) {
            const bool was_empty = queue.empty();
            queue.push_back(std::move(value));
            if (bell && queue.size() >= ring_at) wakes.ring(*bell);
            if (was_empty) receiving.wake_all(wakes);
        }

        // Under the mutex: `freed` slots were freed; as many waiting senders may go on.
        void freed_slots(std::size_t freed, detail::Wakes& wakes) {
            for (; freed > 0 && !sending.empty(); --freed) sending.wake_one(wakes);
        }

        // Under the mutex. The oldest value, Empty or Closed.
        Received<T> take(detail::Wakes& wakes) {
            if (!receiver_alive) return RecvStatus::Closed;
            if (!queue.empty()) {
                Received<T> r(std::move(queue.front()));
                queue.pop_front();
                freed_slots(1, wakes);
                return r;
            }
            return closed_for_receiver() ? RecvStatus::Closed : RecvStatus::Empty;
        }

        // Under the mutex. Moves up to `limit` values to `into`: how many; 0 when closed.
        std::optional<std::size_t> take_batch(std::vector<T>& into, std::size_t limit, detail::Wakes& wakes) {
            if (!receiver_alive) return 0;
            if (!queue.empty()) {
                const std::size_t n = std::min(limit, queue.size());
                for (std::size_t i = 0; i < n; ++i) {
                    into.push_back(std::move(queue.front()));
                    queue.pop_front();
                }
                freed_slots(n, wakes);
                return n;
            }
            if (closed_for_receiver()) return 0;
            return std::nullopt;
        }

        void last_sender_gone() {
            detail::Wakes wakes;
            std::lock_guard lock(mutex);
            receiving.wake_all(wakes);
            if (bell) wakes.ring(*bell);
        }

        // Queued values are dropped, waiting sends get false, a receive still waiting sees Closed.
        void receiver_gone() {
            std::deque<T> dropped;  // destroyed after the lock
            detail::Wakes wakes;
            std::lock_guard lock(mutex);
            receiver_alive = false;
            dropped.swap(queue);
            sending.wake_all(wakes);
            receiving.wake_all(wakes);
            bell.reset();
        }

        detail::WaitSpot receive_spot() { return {mutex, receiving, receiver_waiter}; }
    };

    // The waits, as wait_until_ready() runs them.
    struct RecvOp : detail::QueueWait {
        using Result = Received<T>;
        using Value = T;
        std::shared_ptr<State> s;
        detail::WaitSpot spot() { return s->receive_spot(); }
        std::optional<Result> poll(detail::Wakes& wakes) { return detail::unless_empty(s->take(wakes)); }
        static Result timed_out() { return RecvStatus::TimedOut; }
    };

    struct BatchOp : detail::QueueWait {
        using Result = std::size_t;
        std::shared_ptr<State> s;
        std::vector<T>* into;
        std::size_t limit;
        detail::WaitSpot spot() { return s->receive_spot(); }
        std::optional<Result> poll(detail::Wakes& wakes) { return s->take_batch(*into, limit, wakes); }
        static Result timed_out() { return 0; }
    };

    struct SendOp {
        using Result = SendStatus;
        detail::SenderCount<State> sender;  // the waiting send counts as a sender
        T* value;
        detail::WaiterCache own;  // senders waiting at once each need a Waiter
        detail::WaitSpot spot() { return {sender->mutex, sender->sending, own}; }
        std::optional<Result> poll(detail::Wakes& wakes) {
            State& s = *sender;
            if (!s.receiver_alive) return SendStatus::Closed;
            if (!s.has_room()) return std::nullopt;
            s.push(std::move(*value), wakes);
            // Room left over (several slots freed at once): let the next one in.
            if (s.has_room()) s.freed_slots(1, wakes);
            return SendStatus::Sent;
        }
        static Result timed_out() { return SendStatus::Full; }
        // A sender that was woken but lost its slot keeps its place in line.
        static void park(detail::WaitList& list, detail::Waiter& w, bool woken) {
            if (woken) {
                list.push_front(w);
            } else {
                list.push_back(w);
            }
        }
        // A sender handed a free slot and then cancelled hands the slot on, or the next
        // sender would wait for a slot that is free.
        void abandon(bool was_woken, detail::Wakes& wakes) {
            if (was_woken && sender->has_room()) sender->freed_slots(1, wakes);
        }
    };

public:
    class Receiver;

    class Sender {
    public:
        // Queues `value` unless the channel is full or closed; never waits. Any thread.
        SendStatus try_send(T value) const {
            detail::Wakes wakes;
            std::lock_guard lock(count_->mutex);
            if (!count_->receiver_alive) return SendStatus::Closed;
            if (!count_->has_room()) return SendStatus::Full;
            count_->push(std::move(value), wakes);
            return SendStatus::Sent;
        }

        // Queues `value`, waiting while the channel is full. True once queued; false (the
        // value is dropped) when the receiver is gone.
        asio::awaitable<bool> send(T value) const { return send_on(count_, std::move(value)); }

        // Queues `value`, waiting while the channel is full, but not past `deadline`: Sent once
        // queued; Full (the value dropped) when there was still no room at the deadline; Closed
        // (dropped) when the receiver is gone, at once when it goes while the send waits.
        asio::awaitable<SendStatus> send_until(T value, Deadline deadline) const {
            return send_until_on(count_, std::move(value), deadline);
        }

        // True once the receiver is gone.
        bool is_closed() const {
            std::lock_guard lock(count_->mutex);
            return !count_->receiver_alive;
        }

    private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : count_(std::move(state)) {}

        static asio::awaitable<bool> send_on(detail::SenderCount<State> sender, T value) {
            SendOp op{std::move(sender), &value, {}};  // named: g++ 12: see runtime/README.md (B)
            const SendStatus status = co_await detail::wait_until_ready(std::move(op), std::nullopt);
            co_return status == SendStatus::Sent;
        }

        static asio::awaitable<SendStatus> send_until_on(detail::SenderCount<State> sender, T value,
                                                         Deadline deadline) {
            SendOp op{std::move(sender), &value, {}};  // named: g++ 12: see runtime/README.md (B)
            co_return co_await detail::wait_until_ready(std::move(op), std::optional<Deadline>(deadline));
        }

        detail::SenderCount<State> count_;
    };

    class Receiver {
    public:
        // Takes the oldest value without waiting: a value, Empty or Closed.
        Received<T> try_recv() {
            detail::Wakes wakes;
            std::lock_guard lock(state_->mutex);
            return state_->take(wakes);
        }

        // Waits for the next value; nothing once the channel is closed and drained.
        asio::awaitable<std::optional<T>> recv() { return detail::value_when_ready(RecvOp{{}, state_.part()}); }

        // Waits for the next value until `deadline`: a value, Closed or TimedOut. A receive
        // that times out takes nothing: a value sent just after it waits for the next one.
        asio::awaitable<Received<T>> recv_until(Deadline deadline) {
            return detail::wait_until_ready(RecvOp{{}, state_.part()}, deadline);
        }

        // Waits until values are queued, then moves all of them (at most `limit`) to the end
        // of `into` in one go: how many; 0 once the channel is closed and drained. One
        // wake-up serves every value queued by then. `into` must outlive the wait.
        asio::awaitable<std::size_t> recv_batch(std::vector<T>& into,
                                                std::size_t limit = std::numeric_limits<std::size_t>::max()) {
            return detail::wait_until_ready(BatchOp{{}, state_.part(), &into, limit == 0 ? 1 : limit}, std::nullopt);
        }

        // Rings `bell` for every value queued and when the last sender goes. One doorbell per
        // receiver; a later call replaces it.
        void set_doorbell(Doorbell bell) {
            std::lock_guard lock(state_->mutex);
            state_->bell = std::move(bell);
        }

        // From now on the doorbell rings only for a value that leaves at least `count` values
        // queued (1, the start: every value), and at once if that many wait already. A receiver
        // that takes values in batches sets the room its batch has left, and is woken once per
        // batch rather than once per value. The last sender's going always rings.
        void ring_when_queued(std::size_t count) {
            detail::Wakes wakes;
            std::lock_guard lock(state_->mutex);
            state_->ring_at = count == 0 ? 1 : count;
            if (state_->bell && state_->queue.size() >= state_->ring_at) wakes.ring(*state_->bell);
        }

        // Values waiting in the queue.
        std::size_t size() const {
            std::lock_guard lock(state_->mutex);
            return state_->queue.size();
        }

    private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

        detail::ReceiverHold<State> state_;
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
