/*
 * Paces the agent sessions by turning the end of each one into the wait before the next. The loop
 * times a session, next_delay logs the outcome and draws the wait from the current bound, and only
 * after the sleep does the bound grow. One Backoff lives as long as the loop, so a run of short
 * sessions waits at most 1, 2, 4, 8, 16, 32 and then 60 seconds.
 */
#include "daemon/reconnect.hpp"

#include <cmath>

#include "runtime/clock.hpp"
#include "telemetry/log.hpp"
#include "util/random.hpp"

namespace ostrel::client {
namespace {

constexpr std::string_view kTarget = "ostrel::client";

}  // namespace

Duration full_jitter_with(Duration backoff, std::uint8_t b) {
    // With a bound of 60 s, b = 51 gives 60 * 51 / 255 = 12 s; b = 0 gives no wait at all.
    const double seconds = std::chrono::duration<double>(backoff).count() * (static_cast<double>(b) / 255.0);
    return Duration(std::llround(seconds * 1e9));
}

Duration full_jitter(Duration backoff) { return full_jitter_with(backoff, util::random_byte()); }

Duration next_delay(Backoff& backoff, const util::Result<void>& outcome, Duration elapsed, std::uint8_t b) {
    if (outcome.ok()) {
        bravolt::log_warn(kTarget, "agent closed the connection; reconnecting");
    } else {
        bravolt::log_warn(kTarget, "agent connection ended; retrying", bravolt::field("error", outcome.error().chain()));
    }
    // Must come before current() is read: after a 40 s session the wait is drawn from 1 s, not
    // from the old bound. A negative time counts as zero, so as a short session.
    backoff.session_ended(elapsed < Duration::zero() ? Duration::zero() : elapsed);
    const Duration delay = full_jitter_with(backoff.current(), b);
    const auto delay_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    bravolt::log_info(kTarget, "reconnecting to agent", bravolt::field("delay_ms", delay_ms));
    return delay;
}

boost::asio::awaitable<void> reconnect_loop(ReconnectHooks hooks) {
    if (!hooks.random_byte) hooks.random_byte = [] { return util::random_byte(); };
    if (!hooks.sleep) hooks.sleep = [](Duration d) { return runtime::sleep_for(d); };
    Backoff backoff;
    for (;;) {
        const auto started = hooks.now();
        const util::Result<void> outcome = co_await hooks.session();
        const Duration elapsed = std::chrono::duration_cast<Duration>(hooks.now() - started);
        const Duration delay = next_delay(backoff, outcome, elapsed, hooks.random_byte());
        co_await hooks.sleep(delay);
        backoff.grow();
    }
}

}  // namespace ostrel::client
