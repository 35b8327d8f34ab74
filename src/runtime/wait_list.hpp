#pragma once
// The waiting machinery every primitive of the kit shares:
//
// - WaitList: the tasks parked on one primitive (or on one receiver of it), in order;
// - Wakes: the notifications a state change owes, sent once the primitive's lock is
//   released (declare it before the lock);
// - WaiterCache: the Waiter a receiver reuses from wait to wait;
// - wait_until_ready(): the one take-or-park-then-wait loop (block_until_ready(): the same
//   loop for a plain thread);
// - SenderCount: the counted handle behind every sender;
// - ReceiverHold: the receiving end's handle, which tells its part when it goes.
//
// Everything here that says "under the lock" means the mutex of the primitive that owns the
// list; a Waiter is only ever linked into lists of one primitive.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "runtime/clock.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/waiter.hpp"

namespace runtime::detail {

// Notifications to send after the lock: declared before the lock_guard, it is destroyed
// after it. Plain functions only (g++ 12: see runtime/README.md (C)).
class Wakes {
public:
    Wakes() = default;
    Wakes(const Wakes&) = delete;
    Wakes& operator=(const Wakes&) = delete;
    ~Wakes() {
        for (auto& w : waiters_) w->notify();
        for (auto& b : bells_) b.ring();
    }

    void add(std::shared_ptr<Waiter> w) { waiters_.push_back(std::move(w)); }
    void ring(const Doorbell& bell) { bells_.push_back(bell); }

private:
    boost::container::small_vector<std::shared_ptr<Waiter>, 4> waiters_;
    boost::container::small_vector<Doorbell, 1> bells_;
};

// Parked waiters in the order they parked. Intrusive: linking never allocates. Under the lock.
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    ~WaitList() {
        while (head_) remove(*head_);
    }

    bool empty() const { return head_ == nullptr; }
    bool contains(const Waiter& w) const { return w.list_ == this; }

    void push_back(Waiter& w) {
        w.list_ = this;
        w.prev_ = tail_;
        w.next_ = nullptr;
        (tail_ ? tail_->next_ : head_) = &w;
        tail_ = &w;
    }

    void push_front(Waiter& w) {
        w.list_ = this;
        w.prev_ = nullptr;
        w.next_ = head_;
        (head_ ? head_->prev_ : tail_) = &w;
        head_ = &w;
    }

    // False when `w` was not in this list.
    bool remove(Waiter& w) {
        if (w.list_ != this) return false;
        (w.prev_ ? w.prev_->next_ : head_) = w.next_;
        (w.next_ ? w.next_->prev_ : tail_) = w.prev_;
        w.list_ = nullptr;
        w.prev_ = w.next_ = nullptr;
        return true;
    }

    // Unlinks the first waiter and owes it a notification.
    void wake_one(Wakes& wakes) {
        if (!head_) return;
        Waiter& w = *head_;
        remove(w);
        wakes.add(w.shared_from_this());
    }

    void wake_all(Wakes& wakes) {
        while (head_) wake_one(wakes);
    }

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

// The Waiter a receiver lends to each of its waits; a second wait while it is lent (several
// tasks waiting on one doorbell or token) gets one of its own. Under the lock.
class WaiterCache {
public:
    std::shared_ptr<Waiter> lend() {
        if (spare_) return std::move(spare_);
        return std::make_shared<Waiter>();
    }
    void give_back(std::shared_ptr<Waiter> w) {
        if (!spare_) spare_ = std::move(w);
    }

private:
    std::shared_ptr<Waiter> spare_;
};

// Where a wait parks: the primitive's lock, the list and the Waiter to lend.
struct WaitSpot {
    std::mutex& mutex;
    WaitList& list;
    WaiterCache& cache;
};

// The wait of one operation. `Op` describes it (poll, park and abandon under the lock):
//
//     using Result = ...;
//     WaitSpot spot();                            where the task parks
//     std::optional<Result> poll(Wakes&);         the outcome, or nothing yet
//     Result timed_out();                         the outcome once the deadline passed
//     void park(WaitList&, Waiter&, bool woken);  links the Waiter; `woken` when an earlier
//                                                 notification found nothing
//     void abandon(bool was_woken, Wakes&);       the wait ends without an outcome (cancelled,
//                                                 or its task destroyed with the runtime)
//
// Most waits park in order and leave nothing behind: they derive from QueueWait.
struct QueueWait {
    static void park(WaitList& list, Waiter& w, bool) { list.push_back(w); }
    static void abandon(bool, Wakes&) {}
};

// A receive's poll: nothing while its outcome says Empty.
template <class R>
std::optional<R> unless_empty(R r) {
    using Status = decltype(r.status());
    if (r.status() == Status::Empty) return std::nullopt;
    return r;
}

template <class Op>
class Parking {
public:
    explicit Parking(Op& op) : op_(op) {}
    Parking(const Parking&) = delete;
    Parking& operator=(const Parking&) = delete;
    ~Parking() {
        if (!me_) return;
        Wakes wakes;
        const WaitSpot spot = op_.spot();
        std::lock_guard lock(spot.mutex);
        const bool was_woken = !spot.list.remove(*me_);
        op_.abandon(was_woken, wakes);
        spot.cache.give_back(std::move(me_));
    }

