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

#include <cstddef>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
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

// Runs `start(token)`, an operation on `io` with the completion signature
// void(error_code, std::size_t), and cancels `io` if `deadline` passes first. For example
//
//     auto r = co_await runtime::with_deadline(port, deadline, [&](auto token) {
//         return asio::async_read_until(port, asio::dynamic_buffer(pending), '\0', token);
//     });
//
// where whatever the read took in stays in `pending`.
template <class IoObject, class Start>
asio::awaitable<IoResult> with_deadline(IoObject& io, Deadline deadline, Start start) {
    struct Guard {
        bool done = false;   // the operation has ended; the timer must not touch `io`
        bool fired = false;  // the timer cancelled `io`
    };
    struct EndOnExit {
        std::shared_ptr<Guard> guard;
        ~EndOnExit() { guard->done = true; }
    };
    auto guard = std::make_shared<Guard>();
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The handler runs on this task's executor, so it and this coroutine never overlap.
    timer.async_wait([guard, &io](boost::system::error_code ec) {
        if (ec || guard->done) return;
        guard->fired = true;
        io.cancel();
    });
    IoResult result;
    {
        EndOnExit end{guard};
        auto [ec, bytes] = co_await start(asio::as_tuple(asio::use_awaitable));
        result.ec = ec;
        result.bytes = bytes;
    }
    timer.cancel();
    if (guard->fired && result.ec == asio::error::operation_aborted) result.ec = asio::error::timed_out;
    co_return result;
}

// Reads some bytes into `buffer` before `deadline`.
template <class Stream, class MutableBuffers>
asio::awaitable<IoResult> read_some_until(Stream& stream, const MutableBuffers& buffer, Deadline deadline) {
    return with_deadline(stream, deadline,
                         [&stream, buffer](auto token) { return stream.async_read_some(buffer, token); });
}

}  // namespace runtime
