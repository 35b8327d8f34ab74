/*
 * Runs a pool of boards on serial ports: it identifies, configures, starts, stops and flashes
 * them. A board begins as an entry in detected_ and gains a registry handle on first use through
 * ensure_attached(); after that it is driven by lines queued on command_tx. Configuring and
 * starting wait for await_verified(), and starts, stops and re-arms of one board take turns
 * through runs_. Flashing and recovery mark the port in suspended_, detach its serial tasks and
 * keep a hold until the board has settled.
 */
#include "pool/device.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "boardconfig/command_builder.hpp"
#include "boardlog/ingest.hpp"
#include "capture/port_detect.hpp"
#include "firmware/flash.hpp"
#include "pool/firmware_counters.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/log.hpp"

namespace ostrel {

namespace asio = boost::asio;
using runtime::Clock;
using tessaline::state::DeviceAttachSpec;
using tessaline::state::InfoReply;
using tessaline::state::InfoRequest;

namespace {

constexpr std::string_view kTarget = "ostrel::device";

std::string no_such_device(std::string_view id) { return fmt::format("no such device '{}' in the pool", id); }
std::string port_busy(std::string_view port) { return fmt::format("port {} is busy (flashing)", port); }
constexpr std::string_view kShuttingDown = "serial task is shutting down";

// Without a serial environment: a handle whose queues nobody serves.
std::shared_ptr<DeviceHandle> attach_without_task(DeviceRegistry& registry, DeviceAttachSpec spec,
                                                  std::shared_ptr<DeviceHandle>& displaced) {
    auto made = tessaline::state::make_device(std::move(spec));
    displaced = registry.insert(made.handle);
    return made.handle;
}

// The firmware library's flash job.
asio::awaitable<util::Result<FlashOutcome>> flash_with_library(FlashJob job, std::function<void(float)> progress) {
    // The job and the callback are taken by value, so they live in this coroutine's frame for as
    // long as the flash is awaited. The library's error is reduced to its text and wrapped in the
    // pool's own error type.
    const fernwick::flash::FlashEnvironment environment;
    auto outcome = co_await fernwick::flash::flash_firmware_inner(job.port, job.release, job.cache_dir,
                                                                  job.override_image, job.erase, job.defmt,
                                                                  job.flash_baud, progress, environment);
    if (!outcome.ok()) co_return util::Error(outcome.error().text());
    co_return outcome.value();
}

util::Result<void> default_watchdog_reset(std::string port) {
    auto r = fernwick::flash::watchdog_reset(port);
    if (!r.ok()) return util::Error(r.error().text());
    return {};
}

std::string optional_debug(const std::optional<std::string>& s) {
    return s ? "Some(\"" + *s + "\")" : std::string("None");
}

// The read limit that reaches `deadline` from `now`: at least 1 ms, since a zero limit would
// not wait at all.
milliseconds read_limit(Clock::time_point deadline, Clock::time_point now) {
    // The cast truncates: with 400 µs left the difference is 0 ms, which the lower bound lifts to
    // 1 ms. A read may therefore end slightly after the deadline.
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
            // Buffered bytes are searched before the clock is looked at, so a line that is already
            // complete is handed over even when the deadline has passed. One read that brought two
            // lines serves two calls without touching the port again.
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                out.append(pending_, 0, nl + 1);
                pending_.erase(0, nl + 1);
                return Status::Line;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                // Callers that pass the same string again lose nothing by this: "ab" moved out now
                // and "c\n" appended by the next call join up as "abc\n" in `out`.
                out += pending_;
                pending_.clear();
                return Status::TimedOut;
            }
            std::uint8_t buf[2048];
            auto r = port_.read_some(buf, read_limit(deadline, now));
            pending_.append(reinterpret_cast<const char*>(buf), r.count);
            // A read that merely timed out goes round again, and the deadline check above is what
            // ends the wait.
            if (r.status == tessaline::serial::IoStatus::Eof || r.status == tessaline::serial::IoStatus::Failed)
                return Status::Closed;
        }
    }

private:
    // Borrowed, so the port has to outlive the reader.
    tessaline::serial::SerialPort& port_;
    std::string pending_;
};

bool write_text(tessaline::serial::SerialPort& port, std::string_view text, milliseconds limit) {
    auto r = port.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), limit);
    // False just for a write that timed out. Other statuses return true, and the callers then go
    // on to read from the port.
    return r.status != tessaline::serial::IoStatus::TimedOut;
}

void drain(tessaline::serial::SerialPort& port, milliseconds period) {
    const auto end = Clock::now() + period;
    std::uint8_t buf[2048];
    for (;;) {
        const auto now = Clock::now();
        // Input is thrown away for the whole period, not until the first quiet moment, so what the
        // board was still printing after a "q" does not end up in the reply. A closed or failed
        // port ends the wait early.
        if (now >= end) return;
        auto r = port.read_some(buf, read_limit(end, now));
        if (r.status == tessaline::serial::IoStatus::Eof || r.status == tessaline::serial::IoStatus::Failed) return;
    }
}