    // The outcome, or nothing after parking this wait's Waiter (armed for the next suspension).
    std::optional<typename Op::Result> poll_or_park(std::optional<Deadline> deadline) {
        Wakes wakes;
        const WaitSpot spot = op_.spot();
        std::lock_guard lock(spot.mutex);
        auto out = op_.poll(wakes);
        if (!out && deadline && Clock::now() >= *deadline) out.emplace(op_.timed_out());
        if (out) {
            if (me_) {
                spot.list.remove(*me_);
                spot.cache.give_back(std::move(me_));
            }
            return out;
        }
        if (!me_) me_ = spot.cache.lend();
        me_->arm();
        if (!spot.list.contains(*me_)) op_.park(spot.list, *me_, woken_);
        return std::nullopt;
    }

    Waiter& waiter() { return *me_; }
    void woken() { woken_ = true; }

private:
    Op& op_;
    std::shared_ptr<Waiter> me_;  // lent while the wait lasts
    bool woken_ = false;
};

// The take-or-park-then-wait loop of every waiting operation of the kit. The operation's own
// state (its Op) lives in this frame, so the wait never depends on the object it was started
// from: a receiver destroyed meanwhile wakes it instead (its Op then sees Closed).
// Its locks live in Parking's plain functions, and a coroutine hands it `op` as a named value
// (g++ 12: see runtime/README.md (B) and (C)).
template <class Op>
asio::awaitable<typename Op::Result> wait_until_ready(Op op, std::optional<Deadline> deadline) {
    Parking<Op> parking(op);
    for (;;) {
        auto out = parking.poll_or_park(deadline);
        if (out) co_return std::move(*out);
        if (co_await parking.waiter().wait(deadline) == WaitEnd::Notified) parking.woken();
    }
}

// The same loop for a plain thread, not a task: the thread blocks where a task would
// suspend. The Op, the lists and the notifiers are those of the task's wait.
template <class Op>
typename Op::Result block_until_ready(Op op, std::optional<Deadline> deadline) {
    Parking<Op> parking(op);
    for (;;) {
        auto out = parking.poll_or_park(deadline);
        if (out) return std::move(*out);
        if (parking.waiter().wait_blocking(deadline) == WaitEnd::Notified) parking.woken();
    }
}

// A receive without a deadline whose Op gives a Received<T>: the value, or nothing once closed.
template <class Op>
asio::awaitable<std::optional<typename Op::Value>> value_when_ready(Op op) {
    auto r = co_await wait_until_ready(std::move(op), std::nullopt);
    co_return std::move(r).take();
}

// The count of a primitive's senders, held by a handle: copies count one more sender,
// destruction one less, and the last one going calls state.last_sender_gone() (which takes
// the lock itself). `State` has `std::atomic<std::size_t> senders` (starting at 1 for the
// first handle). A waiting send holds a copy, so it counts as a sender while it waits.
template <class State>
class SenderCount {
public:
    SenderCount() = default;
    explicit SenderCount(std::shared_ptr<State> state) : state_(std::move(state)) {}
    SenderCount(const SenderCount& other) : state_(other.state_) {
        if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    SenderCount(SenderCount&& other) noexcept = default;
    SenderCount& operator=(const SenderCount& other) {
        if (this != &other) *this = SenderCount(other);
        return *this;
    }
    SenderCount& operator=(SenderCount&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~SenderCount() { release(); }

    State* operator->() const { return state_.get(); }
    State& operator*() const { return *state_; }
    explicit operator bool() const { return state_ != nullptr; }
    const std::shared_ptr<State>& state() const { return state_; }

    // This handle stops counting (a sender that has finished early).
    void release() {
        if (!state_) return;
        if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->last_sender_gone();
        state_.reset();
    }

private:
    std::shared_ptr<State> state_;
};

// The receiving end's hold on its part of a primitive (the state of a single-receiver
// primitive, one receiver's subscription of a broadcast or watch). Move-only: destroying it,
// or assigning over it, calls part.receiver_gone() (which takes the lock itself and wakes
// the receiver's waits, which then see Closed).
template <class Part>
class ReceiverHold {
public:
    ReceiverHold() = default;
    explicit ReceiverHold(std::shared_ptr<Part> part) : part_(std::move(part)) {}
    ReceiverHold(ReceiverHold&&) noexcept = default;
    ReceiverHold& operator=(ReceiverHold&& other) noexcept {
        if (this != &other) {
            release();
            part_ = std::move(other.part_);
        }
        return *this;
    }
    ~ReceiverHold() { release(); }

    Part* operator->() const { return part_.get(); }
    Part& operator*() const { return *part_; }
    explicit operator bool() const { return part_ != nullptr; }
    const std::shared_ptr<Part>& part() const { return part_; }

private:
    void release() {
        if (!part_) return;
        part_->receiver_gone();
        part_.reset();
    }

    std::shared_ptr<Part> part_;
};

}  // namespace runtime::detail
