#pragma once
// The one suspension point of the kit. Every waiting operation (channel receive, waiting
// send, doorbell, cancellation, ...) parks its task on a Waiter registered with the
// primitive's state, and whoever changes that state notifies it. A notification never runs
// the waiting task inline: its completion is posted to the task's own executor, so a plain
// thread may notify without touching anything but a mutex and the scheduler's queue.

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/clock.hpp"

namespace runtime::detail {

enum class WaitEnd { Notified, TimedOut };

class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    static std::shared_ptr<Waiter> make() { return std::make_shared<Waiter>(); }

    // Ends the wait, from any thread. A notification that comes before the task has
    // suspended is kept: the wait then ends at once. Later notifications do nothing.
    void notify();

    // Suspends the calling task until notify() or the deadline. A Waiter serves one wait.
    // When the task is cancelled (its cancellation slot fires), throws
    // boost::system::system_error with asio::error::operation_aborted, like any Asio
    // operation awaited with use_awaitable.
    asio::awaitable<WaitEnd> wait(std::optional<Deadline> deadline = std::nullopt);

    // The parked completion handler of the waiting task, type-erased. (Asio's own
    // any_completion_handler attaches itself to the handler's cancellation slot, which
    // would fight with ours.)
    struct Handler {
        virtual ~Handler() = default;
        virtual void complete(boost::system::error_code ec) = 0;
    };

private:
    struct Canceller;
    void complete(boost::system::error_code ec);
    void initiate(std::unique_ptr<Handler> handler, asio::any_io_executor executor,
                  asio::cancellation_slot slot, std::optional<Deadline> deadline);

    std::mutex mutex_;
    bool done_ = false;
    boost::system::error_code result_;
    bool parked_ = false;
    std::unique_ptr<Handler> handler_;
    asio::any_io_executor work_;  // keeps the task's context running while parked
    asio::cancellation_slot slot_;
    std::optional<asio::steady_timer> timer_;
};

}  // namespace runtime::detail
