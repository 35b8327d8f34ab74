// The information probe and board identification.
#include "pool/pool.hpp"

#include <algorithm>

#include "capture/port_detect.hpp"
#include "pool/pool_detail.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/log.hpp"

namespace ostrel {

namespace asio = boost::asio;
using runtime::Clock;
using tessaline::state::InfoReply;
using tessaline::state::InfoRequest;

namespace {

// The read limit that reaches `deadline` from `now`: at least 1 ms, since a zero limit would
// not wait at all.
milliseconds read_limit(Clock::time_point deadline, Clock::time_point now) {
    // The cast drops fractions, so 400 us left would become 0 ms. A deadline already passed gives
    // a negative count and is raised to 1 ms too.
    return std::max(std::chrono::duration_cast<milliseconds>(deadline - now), milliseconds(1));
}

// A line reader over a port that never loses bytes: what a read brings beyond the line stays
// for the next call.
class LineReader {
public:
    explicit LineReader(tessaline::serial::SerialPort& port) : port_(port) {}

    enum class Status { Line, TimedOut, Closed };
    // Appends to `out` up to and including the next "\n"; bytes of an unfinished line are
    // appended too when the limit passes.
    Status read_line(std::string& out, Clock::time_point deadline) {
        for (;;) {
            // Buffered bytes are searched before the port is read, so several lines brought by one
            // read are handed out one per call, without waiting.
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                out.append(pending_, 0, nl + 1);
                pending_.erase(0, nl + 1);
                return Status::Line;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                // The unfinished part moves to the caller's string, which must be passed in again
                // on the next call: "END-IN" now and "FO\n" later then join up there.
                out += pending_;
                pending_.clear();
                return Status::TimedOut;
            }
            std::uint8_t buf[2048];
            auto r = port_.read_some(buf, read_limit(deadline, now));
            pending_.append(reinterpret_cast<const char*>(buf), r.count);
            if (r.status == tessaline::serial::IoStatus::Eof || r.status == tessaline::serial::IoStatus::Failed)
                return Status::Closed;
        }
    }

private:
    tessaline::serial::SerialPort& port_;
    std::string pending_;
};

bool write_text(tessaline::serial::SerialPort& port, std::string_view text, milliseconds limit) {
    auto r = port.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), limit);
    return r.status != tessaline::serial::IoStatus::TimedOut;
}

// Throws away what arrives during the whole period, and does not stop early when the port falls
// quiet, since a stream may pause and resume. Only a closed or failed port ends it sooner.
void drain(tessaline::serial::SerialPort& port, milliseconds period) {
    const auto end = Clock::now() + period;
    std::uint8_t buf[2048];
    for (;;) {
        const auto now = Clock::now();
        if (now >= end) return;
        auto r = port.read_some(buf, read_limit(end, now));
        if (r.status == tessaline::serial::IoStatus::Eof || r.status == tessaline::serial::IoStatus::Failed) return;
    }
}

// The information exchange on a port the pool opened itself. Blocking.
ProbeResult<ProbedInfo> read_info_blocking(tessaline::serial::SerialPort& port, const Timing& t) {
    using S = LineReader::Status;
    // Streaming is stopped first and its remains are drained; otherwise the reply would be mixed
    // with frames still on their way.
    if (!write_text(port, "q\r\n", t.probe_write_limit)) return ProbeFailure::WriteFailed;
    drain(port, t.probe_drain);
    // The leading line break ends whatever half-typed line the board may still hold, so that
    // "info" stands on a line of its own.
    if (!write_text(port, "\r\ninfo\r\n", t.probe_write_limit)) return ProbeFailure::WriteFailed;
    // The reply time starts after the drain and the request, so neither uses it up.
    const auto deadline = Clock::now() + t.probe_reply;
    auto last_request = Clock::now();
    std::string reply;
    LineReader reader(port);
    for (;;) {
        const auto now = Clock::now();
        // Silence and unusable output are kept apart because identify words them differently: no
        // bytes at all is a timeout, bytes without a complete block are not an information block.
        if (now >= deadline) return reply.empty() ? ProbeFailure::TimedOut : ProbeFailure::NotInfoBlock;
        // Asks again in case the first request was lost, for example while the board was still
        // starting. The result of this write is not used: the deadline above ends the exchange
        // either way.
        if (now - last_request >= t.probe_resend_after) {
            write_text(port, "\r\ninfo\r\n", t.probe_resend_write);
            last_request = now;
        }
        // Caps each read so that the loop comes round in time to repeat the request, even when the
        // board sends nothing.
        const auto limit = std::min(deadline, Clock::now() + t.probe_resend_after);
        switch (reader.read_line(reply, limit)) {
            // This continues the outer loop, keeping the partial line in reply.
            case S::TimedOut: continue;
            case S::Closed: return ProbeFailure::PortClosed;
            case S::Line: break;
        }
        // Searches all the text so far, not just the last line, because the parser needs the lines
        // before the end mark as well. A block that does not parse ends the exchange at once,
        // without waiting for a second one.
        if (reply.find("END-INFO") != std::string::npos) {
            auto info = device::parse_info_block(std::string_view(lossy_utf8(reply)));
            if (!info) return ProbeFailure::NotInfoBlock;
            return std::move(*info);
        }
    }
}