// The information exchange on a port the pool opened itself. Blocking.
ProbeResult<ProbedInfo> read_info_blocking(tessaline::serial::SerialPort& port, const Timing& t) {
    using S = LineReader::Status;
    if (!write_text(port, "q\r\n", t.probe_write_limit)) return ProbeFailure::WriteFailed;
    drain(port, t.probe_drain);
    // The line break in front separates the request from whatever was left unterminated on the
    // line.
    if (!write_text(port, "\r\ninfo\r\n", t.probe_write_limit)) return ProbeFailure::WriteFailed;
    const auto deadline = Clock::now() + t.probe_reply;
    auto last_request = Clock::now();
    std::string reply;
    LineReader reader(port);
    for (;;) {
        const auto now = Clock::now();
        // Silence and unusable text are kept apart: no bytes by the deadline is TimedOut, some
        // text without the end marker is NotInfoBlock. identify() turns the first into "no
        // response" and the second into "flash required".
        if (now >= deadline) return reply.empty() ? ProbeFailure::TimedOut : ProbeFailure::NotInfoBlock;
        if (now - last_request >= t.probe_resend_after) {
            // The result of a repeated request is not checked, because the deadline ends the
            // exchange either way.
            write_text(port, "\r\ninfo\r\n", t.probe_resend_write);
            last_request = now;
        }
        // The wait is cut to the resend interval so that a silent board brings the loop back to
        // ask again. If the interval were 500 ms and 300 ms were left, the 300 ms would win.
        const auto limit = std::min(deadline, Clock::now() + t.probe_resend_after);
        switch (reader.read_line(reply, limit)) {
            case S::TimedOut: continue;
            case S::Closed: return ProbeFailure::PortClosed;
            case S::Line: break;
        }
        // `reply` gathers the lines since the drain and is not cleared between them, so the parser
        // sees the whole block along with whatever was printed before it.
        if (reply.find("END-INFO") != std::string::npos) {
            auto info = device::parse_info_block(std::string_view(lossy_utf8(reply)));
            if (!info) return ProbeFailure::NotInfoBlock;
            return std::move(*info);
        }
    }
}

// Brings what a serial task learned into the shape a direct probe returns, so probe_info() has one
// result type whichever route answered. Log encoding and transport are derived from the feature
// list.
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

std::optional<tessaline::DeviceInfo> cached_info(DeviceHandle& handle) {
    // The lambda returns a copy, so callers can go on using the info across later waits while the
    // handle's own record changes.
    return handle.info.with([](const std::optional<tessaline::DeviceInfo>& i) { return i; });
}

}  // namespace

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
    // Reached just for a value outside the enumeration; the cases above cover the named ones.
    return "";
}

std::string duration_text(milliseconds d) {
    // 2000 ms gives "2s" and 1500 ms gives "1500ms". Zero divides evenly too and gives "0s".
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

namespace device {

std::string format_mac(const std::array<std::uint8_t, 6>& mac) {
    // Once per CSI record: written by hand rather than through a formatter.
    static constexpr char kHex[] = "0123456789abcdef";
    // Seventeen characters hold six digit pairs and five separators. Byte i overwrites positions
    // 3i and 3i+1, so the colons between the pairs are simply left standing: for i = 1, the byte
    // 0xAF puts 'a' at 3 and 'f' at 4.
    std::string text(17, ':');
    for (std::size_t i = 0; i < mac.size(); ++i) {
        text[3 * i] = kHex[mac[i] >> 4];
        text[3 * i + 1] = kHex[mac[i] & 0x0F];
    }
    return text;
}

}  // namespace device

std::optional<std::string> attached_mac(const std::optional<std::string>& usb_serial,
                                        const std::optional<std::string>& info_mac) {
    // The serial given at attach wins over the MAC the firmware reports. ensure_attached() may
    // itself have filled it with a MAC from an earlier probe.
    if (usb_serial) return usb_serial;
    return info_mac;
}

std::optional<std::chrono::microseconds> bridge_pace(bool native_usb_jtag, std::uint32_t rate, std::string_view line,
                                                     milliseconds fixed) {
    // No value means no pause at all, which differs from a zero line time: that would still add
    // the fixed part.
    if (native_usb_jtag) return std::nullopt;
    const std::uint64_t n = line.size();
    // A rate of zero would divide by zero below, so it is treated as 1.
    const std::uint64_t r = rate == 0 ? 1 : rate;
    // Ten bit times per byte, in microseconds, plus the time of two more bytes. A 10-byte line at
    // 115200 gives 120,000,000 / 115200 = 1041 µs, to which the fixed part is added. The 64-bit
    // type matters: at 430 bytes the product no longer fits 32 bits.
    const std::uint64_t us = (n * 10'000'000ull + 20'000'000ull) / r;
    return std::chrono::microseconds(us) + fixed;
}

// ---- Construction ------------------------------------------------------------------------

Pool::Pool(fernwick::release::FirmwareRelease release, std::filesystem::path cache_dir,
           std::optional<std::filesystem::path> override_image, std::uint32_t baud, Timing timing,
           PoolServices services)
    : release_(std::move(release)),
      cache_dir_(std::move(cache_dir)),
      override_image_(std::move(override_image)),
      profile_(std::make_shared<quillan::Ze20CsiProfile>()),
      registry_(services.serial ? DeviceRegistry::with_profile(profile_, services.serial)
                                : DeviceRegistry::with_profile(profile_)),
      detected_(std::make_shared<runtime::Locked<std::map<std::string, DetectedPort, std::less<>>>>()),
      suspended_(std::make_shared<runtime::Locked<std::set<std::string, std::less<>>>>()),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      applied_(std::make_shared<runtime::Locked<std::map<std::string, Applied, std::less<>>>>()),
      baud_(baud),
      timing_(timing),
      services_(std::move(services)) {
    // Services left empty are filled in here, so later code calls attach, flash, the two resets
    // and the enumerator without testing them. The opener and run_step may stay empty, and their
    // users do test for that.
    if (!services_.attach) {
        if (services_.serial) {
            services_.attach = [](DeviceRegistry& registry, DeviceAttachSpec spec, std::shared_ptr<DeviceHandle>&) {
                return registry.attach(std::move(spec));  // stops a handle it displaces itself
            };
        } else {
            services_.attach = attach_without_task;
        }
    }
    // With a serial environment, the pool's own probes and trial opens go through that
    // environment's opener and not straight to a system port.
    if (!services_.opener && services_.serial) services_.opener = services_.serial->opener;
    if (!services_.flash) services_.flash = flash_with_library;
    if (!services_.watchdog_reset) services_.watchdog_reset = default_watchdog_reset;
    if (!services_.usb_jtag_boot_app)
        services_.usb_jtag_boot_app = [](std::string port) { fernwick::flash::usb_jtag_boot_app(port); };
    if (!services_.enumerator) services_.enumerator = tessaline::serial::system_port_enumerator();
}

std::shared_ptr<Pool> Pool::create(fernwick::release::FirmwareRelease release, std::filesystem::path cache_dir,
                                   std::optional<std::filesystem::path> override_image, std::uint32_t baud,
                                   Timing timing, PoolServices services) {
    // The pool's coroutines call shared_from_this(), which throws unless a shared_ptr owns the
    // object, so a pool has to be made this way and not as a local or a plain member.
    return std::make_shared<Pool>(std::move(release), std::move(cache_dir), std::move(override_image), baud, timing,
                                  std::move(services));
}

util::Result<std::unique_ptr<tessaline::serial::SerialPort>> Pool::open_port(const std::string& port,
                                                                             const asio::any_io_executor& ex) {
    // Both routes open at the pool's single baud_. The executor is needed just for a system port;
    // a supplied opener does not receive it.
    if (services_.opener) return services_.opener->open(port, baud_);
    return tessaline::serial::open_system_port(ex, port, baud_);
}

// ---- Core and lazy attach ------------------------------------------------------------------

void Pool::note_detected(std::string id, std::string port, std::optional<std::string> usb_mac, bool native_usb_jtag) {
    detected_->with([&](auto& table) {
        // Replaces the whole entry, including the info an earlier identify() stored. A board noted
        // again therefore shows as unidentified until it is probed once more.
        table.insert_or_assign(std::move(id), DetectedPort{std::move(port), std::move(usb_mac), std::nullopt,
                                                           native_usb_jtag});
    });
}

util::Result<std::shared_ptr<DeviceHandle>> Pool::ensure_attached(std::string_view id) {
    // One attach at a time, so two first uses of a board start one serial task.
    std::lock_guard attach_lock(attach_mutex_);
    // An attached board is returned at once, whatever detected_ and suspended_ say about it.
    if (auto existing = registry_->get(id)) return existing;
    std::optional<std::string> failure;
    std::optional<DeviceAttachSpec> spec;
    detected_->with([&](auto& table) {
        auto it = table.find(id);
        if (it == table.end()) {
            failure = no_such_device(id);
            return;
        }
        const DetectedPort& entry = it->second;
        // Keeps a new serial task off a port that is being flashed. This takes suspended_ while
        // detected_ is in use, so new code should not nest the two the other way round, or two
        // threads could block each other.
        if (is_suspended(entry.port)) {
            failure = port_busy(entry.port);
            return;
        }
        DeviceAttachSpec s;
        s.key = std::string(id);
        s.port = entry.port;
        if (entry.info && entry.info->mac) s.usb_serial = entry.info->mac;
        else s.usb_serial = entry.usb_mac;
        s.baud = baud_;
        s.verify_failures = 0;
        s.native_usb_jtag = entry.native_usb_jtag;
        spec = std::move(s);
    });
    // The outcome is carried out of the lambda in `failure` or `spec`, so logging and attaching
    // run after detected_ has been let go. Exactly one of the two is set, which is why `spec` can
    // be used below without a test.
    if (failure) return util::Error(*failure);
    bravolt::log_info(kTarget, "attaching serial task on demand", bravolt::field("id", id),
                      bravolt::field("port", spec->port));
    std::shared_ptr<DeviceHandle> displaced;
    auto handle = services_.attach(*registry_, std::move(*spec), displaced);
    // An attach function may report a handle it pushed out under the same key, and that one's task
    // must end. The comparison keeps the new task from being cancelled should both be the same
    // handle.
    if (displaced && displaced != handle) displaced->cancel.cancel();
    return handle;
}

std::optional<std::string> Pool::port_of(std::string_view id) const {
    // A live handle wins because current_port() follows a board that has moved, while the detected
    // entry holds the port it was last noted on.
    if (auto h = registry_->get(id)) return h->current_port();
    return detected_->with([&](const auto& table) -> std::optional<std::string> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return it->second.port;
    });
}

