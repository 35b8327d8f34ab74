// The firmware and idle-console gates, and paced sending.
#include "pool/pool.hpp"

#include <algorithm>

#include "pool/pool_detail.hpp"
#include "runtime/clock.hpp"
#include "telemetry/log.hpp"

namespace ostrel {

namespace asio = boost::asio;
using runtime::Clock;

// Whole seconds are shortened and the rest stays exact: 2000 ms gives "2s", 1500 ms gives
// "1500ms".
std::string duration_text(milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// How long a line occupies a bridge's serial side, plus a fixed margin. Empty for a board on
// native USB, which callers take as no pause.
std::optional<std::chrono::microseconds> bridge_pace(bool native_usb_jtag, std::uint32_t rate, std::string_view line,
                                                     milliseconds fixed) {
    if (native_usb_jtag) return std::nullopt;
    const std::uint64_t n = line.size();
    // A rate of 0 would divide by zero below.
    const std::uint64_t r = rate == 0 ? 1 : rate;
    // Ten bit times per byte, in microseconds, with two bytes' worth added to the line. A 10-byte
    // line at 115200 gives 120000000 / 115200 = 1041 us before the fixed part is added.
    const std::uint64_t us = (n * 10'000'000ull + 20'000'000ull) / r;
    return std::chrono::microseconds(us) + fixed;
}

asio::awaitable<util::Result<void>> Pool::await_verified(std::shared_ptr<DeviceHandle> handle) {
    auto self = shared_from_this();
    const auto deadline = Clock::now() + timing_.verify_wait;
    for (;;) {
        // A board the pool has let go of (forgotten, re-initialised, its port taken) is never
        // verified again on this handle: nothing waits for it.
        if (handle->cancel.is_cancelled()) co_return util::Error(std::string(kShuttingDown));
        // Tested before the deadline, so a board verified during the last sleep still passes.
        if (handle->verified.load()) {
            auto info = cached_info(*handle);
            // With no cached information there is no protocol number to judge, and the verified
            // flag alone decides.
            if (!info) co_return util::Result<void>{};
            if (info->protocol && *info->protocol >= kCliProtocolMin && *info->protocol <= kCliProtocolMax)
                co_return util::Result<void>{};
            // An absent protocol number fails the gate like one out of range; only the wording
            // differs.
            const std::string have = info->protocol ? std::to_string(*info->protocol) : "<none: pre-2 build>";
            co_return util::Error(fmt::format(
                "firmware speaks CLI protocol {}; this host requires {}..={} — reflash the board with current firmware",
                have, kCliProtocolMin, kCliProtocolMax));
        }
        if (Clock::now() >= deadline)
            co_return util::Error("firmware not verified as morrowfin; identify or flash the device first");
        co_await runtime::sleep_for(timing_.verify_poll);
    }
}

asio::awaitable<util::Result<void>> Pool::await_cli_idle(std::shared_ptr<DeviceHandle> handle, std::string id) {
    auto self = shared_from_this();
    const auto deadline = Clock::now() + timing_.idle_limit;
    std::uint32_t nudges = 0;
    // Subscribed before the first "q" goes out, so frames that arrive while the nudge is being
    // queued count as streaming too.
    auto frames = handle->frame_tx.subscribe();
    for (;;) {
        // A nudge that cannot be queued is no reason to stop, unless the board's link is down:
        // then nothing reaches the board, and the gate says so.
        auto nudged = co_await queue_line(handle, std::string("q"));
        if (!nudged.ok() && !handle->command_tx.is_closed()) co_return nudged;
        ++nudges;
        const auto now = Clock::now();
        // Checked after the nudge and before the wait, so a board that keeps sending ends here
        // instead of looping on.
        if (now >= deadline) {
            co_return util::Error(fmt::format("{}: still streaming CSI after {} — run did not stop", id,
                                              duration_text(timing_.idle_limit)));
        }
        // The quiet window is cut at the deadline. With 300 ms left and a 500 ms window, 300 ms of
        // silence is enough to pass.
        const auto window_end = std::min(deadline, now + timing_.idle_window);
        auto got = co_await frames.recv_until(window_end);
        const auto status = got.status();
        // Lagged means frames came faster than they were read, so it proves streaming as well as a
        // value does. Either one starts another round with a new "q" and a new window; any other
        // status ends the loop as idle.
        if (status == runtime::BroadcastStatus::Value || status == runtime::BroadcastStatus::Lagged) continue;
        break;
    }
    // Sent only once the stream has gone quiet. A full queue fails the gate; a closed one does
    // not, as with the nudges.
    auto text_mode = co_await queue_line(handle, std::string("set-log-mode --mode=text"));
    if (!text_mode.ok() && !handle->command_tx.is_closed()) co_return text_mode;
    // Queuing the mode line does not mean that the board has acted on it, so the caller gets
    // control back only after this pause.
    co_await runtime::sleep_for(timing_.idle_settle);
    // More than one nudge means that at least one frame arrived after the first "q".
    if (nudges > 1)
        bravolt::log_debug(kDeviceTarget, "board stopped collecting", bravolt::field("device", id),
                           bravolt::field("nudges", nudges));
    co_return util::Result<void>{};
}

namespace {

util::Error took_no_line(const DeviceHandle& handle, milliseconds limit) {
    return util::Error(fmt::format("{}: the board took no command line for {}; its serial link is down", handle.key,
                                   duration_text(limit)));
}

}  // namespace

// Success means that the line has a place in the command queue, not that it was written. Waits at
// most command_room for that place; a closed queue is reported as shutting down, a full one as a
// link that takes nothing.
asio::awaitable<util::Result<void>> Pool::queue_line(std::shared_ptr<DeviceHandle> handle, std::string line) {
    auto self = shared_from_this();
    const auto status = co_await handle->command_tx.send_until(std::move(line), Clock::now() + timing_.command_room);
    if (status == runtime::SendStatus::Sent) co_return util::Result<void>{};
    if (status == runtime::SendStatus::Closed) co_return util::Error(std::string(kShuttingDown));
    co_return took_no_line(*handle, timing_.command_room);
}

asio::awaitable<util::Result<void>> Pool::send_on_link(std::shared_ptr<DeviceHandle> handle, Link link,
                                                       std::string line) {
    auto self = shared_from_this();
    // Computed before the line is moved into the bound request, after which its length is gone.
    const auto pause = bridge_pace(handle->native_usb_jtag, handle->baud, line, timing_.pace_fixed);
    // One deadline covers both the place in the queue and the receipt, so time spent on the first
    // is taken from the second.
    const auto deadline = Clock::now() + timing_.command_room;
    auto receipt = runtime::Oneshot<bool>::create();
    tessaline::state::BoundLine bound{std::move(line), std::move(receipt.first)};
    const auto status = co_await link.lines.send_until(std::move(bound), deadline);
    if (status == runtime::SendStatus::Closed) co_return link_ended(*handle);
    if (status != runtime::SendStatus::Sent) co_return took_no_line(*handle, timing_.command_room);
    // Written, or dropped with the connection it was queued for.
    auto written = co_await receipt.second.recv_until(deadline);
    if (written.status() == runtime::RecvStatus::TimedOut) co_return took_no_line(*handle, timing_.command_room);
    if (!written) co_return link_ended(*handle);
    // The pause starts after the write is confirmed, so the next line does not pile up in the
    // bridge.
    if (pause) co_await runtime::sleep_for(*pause);
    co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> Pool::send_paced(std::shared_ptr<DeviceHandle> handle, std::string line) {
    auto self = shared_from_this();
    const auto pause = bridge_pace(handle->native_usb_jtag, handle->baud, line, timing_.pace_fixed);
    // Unlike send_on_link this does not wait for the write, so the pause below counts from the
    // moment of queuing.
    auto queued = co_await queue_line(handle, std::move(line));
    if (!queued.ok()) co_return queued;
    if (pause) co_await runtime::sleep_for(*pause);
    co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> Pool::send_held(std::shared_ptr<DeviceHandle> handle, std::string line,
                                                    const std::optional<RunOwner>& holder, std::optional<Link> link) {
    // Ownership is checked right before sending, so a holder that has lost the board sends
    // nothing. With a link the line is tied to that one connection; without one it goes to the
    // handle's queue.
    if (auto held = still_holds(holder); !held.ok()) co_return held;
    if (link) co_return co_await send_on_link(std::move(handle), std::move(*link), std::move(line));
    co_return co_await send_paced(std::move(handle), std::move(line));
}

asio::awaitable<util::Result<void>> Pool::send_command(std::string id, std::string line,
                                                       std::optional<RunOwner> holder) {
    auto self = shared_from_this();
    auto attached = ensure_attached(id);
    if (!attached.ok()) co_return std::move(attached).error();
    auto handle = std::move(attached).value();
    // A command of a connection that has ended since it arrived sends nothing.
    if (auto held = still_holds(holder); !held.ok()) co_return held;
    // A single command is queued without pacing; a caller sending several in a row gets no gap
    // between them.
    co_return co_await queue_line(handle, std::move(line));
}

}  // namespace ostrel