// Leaves the baud unset, so a result that came through the serial task carries no console rate.
ProbedInfo probed_from(const tessaline::DeviceInfo& info) {
    ProbedInfo p;
    p.firmware = info.firmware_version;
    p.chip = info.chip;
    p.mac = info.mac;
    p.protocol = info.protocol;
    p.log_encoding = log_encoding_from_features(info.features);
    p.transport = log_transport_from_features(info.features);
    return p;
}

}  // namespace

void Pool::note_verified(DeviceHandle& handle) {
    auto info = cached_info(handle);
    // Both are needed: the flag can be set without cached information, and then there is nothing
    // to store.
    if (!handle.verified.load() || !info) return;
    ProbedInfo verified = probed_from(*info);
    detected_->with([&](auto& table) {
        auto it = table.find(handle.key);
        if (it == table.end() || !it->second.info) return;  // never identified: it stays so
        // Only what both readings of the information block give alike: the direct probe reads
        // the log encoding and transport from keys of their own, the serial task from features.
        const ProbedInfo& known = *it->second.info;
        // When all four agree the stored entry stays, and with it the baud that a direct probe may
        // have found. A new firmware version alone is enough to replace the whole record.
        if (known.firmware == verified.firmware && known.chip == verified.chip && known.mac == verified.mac &&
            known.protocol == verified.protocol)
            return;
        it->second.info = std::move(verified);  // the console rate of that firmware is not known
    });
}

// The views point to string literals, so they stay valid for the life of the process.
std::string_view probe_failure_text(ProbeFailure failure) {
    switch (failure) {
        case ProbeFailure::PortSuspended: return "port suspended for flash/probe";
        case ProbeFailure::OpenFailed: return "could not open port";
        case ProbeFailure::WriteFailed: return "write to port failed or timed out";
        case ProbeFailure::TimedOut: return "timed out waiting for END-INFO";
        case ProbeFailure::PortClosed: return "port closed while reading info";
        case ProbeFailure::NotInfoBlock: return "reply was not a valid morrowfin info block";
        case ProbeFailure::TaskShutDown: return "serial task shut down during info request";
    }
    return "";
}

asio::awaitable<ProbeResult<ProbedInfo>> Pool::direct_info(std::string port) {
    auto self = shared_from_this();
    // Checked before opening, so that a probe does not take the port from a flash in progress.
    if (is_suspended(port)) co_return ProbeFailure::PortSuspended;
    auto ex = co_await asio::this_coro::executor;
    auto opened = open_port(port, ex);
    if (!opened.ok()) co_return ProbeFailure::OpenFailed;
    std::shared_ptr<tessaline::serial::SerialPort> serial(std::move(opened).value());
    (void)serial->set_rts(false);
    (void)serial->set_dtr(false);
    // The blocking exchange gets its own copy of the timings and shares ownership of the port, so
    // it uses nothing of this coroutine's frame.
    const Timing t = timing_;
    auto exchange = [serial, t]() {
        auto r = read_info_blocking(*serial, t);
        // Closed on success and failure alike, before the result is returned, so the port is free
        // for whoever opens it next.
        serial->close();
        return r;
    };
    auto outcome = co_await runtime::run_blocking(exchange);
    // This is a failure of the blocking call itself. A failed exchange arrives as an ok outcome
    // that holds a ProbeFailure.
    if (!outcome.ok()) co_return ProbeFailure::PortClosed;
    co_return std::move(outcome).value();
}