std::shared_ptr<DeviceHandle> Pool::handle_by_port(std::string_view port) const {
    for (auto& h : registry_->snapshot())
        if (h->current_port() == port) return h;
    return nullptr;
}

bool Pool::is_suspended(std::string_view port) const {
    return suspended_->with([&](const auto& set) { return set.find(port) != set.end(); });
}

void Pool::detach_and_forget(std::string_view id) {
    if (auto h = registry_->remove(id)) h->cancel.cancel();
    detected_->with([&](auto& table) {
        // Looked up first and erased by iterator, since std::map::erase() takes a string_view key
        // only from C++23 on.
        if (auto it = table.find(id); it != table.end()) table.erase(it);
    });
}

void Pool::reinit() {
    std::vector<std::string> ids;
    // The keys are copied before anything is removed. A handle that goes away in between makes
    // remove() return null and is passed over.
    for (auto& h : registry_->snapshot()) ids.push_back(h->key);
    for (auto& id : ids)
        if (auto h = registry_->remove(id)) h->cancel.cancel();
    const std::uint64_t forgotten = detected_->with([](auto& table) {
        const auto n = table.size();
        table.clear();
        return static_cast<std::uint64_t>(n);
    });
    // fetch_add() returns the old value, so the first call turns 0 into 1. The counter moves after
    // both tables were emptied, so code that sees the new number finds the old boards already
    // dropped. applied_ and suspended_ are left alone: remembered configurations survive and a
    // flash under way keeps its port.
    const std::uint64_t generation = generation_->fetch_add(1) + 1;
    bravolt::log_info(kTarget, "pool re-initialised — supervisor will re-enumerate",
                      bravolt::field("detached", static_cast<std::uint64_t>(ids.size())),
                      bravolt::field("forgotten", forgotten), bravolt::field("generation", generation));
}

std::uint64_t Pool::generation() const { return generation_->load(); }

