#pragma once
// The agent reconnect loop: one agent session at a time, for ever, each followed by a
// randomised wait whose bound doubles after every short session and falls back to one second
// after a long one.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace ostrel::client {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kInitialBackoff = std::chrono::seconds(1);
inline constexpr Duration kMaxBackoff = std::chrono::seconds(60);
// A session at least this long counts as healthy: the back-off starts over.
inline constexpr Duration kHealthySession = std::chrono::seconds(30);

// `backoff` times b / 255, computed on seconds as a double and rounded to the nanosecond:
// 256 equal steps from zero to the whole back-off.
Duration full_jitter_with(Duration backoff, std::uint8_t b);

// The same with a fresh byte from the operating system's random source.
Duration full_jitter(Duration backoff);

// The upper bound of the reconnect wait.
class Backoff {
public:
    Duration current() const { return current_; }

    // Called when a session has ended after `elapsed`: a healthy session resets the bound.
    void session_ended(Duration elapsed) {
        if (elapsed >= kHealthySession) current_ = kInitialBackoff;
    }

    // Called after each wait: doubles the bound, up to the cap.
    void grow() { current_ = current_ >= kMaxBackoff / 2 ? kMaxBackoff : current_ * 2; }

private:
    Duration current_ = kInitialBackoff;
};

// What the loop needs from the outside world; tests replace the clock, the random byte and
// the sleep.
struct ReconnectHooks {
    // One agent session: success when the agent closed the connection cleanly.
    std::function<boost::asio::awaitable<util::Result<void>>()> session;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<std::uint8_t()> random_byte;  // empty: the operating system's random source
    std::function<boost::asio::awaitable<void>(Duration)> sleep;  // empty: the runtime's sleep
};

// Logs how a session ended, measures it, and returns the wait before the next one (logged
// as "reconnecting to agent"). The back-off is left for the caller to grow after the wait.
Duration next_delay(Backoff& backoff, const util::Result<void>& outcome, Duration elapsed, std::uint8_t b);

// Runs sessions for ever; it only ends when a hook throws.
boost::asio::awaitable<void> reconnect_loop(ReconnectHooks hooks);

}  // namespace ostrel::client