asio::awaitable<util::Result<std::string>> Pool::probe_cli(std::string port, std::string command,
                                                           std::uint64_t wait_ms) {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    auto opened = open_port(port, ex);
    if (!opened.ok()) co_return util::Error(fmt::format("open {}: {}", port, opened.error().message()));
    std::shared_ptr<tessaline::serial::SerialPort> serial(std::move(opened).value());
    (void)serial->set_rts(false);
    (void)serial->set_dtr(false);
    const Timing t = timing_;
    auto exchange = [serial, t, command, wait_ms, port]() -> util::Result<std::string> {
        // The result is not used: if the port takes no data, the command's own write below reports
        // it.
        write_text(*serial, "q\r\n", t.probe_write_limit);
        drain(*serial, t.cli_drain);
        if (!write_text(*serial, "\r\n" + command + "\r\n", t.probe_write_limit)) {
            serial->close();
            return util::Error(fmt::format("write to {} timed out", port));
        }
        // No end mark is looked for, so a reply that is already complete still waits out wait_ms.
        // A wait of 0 returns an empty string without reading.
        const auto deadline = Clock::now() + milliseconds(wait_ms);
        std::string collected;
        std::uint8_t buf[2048];
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            // The limit is all the time that is left, so a read that times out has used up the
            // wait and may end the loop.
            auto r = serial->read_some(buf, read_limit(deadline, now));
            collected.append(reinterpret_cast<const char*>(buf), r.count);
            // The bytes of this read are already kept. A port that closes midway therefore gives
            // the partial text as a success, not as an error.
            if (r.status != tessaline::serial::IoStatus::Ok) break;
        }
        serial->close();
        return lossy_utf8(collected);
    };
    auto outcome = co_await runtime::run_blocking(exchange);
    co_return outcome;
}

asio::awaitable<ProbeResult<ProbedInfo>> Pool::info_via_handle(std::shared_ptr<DeviceHandle> handle) {
    auto self = shared_from_this();
    if (handle->verified.load()) {
        // Answers from the cache without any serial traffic, so a board that is busy streaming is
        // not disturbed.
        if (auto info = cached_info(*handle)) co_return probed_from(*info);
    }
    auto [reply_tx, reply_rx] = runtime::Oneshot<InfoReply>::create();
    // The wait for room shares the reply limit: a task that cannot open its port takes no
    // requests, and four waiting ones fill the queue.
    const auto room_deadline = Clock::now() + timing_.info_reply;
    InfoRequest request{std::move(reply_tx)};
    for (;;) {
        auto status = handle->info_tx.try_send(std::move(request));
        if (status == runtime::SendStatus::Sent) break;
        // A closed queue will not open again on this handle, so waiting for room would be
        // pointless; probe_info tries the port directly instead.
        if (status == runtime::SendStatus::Closed) co_return ProbeFailure::TaskShutDown;
        if (Clock::now() >= room_deadline) co_return ProbeFailure::TimedOut;
        // try_send consumed the request: make a fresh one on a fresh reply slot.
        auto [tx2, rx2] = runtime::Oneshot<InfoReply>::create();
        request = InfoRequest{std::move(tx2)};
        reply_rx = std::move(rx2);
        // Tries again every 20 ms while the queue is full, until room_deadline.
        co_await runtime::sleep_for(milliseconds(20));
    }
    // Counted afresh from here, so with the wait for room the call can take about twice
    // info_reply.
    auto reply = co_await reply_rx.recv_until(Clock::now() + timing_.info_reply);
    if (reply.status() == runtime::RecvStatus::TimedOut) co_return ProbeFailure::TimedOut;
    // The reply slot was dropped without an answer, which is treated like a closed queue.
    if (reply.status() != runtime::RecvStatus::Value) co_return ProbeFailure::TaskShutDown;
    InfoReply& value = *reply;
    // The task did answer, but with something other than device information, so the board counts
    // as reachable without a usable block.
    if (auto* info = std::get_if<tessaline::DeviceInfo>(&value)) co_return probed_from(*info);
    co_return ProbeFailure::NotInfoBlock;
}