std::optional<DetectedPort> Pool::detected(std::string_view id) const {
    return detected_->with([&](const auto& table) -> std::optional<DetectedPort> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<Pool::Applied> Pool::applied(std::string_view id) const {
    return applied_->with([&](const auto& table) -> std::optional<Applied> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        // The view is cloned, so the caller can move from its copy, as rearm_after_reconnect()
        // does, without emptying the remembered one.
        return Applied{it->second.first, it->second.second.clone()};
    });
}

// ---- Device views --------------------------------------------------------------------------

std::optional<pomerel::PoolDevice> Pool::detected_view_of(std::string_view id) const {
    return detected_->with([&](const auto& table) -> std::optional<pomerel::PoolDevice> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        const DetectedPort& e = it->second;
        pomerel::PoolDevice d;
        d.id = std::string(id);
        d.port = e.port;
        if (e.info && e.info->mac) d.mac = e.info->mac;
        else d.mac = e.usb_mac;
        // For a board without a serial task, a stored info block is what makes it count as
        // verified. Without one, the fields set here keep their defaults.
        if (e.info) {
            d.chip = e.info->chip;
            d.firmware = e.info->firmware;
            d.verified = true;
            d.cli_protocol = e.info->protocol;
            d.log_encoding = std::string(log_encoding_name(e.info->log_encoding));
            if (e.info->transport) d.log_transport = std::string(log_transport_name(*e.info->transport));
            d.baud = e.info->baud;
        }
        d.firmware_rx = last_firmware_rx(id);
        return d;
    });
}

pomerel::PoolDevice Pool::device_view(const DeviceHandle& handle) {
    const bool verified = handle.verified.load();
    // The handle comes in as const but with() is called on a non-const one, hence the cast; the
    // lambda does no more than copy.
    auto info = const_cast<DeviceHandle&>(handle).info.with(
        [](const std::optional<tessaline::DeviceInfo>& i) { return i; });
    pomerel::PoolDevice d;
    d.id = handle.key;
    d.port = handle.port;
    d.mac = attached_mac(handle.usb_serial, info ? info->mac : std::nullopt);
    d.verified = verified;
    // Shown until an info block says otherwise.
    d.log_encoding = "text";
    if (info) {
        d.chip = info->chip;
        d.firmware = info->firmware_version;
        d.cli_protocol = info->protocol;
        d.log_encoding = std::string(log_encoding_name(log_encoding_from_features(info->features)));
        if (auto t = log_transport_from_features(info->features)) d.log_transport = std::string(log_transport_name(*t));
    }
    d.firmware_rx = last_firmware_rx(handle.key);
    return d;
}

std::vector<pomerel::PoolDevice> Pool::snapshot_devices() const {
    std::vector<pomerel::PoolDevice> list;
    std::set<std::string, std::less<>> attached;
    for (auto& h : registry_->snapshot()) {
        attached.insert(h->key);
        list.push_back(device_view(*h));
    }
    auto ids = detected_->with([&](const auto& table) {
        std::vector<std::string> out;
        for (const auto& [id, entry] : table)
            if (!attached.contains(id)) out.push_back(id);
        return out;
    });
    // detected_view_of() takes detected_ itself, so it is called here and not inside the lambda
    // above. A board forgotten between the two steps gives no view and is left out.
    for (auto& id : ids)
        if (auto v = detected_view_of(id)) list.push_back(std::move(*v));
    return list;
}

// ---- Information probe and identification ---------------------------------------------------

asio::awaitable<ProbeResult<ProbedInfo>> Pool::direct_info(std::string port) {
    // Keeps the pool alive while this coroutine is suspended, as in the other coroutines here. An
    // awaitable does not start until it is awaited, so up to that point the caller has to hold the
    // pool.
    auto self = shared_from_this();
    if (is_suspended(port)) co_return ProbeFailure::PortSuspended;
    auto ex = co_await asio::this_coro::executor;
    auto opened = open_port(port, ex);
    if (!opened.ok()) co_return ProbeFailure::OpenFailed;
    // Shared ownership lets the closure below own the port by itself, independent of this
    // coroutine's frame.
    std::shared_ptr<tessaline::serial::SerialPort> serial(std::move(opened).value());
    (void)serial->set_rts(false);
    (void)serial->set_dtr(false);
    const Timing t = timing_;
    auto exchange = [serial, t]() {
        auto r = read_info_blocking(*serial, t);
        serial->close();
        return r;
    };
    // read_info_blocking() waits in plain reads for up to the whole reply limit. Run on the
    // executor it would stall the other coroutines, so it goes to a blocking worker, with its own
    // copy of the timings.
    auto outcome = co_await runtime::run_blocking(exchange);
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
        // The result is ignored: the command is written to the same port next, and that write
        // reports a timeout.
        write_text(*serial, "q\r\n", t.probe_write_limit);
        drain(*serial, t.cli_drain);
        if (!write_text(*serial, "\r\n" + command + "\r\n", t.probe_write_limit)) {
            serial->close();
            return util::Error(fmt::format("write to {} timed out", port));
        }
        const auto deadline = Clock::now() + milliseconds(wait_ms);
        std::string collected;
        std::uint8_t buf[2048];
        // A free-form command has no end marker, so output is collected until wait_ms has passed;
        // zero gives an empty string. Bytes are appended before the status is looked at, so those
        // arriving with the last read are kept. A status other than Ok, a timeout included, ends
        // the collection.
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) break;
            auto r = serial->read_some(buf, read_limit(deadline, now));
            collected.append(reinterpret_cast<const char*>(buf), r.count);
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
    // A verified board is answered from the cached info without sending anything to it.
    if (handle->verified.load()) {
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
        if (status == runtime::SendStatus::Closed) co_return ProbeFailure::TaskShutDown;
        // Tested after a failed attempt, so even a zero limit tries once. The reply then gets a
        // full limit of its own: with info_reply at 3 s, a caller may wait about 6 s in total.
        if (Clock::now() >= room_deadline) co_return ProbeFailure::TimedOut;
        // try_send consumed the request: make a fresh one on a fresh reply slot.
        auto [tx2, rx2] = runtime::Oneshot<InfoReply>::create();
        request = InfoRequest{std::move(tx2)};
        reply_rx = std::move(rx2);
        co_await runtime::sleep_for(milliseconds(20));
    }
    auto reply = co_await reply_rx.recv_until(Clock::now() + timing_.info_reply);
    if (reply.status() == runtime::RecvStatus::TimedOut) co_return ProbeFailure::TimedOut;
    // A reply slot that ends without a value is taken to mean that the task is gone, which is the
    // result that makes probe_info() open the port itself.
    if (reply.status() != runtime::RecvStatus::Value) co_return ProbeFailure::TaskShutDown;
    InfoReply& value = *reply;
    if (auto* info = std::get_if<tessaline::DeviceInfo>(&value)) co_return probed_from(*info);
    co_return ProbeFailure::NotInfoBlock;
}

