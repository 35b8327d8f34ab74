#pragma once
// The one suspension point of the kit. Every waiting operation (channel receive, waiting
// send, doorbell, cancellation, ...) parks its task on a Waiter linked into the primitive's
// WaitList (wait_list.hpp), and whoever changes that state notifies it. A notification never
// runs the waiting task inline: its completion is deferred to the task's own executor, so a
// plain thread may notify without touching anything but a mutex and the scheduler's queue,
// and a worker of the same context queues it behind its own work instead of waking another
// thread.
//
// A Waiter serves one wait at a time and is reused from wait to wait (a receiver keeps one).
//
// Every execution context that has parked a Waiter gets a WaitService. It knows the Waiters
// parked on that context, so that
// - Runtime::stop() ends every parked wait with operation_aborted (abort_waits): the tasks
//   resume, unwind and run their destructors;
// - when the context is destroyed, the waits still parked are destroyed with it (as Asio
//   destroys the handlers of its own pending operations), and a notification that comes
//   later, from any thread, does nothing.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/clock.hpp"

namespace runtime::detail {

enum class WaitEnd { Notified, TimedOut };

class WaitList;
struct WaitCore;

class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

    // Starts a new wait: called by the waiting task, under the primitive's lock, before the
    // Waiter is linked where notifiers find it. Forgets notifications of earlier waits.
    void arm();

    // Ends the wait in progress, from any thread. A notification that comes after arm() and
    // before the task has suspended is kept: the suspension then ends at once. Outside a wait
    // it does nothing.
    void notify();

    // Suspends the calling task until notify() or the deadline. When the task is cancelled
    // (its cancellation slot fires) or its runtime stops, throws
    // boost::system::system_error with asio::error::operation_aborted, like any Asio
    // operation awaited with use_awaitable.
    asio::awaitable<WaitEnd> wait(std::optional<Deadline> deadline);

    // For a plain thread, not a task: blocks the calling thread until notify() or the
    // deadline. Never parks on a context, so Runtime::stop() does not end it.
    WaitEnd wait_blocking(std::optional<Deadline> deadline);

    // The parked completion handler: every wait of the kit completes the same kind of
    // awaitable, so it is held as it is, without an allocation.
    using Handler =
        asio::async_result<asio::use_awaitable_t<>, void(boost::system::error_code, WaitEnd)>::handler_type;

private:
    friend class WaitList;
    friend class WaitService;
    friend struct WaitCore;
    struct Initiation;
    struct Resume;
    struct Expiry;
    struct Canceller;

    // Registers this Waiter with the wait registry of the context `executor` belongs to.
    const std::shared_ptr<WaitCore>& bind(const asio::any_io_executor& executor);
    void initiate(Handler handler, const asio::any_io_executor& executor, std::optional<asio::steady_timer>* timer,
                  std::optional<Deadline> deadline);
    // Ends the parked wait (only wait `generation`, when given) with ec/end.
    void complete(boost::system::error_code ec, WaitEnd end, std::optional<std::uint64_t> generation);
    // Under mutex_: the parked wait's handler and executor, taken (nothing when not parked).
    struct Parked {
        Handler handler;
        asio::any_io_executor work;
    };
    std::optional<Parked> take_parked();
    void expire(std::uint64_t generation);
    void cancel(std::uint64_t generation);

    // Set by arm() without the mutex (it runs under the primitive's lock, so it stays short);
    // a notification that races with it can only end the coming suspension early, and the
    // wait loop then looks again.
    std::atomic<bool> armed_{false};
    std::atomic<bool> pending_{false};  // notified after arm(), before the task suspended

    // Guarded by mutex_.
    std::mutex mutex_;
    bool parked_ = false;
    std::uint64_t generation_ = 0;  // counts parked waits; a timer or slot of an older one does nothing
    std::optional<Handler> handler_;
    std::condition_variable blocked_;  // a plain thread in wait_blocking()
    asio::any_io_executor work_;  // the task's executor, keeping its context running while parked

    // Set by the waiting task before it parks (so read under mutex_ while parked), and read
    // by ~Waiter.
    std::shared_ptr<WaitCore> core_;
    const asio::execution_context* context_ = nullptr;

    // Links of the primitive's WaitList; guarded by the primitive's mutex.
    WaitList* list_ = nullptr;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
};

// The registry of one execution context: every Waiter that has waited on it.
struct WaitCore {
    std::mutex mutex;
    std::unordered_set<Waiter*> waiters;  // guarded by mutex; a Waiter leaves it when destroyed
    std::atomic<bool> aborting{false};     // new waits end at once with operation_aborted
    std::atomic<bool> gone{false};         // the context is shutting down or destroyed
    std::size_t resuming = 0;              // aborted waits not yet resumed; guarded by mutex
    std::condition_variable resumed;
    // Completions being handed to the context by notifiers outside the context: the context
    // stays until they are done (WaitService::shutdown waits for them).
    std::atomic<std::size_t> posting{0};
};

class WaitService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit WaitService(asio::execution_context& context);
    ~WaitService() override;

    const std::shared_ptr<WaitCore>& core() const { return core_; }

    // Ends every parked wait with operation_aborted and refuses new ones the same way, then
    // waits until the aborted tasks have resumed. The context must be running.
    void abort_all();

private:
    // The context is going: waits still parked are destroyed, never resumed.
    void shutdown() override;

    std::shared_ptr<WaitCore> core_;
};

// Runtime::stop(): ends every wait parked on `context` with operation_aborted and waits until
// the tasks have resumed; from then on new waits end the same way at once.
void abort_waits(asio::execution_context& context);

}  // namespace runtime::detail
