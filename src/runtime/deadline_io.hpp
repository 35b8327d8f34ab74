#pragma once
// Time limits for I/O without losing data.
//
// The operation is never raced against a timer (a race can throw away a read that had
// completed). Instead a timer cancels the I/O object when the deadline passes, and the
// operation's own result is always what comes back: the bytes it had transferred, also when
// it was cut short. A read that completed just as the deadline passed counts as completed.
//
// Call these from the task that owns the I/O object (the object is used on that task's
// strand only). Cancelling the object also cancels any other operation pending on it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/clock.hpp"

namespace runtime {

struct IoResult {
    boost::system::error_code ec;  // asio::error::timed_out when the deadline cut it short
    std::size_t bytes = 0;         // transferred before it ended, in every case
    bool timed_out() const { return ec == asio::error::timed_out; }
};

namespace detail {

struct DeadlineGuard {
    asio::cancellation_signal signal;  // cancels the operation; used on the task's executor
    bool done = false;                 // the operation has ended; nothing may touch the I/O object
    bool fired = false;                // the deadline cancelled it
};

struct EndOnExit {
    std::shared_ptr<DeadlineGuard> guard;
    ~EndOnExit() { guard->done = true; }
};

// Hands a cancellation of the task on to the operation.
struct ForwardCancel {
    std::shared_ptr<DeadlineGuard> guard;
    void operator()(asio::cancellation_type type) const {
        if (!guard->done) guard->signal.emit(type);
    }
};

// Runs on the task's executor, so it and the task never overlap; `io` and `timer` are
// touched only while the operation has not ended (the task's frame holds both).
template <class IoObject>
struct DeadlineCanceller {
    std::shared_ptr<DeadlineGuard> guard;
    IoObject* io;
    asio::steady_timer* timer;

    void operator()(boost::system::error_code ec) const {
        if (ec || guard->done) return;
        guard->fired = true;
        guard->signal.emit(asio::cancellation_type::terminal);
        io->cancel();
        // Again every millisecond until the operation has ended, for operations that look
        // at neither their slot nor the object between their steps.
        timer->expires_after(std::chrono::milliseconds(1));
        timer->async_wait(*this);
    }
};

}  // namespace detail

// Runs `start(token)`, an operation on `io` with the completion signature
// void(error_code, std::size_t), and cancels `io` if `deadline` passes first. For example
//
//     auto read_line = [&](auto token) {
//         return asio::async_read_until(port, asio::dynamic_buffer(pending), '\0', token);
//     };
//     auto r = co_await runtime::with_deadline(port, deadline, read_line);
//
// where whatever the read took in stays in `pending`. `start` is a named function object of
// the awaiting task; a temporary is refused at compile time (g++ 12: see runtime/README.md (B)).
//
// A composed operation (a read until a delimiter, a read of an exact size) is a series of
// inner operations, and a cancel of the I/O object that lands between two of them finds
// nothing to cancel. So the deadline cancels through the operation's cancellation slot,
// which a composed operation keeps looking at between its steps, and cancels `io` again
// every millisecond until the operation has ended. A cancellation of the task reaches the
// operation the same way.
template <class IoObject, class Start>
asio::awaitable<IoResult> with_deadline(IoObject& io, Deadline deadline, Start& start) {
    auto guard = std::make_shared<detail::DeadlineGuard>();
    asio::cancellation_state task_state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot task = task_state.slot();
    if (task.is_connected()) task.emplace<detail::ForwardCancel>(detail::ForwardCancel{guard});
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait(detail::DeadlineCanceller<IoObject>{guard, &io, &timer});
    // Marks the operation ended also if the task goes meanwhile (g++ 12: see runtime/README.md (C)).
    detail::EndOnExit end{guard};
    auto token = asio::bind_cancellation_slot(guard->signal.slot(), asio::as_tuple(asio::use_awaitable));
    auto [ec, bytes] = co_await start(token);
    guard->done = true;
    IoResult result{ec, bytes};
    timer.cancel();
    if (guard->fired && result.ec == asio::error::operation_aborted) result.ec = asio::error::timed_out;
    co_return result;
}

// Reads some bytes into `buffer` before `deadline`.
template <class Stream, class MutableBuffers>
asio::awaitable<IoResult> read_some_until(Stream& stream, MutableBuffers buffer, Deadline deadline) {
    auto read_some = [&stream, buffer](auto token) { return stream.async_read_some(buffer, token); };
    co_return co_await with_deadline(stream, deadline, read_some);
}

template <class IoObject, class Start>
    requires(!std::is_lvalue_reference_v<Start>)
asio::awaitable<IoResult> with_deadline(IoObject& io, Deadline deadline, Start&& start) = delete;

}  // namespace runtime