asio::awaitable<ProbeResult<ProbedInfo>> Pool::probe_info(std::string id, std::string port) {
    auto self = shared_from_this();
    auto handle = registry_->get(id);
    if (!handle) co_return co_await direct_info(port);
    auto r = co_await info_via_handle(handle);
    // Just this failure leads to a direct probe. After a timeout the task may still own the port,
    // and a second opener would compete with it. The handle's current port is used because the
    // board may have left the one passed in.
    if (auto* f = std::get_if<ProbeFailure>(&r); f && *f == ProbeFailure::TaskShutDown) {
        co_return co_await direct_info(handle->current_port());
    }
    co_return r;
}

asio::awaitable<util::Result<DeviceIdentity>> Pool::identify(std::string id) {
    auto self = shared_from_this();
    auto port = port_of(id);
    if (!port) co_return util::Error(no_such_device(id));
    auto port_info = tessaline::supervisor::probe_port(*services_.enumerator, *port);
    const auto usb_mac = config::usb_serial_mac(port_info ? port_info->usb_serial : std::nullopt);
    const bool native = port_info ? port_info->native_usb_jtag : false;
    const bool attached = registry_->get(id) != nullptr;
    bravolt::log_info(kTarget, "identify: probing firmware via info", bravolt::field("id", id),
                      bravolt::field("port", *port));
    // Done just for a native USB board without a serial task, since a running task owns the port.
    // How the call went does not matter, as the probe below decides whether the board answers.
    if (!attached && native) {
        auto boot = [fn = services_.usb_jtag_boot_app, p = *port]() { fn(p); };
        auto booted = co_await runtime::run_blocking(boot);
        (void)booted;
        co_await runtime::sleep_for(timing_.boot_settle);
    }
    auto attempt = co_await probe_info(id, *port);
    // One more try after a pause, whatever the first failure was, for a board that was not ready
    // to answer.
    if (std::holds_alternative<ProbeFailure>(attempt)) {
        co_await runtime::sleep_for(timing_.identify_retry);
        attempt = co_await probe_info(id, *port);
    }
    if (auto* failure = std::get_if<ProbeFailure>(&attempt)) {
        bravolt::log_warn(kTarget, "identify: no morrowfin info", bravolt::field("id", id),
                          bravolt::field("reason", probe_failure_text(*failure)));
        // A board that does not answer is still a successful result: the caller gets what USB told
        // about it, with a firmware text that says why the rest is missing. An id without a port
        // is what gives an error.
        DeviceIdentity identity;
        identity.firmware =
            *failure == ProbeFailure::NotInfoBlock ? "unknown (flash required)" : "unknown (no response)";
        identity.mac = usb_mac;
        identity.native_usb_jtag = native;
        co_return identity;
    }
    ProbedInfo info = std::get<ProbedInfo>(std::move(attempt));
    detected_->with([&](auto& table) {
        // Kept for later calls: detected_view_of(), chip_of(), log_mode_for() and defmt_elf_for()
        // read it from here. An entry removed while the probe ran is not brought back.
        if (auto it = table.find(id); it != table.end()) it->second.info = info;
    });
    DeviceIdentity identity;
    identity.firmware = info.firmware;
    identity.mac = info.mac ? info.mac : usb_mac;
    identity.chip = info.chip;
    identity.baud = info.baud;
    identity.native_usb_jtag = native;
    co_return identity;
}

// ---- Gates and sending -----------------------------------------------------------------------

asio::awaitable<util::Result<void>> Pool::await_verified(std::shared_ptr<DeviceHandle> handle) {
    auto self = shared_from_this();
    const auto deadline = Clock::now() + timing_.verify_wait;
    for (;;) {
        if (handle->verified.load()) {
            auto info = cached_info(*handle);
            // Verified but without an info block passes, because there is no protocol number to
            // compare.
            if (!info) co_return util::Result<void>{};
            // Both bounds are inclusive. A board that reports no protocol number fails this test
            // and is described as such in the error.
            if (info->protocol && *info->protocol >= kCliProtocolMin && *info->protocol <= kCliProtocolMax)
                co_return util::Result<void>{};
            const std::string have = info->protocol ? std::to_string(*info->protocol) : "<none: pre-2 build>";
            co_return util::Error(fmt::format(
                "firmware speaks CLI protocol {}; this host requires {}..={} — reflash the board with current firmware",
                have, kCliProtocolMin, kCliProtocolMax));
        }
        // Looked at after the verified flag, so a board verified during the last pause still
        // passes.
        if (Clock::now() >= deadline)
            co_return util::Error("firmware not verified as morrowfin; identify or flash the device first");
        co_await runtime::sleep_for(timing_.verify_poll);
    }
}

