#include "runtime/waiter.hpp"

#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace runtime {

asio::awaitable<void> sleep_until(Deadline deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
    co_await sleep_until(Clock::now() + duration);
}

}  // namespace runtime

namespace runtime::detail {

using boost::system::error_code;

struct Waiter::Canceller {
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type) const {
        if (auto w = waiter.lock()) w->complete(asio::error::operation_aborted);
    }
};

void Waiter::notify() { complete(error_code{}); }

void Waiter::complete(error_code ec) {
    std::unique_lock lock(mutex_);
    if (done_) return;
    done_ = true;
    result_ = ec;
    if (!parked_) return;  // the task has not suspended yet; initiate() sees done_
    parked_ = false;
    auto handler = std::move(handler_);
    auto work = std::move(work_);
    lock.unlock();
    // Runs on the waiting task's executor. The timer and the slot were set up before the
    // handler was parked, under the mutex, so this sees them.
    asio::post(work, [self = shared_from_this(), handler = std::move(handler), ec]() mutable {
        if (self->timer_) self->timer_->cancel();
        if (self->slot_.is_connected()) self->slot_.clear();
        handler->complete(ec);
    });
}

void Waiter::initiate(std::unique_ptr<Handler> handler,
                      asio::any_io_executor executor, asio::cancellation_slot slot,
                      std::optional<Deadline> deadline) {
    std::unique_lock lock(mutex_);
    if (done_) {
        const auto ec = result_;
        lock.unlock();
        asio::post(executor, [handler = std::move(handler), ec]() mutable { handler->complete(ec); });
        return;
    }
    if (deadline) {
        timer_.emplace(executor, *deadline);
        timer_->async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->complete(asio::error::timed_out);
        });
    }
    if (slot.is_connected()) {
        slot_ = slot;
        slot.emplace<Canceller>(Canceller{weak_from_this()});
    }
    handler_ = std::move(handler);
    work_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    parked_ = true;
}

namespace {
template <class H>
struct HandlerOf final : Waiter::Handler {
    explicit HandlerOf(H h) : handler(std::move(h)) {}
    void complete(error_code ec) override { std::move(handler)(ec); }
    H handler;
};
}  // namespace

asio::awaitable<WaitEnd> Waiter::wait(std::optional<Deadline> deadline) {
    // The caller holds this Waiter for the whole wait. The initiation captures nothing with
    // a destructor: g++ 12 can destroy such temporaries of a co_await expression twice.
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
        [self = this, deadline](auto handler) {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            using H = decltype(handler);
            self->initiate(std::make_unique<HandlerOf<H>>(std::move(handler)), std::move(executor), slot,
                           deadline);
        },
        token);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return ec ? WaitEnd::TimedOut : WaitEnd::Notified;
}

}  // namespace runtime::detail