asio::awaitable<ProbeResult<ProbedInfo>> Pool::probe_info(std::string id, std::string port) {
    auto self = shared_from_this();
    auto handle = registry_->get(id);
    // With no handle there is no serial task to ask, so the port is opened here.
    if (!handle) co_return co_await direct_info(port);
    auto r = co_await info_via_handle(handle);
    // Only this failure leads to a direct open. After a timeout the serial task may still be
    // running and using the port, so the failure is returned as it is.
    if (auto* f = std::get_if<ProbeFailure>(&r); f && *f == ProbeFailure::TaskShutDown) {
        // Takes the port from the handle and not from the argument, because the board may have
        // re-enumerated since the caller looked it up.
        co_return co_await direct_info(handle->current_port());
    }
    co_return r;
}

asio::awaitable<util::Result<DeviceIdentity>> Pool::identify(std::string id) {
    auto self = shared_from_this();
    // Never another board's port under this board's id: what it answered would be stored as
    // this board's identification.
    auto board = board_port(id);
    if (!board.ok()) co_return std::move(board).error();
    const std::optional<std::string> port = std::move(board).value();
    // If the port is not found, the USB MAC stays empty and the board is treated as not native.
    auto port_info = tessaline::supervisor::probe_port(*services_.enumerator, *port);
    const auto usb_mac = config::usb_serial_mac(port_info ? port_info->usb_serial : std::nullopt);
    const bool native = port_info ? port_info->native_usb_jtag : false;
    const bool attached = registry_->get(id) != nullptr;
    bravolt::log_info(kDeviceTarget, "identify: probing firmware via info", bravolt::field("id", id),
                      bravolt::field("port", *port));
    // Only for a board without a handle: an attached one has its own serial task, which a boot
    // from here would interrupt.
    if (!attached && native) {
        auto boot = [fn = services_.usb_jtag_boot_app, p = *port]() { fn(p); };
        // A failed boot does not end the identification; the probes below show whether the board
        // answers.
        auto booted = co_await runtime::run_blocking(boot);
        (void)booted;
        // Gives the application time to start before the first probe.
        co_await runtime::sleep_for(timing_.boot_settle);
    }
    auto attempt = co_await probe_info(id, *port);
    // Every kind of failure gets one more try, and the second result replaces the first: a timeout
    // followed by a valid block counts as identified.
    if (std::holds_alternative<ProbeFailure>(attempt)) {
        co_await runtime::sleep_for(timing_.identify_retry);
        attempt = co_await probe_info(id, *port);
    }
    // A board that does not identify itself is still a result, not an error; errors come from
    // board_port above. The detected entry is left as it was, so an earlier identification is not
    // erased.
    if (auto* failure = std::get_if<ProbeFailure>(&attempt)) {
        bravolt::log_warn(kDeviceTarget, "identify: no morrowfin info", bravolt::field("id", id),
                          bravolt::field("reason", probe_failure_text(*failure)));
        DeviceIdentity identity;
        // A board that answered with something else is told apart from one that gave no usable
        // answer, since flashing is the advice for the first.
        identity.firmware =
            *failure == ProbeFailure::NotInfoBlock ? "unknown (flash required)" : "unknown (no response)";
        identity.mac = usb_mac;
        identity.native_usb_jtag = native;
        co_return identity;
    }
    ProbedInfo info = std::get<ProbedInfo>(std::move(attempt));
    // The probes took time and the entry may have gone meanwhile. Then nothing is stored, but the
    // caller still gets the identity.
    detected_->with([&](auto& table) {
        if (auto it = table.find(id); it != table.end()) it->second.info = info;
    });
    DeviceIdentity identity;
    identity.firmware = info.firmware;
    // The board's own MAC comes first, and the USB one fills in when the block has none.
    identity.mac = info.mac ? info.mac : usb_mac;
    identity.chip = info.chip;
    // Empty when the answer came through the serial task, which supplies no console rate.
    identity.baud = info.baud;
    identity.native_usb_jtag = native;
    co_return identity;
}

}  // namespace ostrel