asio::awaitable<util::Result<void>> Pool::await_cli_idle(std::shared_ptr<DeviceHandle> handle, std::string id) {
    auto self = shared_from_this();
    const auto deadline = Clock::now() + timing_.idle_limit;
    std::uint32_t nudges = 0;
    // Subscribed before the first "q" goes out, so no frame can slip by between the request and
    // the wait.
    auto frames = handle->frame_tx.subscribe();
    for (;;) {
        (void)co_await handle->command_tx.send(std::string("q"));
        ++nudges;
        const auto now = Clock::now();
        // The limit is checked once per round, after the "q" was sent, so the round that gives up
        // has asked one last time.
        if (now >= deadline) {
            co_return util::Error(fmt::format("{}: still streaming CSI after {} — run did not stop", id,
                                              duration_text(timing_.idle_limit)));
        }
        const auto window_end = std::min(deadline, now + timing_.idle_window);
        auto got = co_await frames.recv_until(window_end);
        const auto status = got.status();
        // A frame, or a report that frames were missed, shows that the board is still streaming,
        // so another "q" follows. While frames flow the wait returns early, and the nudges then
        // keep pace with the frames and not with idle_window. A window without a frame, or a
        // closed channel, counts as idle.
        if (status == runtime::BroadcastStatus::Value || status == runtime::BroadcastStatus::Lagged) continue;
        break;
    }
    (void)co_await handle->command_tx.send(std::string("set-log-mode --mode=text"));
    // Gives the board time to act on the switch to text mode before the caller sends its next
    // line.
    co_await runtime::sleep_for(timing_.idle_settle);
    if (nudges > 1)
        bravolt::log_debug(kTarget, "board stopped collecting", bravolt::field("device", id),
                           bravolt::field("nudges", nudges));
    co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> Pool::send_paced(std::shared_ptr<DeviceHandle> handle, std::string line) {
    auto self = shared_from_this();
    // Computed before the send because the line is moved into the queue there and its length would
    // be lost. The pause comes after the send, so the next line is not queued until this one has
    // had time to cross the bridge.
    const auto pause = bridge_pace(handle->native_usb_jtag, handle->baud, line, timing_.pace_fixed);
    const bool sent = co_await handle->command_tx.send(std::move(line));
    if (!sent) co_return util::Error(std::string(kShuttingDown));
    if (pause) co_await runtime::sleep_for(*pause);
    co_return util::Result<void>{};
}

// Unlike apply_config() and start_run(), this neither waits for verification nor paces, so it also
// reaches a board with unknown firmware. Success means that the line was queued, not that the
// board obeyed it.
asio::awaitable<util::Result<void>> Pool::send_command(std::string id, std::string line) {
    auto self = shared_from_this();
    auto attached = ensure_attached(id);
    if (!attached.ok()) co_return std::move(attached).error();
    auto handle = std::move(attached).value();
    const bool sent = co_await handle->command_tx.send(std::move(line));
    if (!sent) co_return util::Error(std::string(kShuttingDown));
    co_return util::Result<void>{};
}

// ---- Configuration and runs --------------------------------------------------------------------

asio::awaitable<util::Result<void>> Pool::apply_config(std::string id, std::optional<std::string> chip,
                                                       boardconfig::DeviceConfigView view) {
    auto self = shared_from_this();
    auto attached = ensure_attached(id);
    if (!attached.ok()) co_return std::move(attached).error();
    auto handle = std::move(attached).value();
    auto verified = co_await await_verified(handle);
    if (!verified.ok()) co_return verified;
    // Ends a stream first: await_cli_idle() sends "q" until the frames cease, so configuring a
    // board that is collecting stops its output.
    auto idle = co_await await_cli_idle(handle, id);
    if (!idle.ok()) co_return idle;
    // A caller that knew no chip (the board was never identified) gets the chip the serial
    // task has just verified, so the lines are composed for the board at hand.
    if (!chip) {
        if (auto info = cached_info(*handle); info && info->chip) chip = info->chip;
    }
    // The whole list is composed before the first line goes out, so a view that cannot be
    // expressed for this chip fails before a setting has been changed.
    auto lines = cantrel::commands_for(view, chip ? std::optional<std::string_view>(*chip) : std::nullopt);
    if (!lines.ok()) co_return util::Error(lines.error().message());
    for (auto& line : lines.value()) {
        auto sent = co_await send_paced(handle, line);
        if (!sent.ok()) co_return sent;
    }
    // Remembered once the last line was queued, together with the chip the lines were composed
    // for. If sending breaks off halfway, the previous entry stays, so a re-arm replays a
    // configuration that went out whole.
    applied_->with([&](auto& table) { table.insert_or_assign(id, Applied{chip, view.clone()}); });
    co_return util::Result<void>{};
}

std::optional<std::string> Pool::chip_of(std::string_view id) const {
    if (auto h = registry_->get(id)) {
        // A handle that knows no chip falls through to what the last probe stored.
        if (auto info = cached_info(*h); info && info->chip) return info->chip;
    }
    return detected_->with([&](const auto& table) -> std::optional<std::string> {
        auto it = table.find(id);
        if (it == table.end() || !it->second.info) return std::nullopt;
        return it->second.info->chip;
    });
}

std::string Pool::log_mode_for(std::string_view id) const {
    return detected_->with([&](const auto& table) {
        auto it = table.find(id);
        // Without an entry or a stored probe the board counts as not deferred and gets
        // "serialized".
        const bool deferred =
            it != table.end() && it->second.info && it->second.info->log_encoding == LogEncoding::Deferred;
        return std::string(deferred ? "array-list" : "serialized");
    });
}

asio::awaitable<util::Result<void>> Pool::start_run(std::string id, std::optional<RunOwner> owner) {
    auto self = shared_from_this();
    auto attached = ensure_attached(id);
    if (!attached.ok()) co_return std::move(attached).error();
    auto handle = std::move(attached).value();
    // Verification can take the whole verify_wait, so it is done before the turn is taken; a stop
    // for the same board need not queue behind it.
    auto verified = co_await await_verified(handle);
    if (!verified.ok()) co_return verified;
    if (services_.run_step) co_await services_.run_step("start", id);
    // A stop or re-arm under way on this board finishes first.
    auto turn = co_await runs_.take(id);
    // `turn` lives in this frame and is passed by reference, so the board stays reserved until the
    // start has finished.
    co_return co_await start_in_turn(handle, id, std::move(owner), turn);
}

// The caller must already hold the board's turn. start_run() and rearm_after_reconnect() take it
// and pass it in; taking it again here would wait for a turn that this same call chain holds.
asio::awaitable<util::Result<void>> Pool::start_in_turn(std::shared_ptr<DeviceHandle> handle, std::string id,
                                                        std::optional<RunOwner> owner, RunTurns::Turn& turn) {
    // The owner's hold is checked after every wait: a connection that ended meanwhile has
    // released the board, and its run must not start.
    auto still_held = [&owner]() -> util::Result<void> {
        if (!owner || !owner->holds) return {};
        return owner->holds();
    };
    if (auto held = still_held(); !held.ok()) co_return held;
    // The flag is claimed before the record is written, so a refused second start leaves the
    // record of the running one as it was.
    if (!handle->try_start_collecting()) co_return util::Error("collection already running on " + id);
    // Ties the run to this handle and to the present connection count. stop_run() uses the handle
    // to recognise a run of an earlier attach, and rearm_after_reconnect() compares the count.
    turn.set_record(RunRecord{handle, handle->connections.load(), owner});
    const std::string mode = log_mode_for(id);
    bravolt::log_info(kTarget, "starting run in the mode this firmware's encoding requires",
                      bravolt::field("device", id), bravolt::field("mode", mode));
    auto first = co_await send_paced(handle, "set-log-mode --mode=" + mode);
    if (!first.ok()) co_return first;
    // send_paced() may have waited, so the hold is checked again. The board has only been told its
    // log mode and "start" has not gone out, so clearing the flag and the record undoes the run
    // without a "q".
    if (auto held = still_held(); !held.ok()) {
        handle->collecting.exchange(false);
        turn.set_record(std::nullopt);
        co_return held;
    }
    auto second = co_await send_paced(handle, "start");
    co_return second;
}

asio::awaitable<void> Pool::stop_run(std::string id, std::optional<ClientId> only_for) {
    auto self = shared_from_this();
    if (!registry_->get(id)) co_return;
    if (services_.run_step) co_await services_.run_step("stop", id);
    // A start under way on this board finishes first, so its run is known before it is judged.
    auto turn = co_await runs_.take(id);
    // Fetched again because the board may have been detached or attached anew while this waited
    // for the turn.
    auto handle = registry_->get(id);
    if (!handle) co_return;
    auto record = turn.record();
    if (record && record->handle.lock() != handle) record.reset();  // a run of an earlier attach
    // With only_for set, just a run recorded for that client is stopped; one with another owner,
    // or with none, is left running. Without it the stop goes ahead even when there is no record.
    if (only_for && !(record && record->owner && record->owner->client == *only_for)) co_return;
    (void)co_await handle->command_tx.send(std::string("q"));
    auto idle = co_await await_cli_idle(handle, id);
    // Flag and record are cleared after the wait, and also when it failed, so a board that would
    // not fall silent can still be started again later.
    handle->collecting.exchange(false);
    turn.set_record(std::nullopt);
    if (!idle.ok())
        bravolt::log_warn(kTarget, "board did not confirm it stopped collecting", bravolt::field("device", id),
                          bravolt::field("e", idle.error().message()));
}

// ---- Exclusive port access -----------------------------------------------------------------------

void Pool::resume_port(std::string_view port) {
    suspended_->with([&](auto& set) {
        // Giving back a port that is not marked does nothing.
        if (auto it = set.find(port); it != set.end()) set.erase(it);
    });
}

asio::awaitable<util::Result<std::unique_ptr<Pool::PortHold>>> Pool::suspend_and_detach(
    std::string port, std::optional<std::string> id) {
    auto self = shared_from_this();
    // One flash or recovery per port: a second one would share the bootloader with the first.
    const bool taken = suspended_->with([&](auto& set) { return set.insert(port).second; });
    if (!taken) co_return util::Error(port_busy(port));
    // Armed at once, so a take-over abandoned during the wait gives the port back too.
    auto hold = std::make_unique<PortHold>(self, port);
    // The board's own serial task goes wherever it has followed the board, and so does any
    // other task on the port.
    if (id) {
        if (auto removed = registry_->remove(*id)) removed->cancel.cancel();
    }
    if (auto h = handle_by_port(port)) {
        if (auto removed = registry_->remove(h->key)) removed->cancel.cancel();
    }
    auto ex = co_await asio::this_coro::executor;
    // Cancelling a task is a request, and its port may close somewhat later. A trial open shows
    // when the port is free, and it is closed at once for the flasher to open. Twenty attempts 500
    // ms apart, for example, would make 10 s.
    for (int attempt = 0; attempt < timing_.open_attempts; ++attempt) {
        auto opened = open_port(port, ex);
        if (opened.ok()) {
            opened.value()->close();
            co_return std::move(hold);
        }
        co_await runtime::sleep_for(timing_.open_retry);
    }
    bravolt::log_warn(kTarget, "port still busy after 10s; proceeding anyway", bravolt::field("port", port));
    // The hold is handed over even when the port never opened, so the error a caller sees here is
    // the one for a port that was already taken.
    co_return std::move(hold);
}

asio::awaitable<util::Result<FlashOutcome>> Pool::flash(std::string id, std::optional<std::uint32_t> flash_baud,
                                                        std::shared_ptr<ProgressSink> sink, bool erase, bool defmt) {
    auto self = shared_from_this();
    // By device id, on the port the board is on now: a board that re-enumerated under a new
    // name is flashed there, and its serial task is stopped wherever it followed the board.
    auto port = port_of(id);
    if (!port) co_return util::Error(no_such_device(id));
    auto held = co_await suspend_and_detach(*port, id);
    if (!held.ok()) co_return std::move(held).error();
    auto hold = std::move(held).value();
    FlashJob job;
    job.port = *port;
    job.release = release_;
    job.cache_dir = cache_dir_;
    // A defmt flash does not use the pool-wide override image and relies on the release settings.
    job.override_image = defmt ? std::nullopt : override_image_;
    job.flash_baud = flash_baud;
    job.erase = erase;
    job.defmt = defmt;
    // Named first: g++ 12: see runtime/README.md (B).
    std::function<void(float)> progress = [sink](float f) { sink->set(f); };
    auto outcome = co_await services_.flash(std::move(job), std::move(progress));
    if (!outcome.ok()) {
        hold.reset();
        co_return util::Error(outcome.error().message());
    }
    // An image that declares no rate gives no warning. A differing rate is logged and not returned
    // as an error, since the image is already on the board.
    const auto declared = outcome.value().console_baud;
    if (declared && *declared != baud_) {
        bravolt::log_warn(kTarget,
                          "the firmware just flashed declares a console rate this pool does not open ports at; the "
                          "board will read as producing garbage until --baud matches",
                          bravolt::field("device", id), bravolt::field("image_console_baud", *declared),
                          bravolt::field("pool_baud", baud_));
    }
    // The port stays held while the board settles, so no serial task is attached to it in the
    // meantime.
    co_await runtime::sleep_for(timing_.settle_after_flash);
    hold.reset();
    co_return outcome;
}

asio::awaitable<util::Result<void>> Pool::recover_wedged(std::string id) {
    auto self = shared_from_this();
    // By device id, on the port the board is on now, as for a flash.
    auto port = port_of(id);
    if (!port) co_return util::Error(no_such_device(id));
    auto held = co_await suspend_and_detach(*port, id);
    if (!held.ok()) co_return std::move(held).error();
    auto hold = std::move(held).value();
    // Here an empty optional means success and a text is the reset's own failure. run_blocking()
    // wraps that in a result of its own for a job that could not be run, hence the two checks
    // below.
    auto reset = [fn = services_.watchdog_reset, p = *port]() -> std::optional<std::string> {
        auto r = fn(p);
        if (r.ok()) return std::nullopt;
        return r.error().message();
    };
    auto outcome = co_await runtime::run_blocking(reset);
    if (!outcome.ok()) {
        hold.reset();
        co_return util::Error("recover task: " + outcome.error().message());
    }
    if (outcome.value()) {
        hold.reset();
        co_return util::Error(*outcome.value());
    }
    co_await runtime::sleep_for(timing_.settle_after_flash);
    hold.reset();
    co_return util::Result<void>{};
}

// ---- Streams -----------------------------------------------------------------------------------------

asio::awaitable<util::Result<std::pair<runtime::Broadcast<Frame>::Receiver, tessaline::csi::ChipVariant>>>
Pool::subscribe_csi(std::string id) {
    auto self = shared_from_this();
    auto attached = ensure_attached(id);
    if (!attached.ok()) co_return std::move(attached).error();
    auto handle = std::move(attached).value();
    auto verified = co_await await_verified(handle);
    if (!verified.ok()) co_return std::move(verified).error();
    auto info = cached_info(*handle);
    std::optional<std::string> chip = info ? info->chip : std::nullopt;
    auto variant = chip ? tessaline::csi::ChipVariant::from_chip_str(*chip) : std::nullopt;
    // The receiver needs the variant to decode frames, so a missing or unrecognised chip is
    // refused before a subscription is made.
    if (!variant) co_return util::Error("unknown/unsupported chip " + optional_debug(chip) + " for CSI decode");
    co_return std::pair{handle->frame_tx.subscribe(), *variant};
}

util::Result<runtime::Broadcast<Frame>::Receiver> Pool::subscribe_csi_raw(std::string_view id) {
    auto attached = ensure_attached(id);
    if (!attached.ok()) return std::move(attached).error();
    // Frames are passed on undecoded, so neither verification nor a known chip is required.
    return attached.value()->frame_tx.subscribe();
}

std::optional<std::filesystem::path> Pool::defmt_elf_for(std::string_view id) const {
    // The table is of use just for a board whose last probe reported deferred logs. An unknown id,
    // no probe, another encoding, no chip or no local firmware directory each give nothing.
    auto chip = detected_->with([&](const auto& table) -> std::optional<std::string> {
        auto it = table.find(id);
        if (it == table.end() || !it->second.info) return std::nullopt;
        if (it->second.info->log_encoding != LogEncoding::Deferred) return std::nullopt;
        return it->second.info->chip;
    });
    if (!chip || !release_.local_dir) return std::nullopt;
    // The chip name comes from the board: only a plain name may become part of a path.
    return defmt_ingest::log_table_image(*release_.local_dir, *chip);
}

// ---- Re-arm --------------------------------------------------------------------------------------------

asio::awaitable<util::Result<Pool::Rearm>> Pool::rearm_after_reconnect(std::string id) {
    auto self = shared_from_this();
    auto handle = registry_->get(id);
    if (!handle) co_return Rearm::Nothing;
    // A first look that spares an idle board the wait for its turn. It is repeated once the turn
    // is held, because a stop may have finished in between.
    if (!handle->collecting.load()) co_return Rearm::Nothing;
    auto turn = co_await runs_.take(id);
    // Only a run that began on an earlier connection to the board: a run started on the
    // current one, since the board came back, is a client's own fresh start.
    auto record = turn.record();
    // A run recorded at connection 2 is passed over while the count is still 2 and qualifies once
    // the count reaches 3.
    if (!record || record->handle.lock() != handle || record->connection >= handle->connections.load())
        co_return Rearm::Nothing;
    if (!handle->collecting.load()) co_return Rearm::Nothing;
    // A run without an owner, or whose owner has no `holds` check, is re-armed regardless; one
    // whose owner has let go of the board is not.
    if (record->owner && record->owner->holds && !record->owner->holds().ok()) co_return Rearm::Nothing;
    // start_in_turn() claims this flag again and would answer "already running" if it were still
    // set.
    handle->collecting.exchange(false);
    auto remembered = applied(id);
    if (remembered) {
        // apply_config() does not take a turn, so it can be awaited while this coroutine holds
        // one. Should it fail, the flag is already clear, and a later call finds nothing to
        // re-arm.
        auto applied_again = co_await apply_config(id, remembered->first, std::move(remembered->second));
        if (!applied_again.ok()) co_return std::move(applied_again).error();
    } else {
        bravolt::log_warn(kTarget, "re-arming a board with no remembered config; it is running firmware defaults",
                          bravolt::field("device", id));
    }
    // Writes a fresh record with the present connection count, so a second call on the same
    // connection does not start the run again.
    auto started = co_await start_in_turn(handle, id, std::move(record->owner), turn);
    if (!started.ok()) co_return std::move(started).error();
    co_return Rearm::Rearmed;
}

}  // namespace ostrel
