#include "capture/serial_task.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "capture/port_detect.hpp"
#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/log.hpp"
#include "util/random.hpp"

namespace tessaline::serial {

namespace net = boost::asio;
using bravolt::field;
using runtime::Clock;

namespace {

constexpr std::string_view kWriteTimedOutText = "serial write timed out \u2014 USB endpoint may be wedged";

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The optional protocol number as the warning shows it: "Some(3)" or "None".
std::string protocol_form(const std::optional<std::uint32_t>& protocol) {
    return protocol ? fmt::format("Some({})", *protocol) : std::string("None");
}

std::string firmware_form(const DeviceInfo& info) { return "morrowfin/" + info.firmware_version; }

std::string chip_form(const DeviceInfo& info) { return info.chip ? *info.chip : std::string("unknown chip"); }

void warn_protocol(const DeviceInfo& info) {
    if (info.protocol_supported()) return;
    bravolt::log_warn(kLogTarget,
                      "Firmware speaks an unexpected CLI protocol; composed commands may misparse, reflash advised",
                      field("protocol", protocol_form(info.protocol)),
                      field("target", DeviceInfo::kSupportedProtocol));
}

// Stores the result of a good exchange. The information is in place before `verified` is set,
// so whoever sees the flag finds it.
void apply_good_exchange(state::DeviceHandle& handle, const DeviceInfo& info) {
    handle.info.with([&](auto& slot) { slot = info; });
    handle.fault.with([](auto& slot) { slot.reset(); });
    handle.verify_failures.store(0);
    handle.verified.exchange(true);
}

void clear_verification(state::DeviceHandle& handle) {
    handle.verified.exchange(false);
    handle.info.with([](auto& slot) { slot.reset(); });
}

// Records a boot fault; logs it when the text differs from the recorded one (or always).
void record_fault(state::DeviceHandle& handle, std::string_view port, const std::string& text, bool always_log) {
    const bool changed = handle.fault.with([&](auto& slot) {
        if (slot && *slot == text) return false;
        slot = text;
        return true;
    });
    if (changed || always_log)
        bravolt::log_error(kLogTarget, "Chip fault detected", field("port", port), field("fault", text));
}

std::string trim_trailing_space(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n' ||
                             text.back() == '\v' || text.back() == '\f'))
        text.pop_back();
    return text;
}

}  // namespace

// ---- PortReader -------------------------------------------------------------------------------

struct PortReader::State {
    std::array<std::uint8_t, kCapacity> buffer{};
    std::size_t begin = 0;
    std::size_t end = 0;
    bool pending = false;
    std::optional<IoResult> ended;
    runtime::Doorbell wake;
    runtime::Doorbell done;
};

PortReader::PortReader(SerialPort& port, runtime::Doorbell wake) : port_(port), state_(std::make_shared<State>()) {
    state_->wake = std::move(wake);
}

PortReader::~PortReader() {
    // A read still pending completes later against the shared state, never against this object.
    if (state_->pending) port_.cancel();
}

std::span<const std::uint8_t> PortReader::buffered() const {
    return {state_->buffer.data() + state_->begin, state_->end - state_->begin};
}

void PortReader::consume(std::size_t n) {
    state_->begin += std::min(n, state_->end - state_->begin);
    if (state_->begin == state_->end) state_->begin = state_->end = 0;
}

const std::optional<IoResult>& PortReader::ended() const { return state_->ended; }

bool PortReader::read_pending() const { return state_->pending; }

void PortReader::start_read(const net::any_io_executor& strand) {
    State& s = *state_;
    if (s.pending || s.ended) return;
    if (s.begin == s.end) s.begin = s.end = 0;
    if (s.end == kCapacity && s.begin > 0) {
        std::memmove(s.buffer.data(), s.buffer.data() + s.begin, s.end - s.begin);
        s.end -= s.begin;
        s.begin = 0;
    }
    if (s.end == kCapacity) return;  // full: the caller takes bytes first
    s.pending = true;
    // The result is always taken on the task's strand, whichever thread the port completes on.
    auto on_read = [state = state_, strand](IoResult r) {
        net::dispatch(strand, [state, r = std::move(r)]() mutable {
            state->pending = false;
            state->end += r.count;
            if (r.status == IoStatus::Eof || r.status == IoStatus::Failed) state->ended = std::move(r);
            state->wake.ring();
            state->done.ring();
        });
    };
    port_.start_async_read(std::span<std::uint8_t>(s.buffer.data() + s.end, kCapacity - s.end),
                           net::bind_executor(strand, std::move(on_read)));
}

net::awaitable<void> PortReader::settle() {
    if (!state_->pending) co_return;
    auto state = state_;
    port_.cancel();
    while (state->pending) co_await state->done.wait();
}

net::awaitable<bool> PortReader::fill(runtime::Deadline deadline) {
    auto state = state_;
    if (state->ended) co_return true;
    const std::size_t before = state->end - state->begin;
    const auto strand = co_await net::this_coro::executor;
    start_read(strand);
    while (state->pending) {
        if (!co_await state->done.wait_until(deadline)) {
            port_.cancel();
            while (state->pending) co_await state->done.wait();
            break;
        }
    }
    co_return state->end - state->begin > before || state->ended.has_value();
}

net::awaitable<IoStatus> PortReader::read_line(std::string& line, runtime::Deadline deadline) {
    bool appended = false;
    for (;;) {
        const auto bytes = buffered();
        if (!bytes.empty()) {
            const auto* lf = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), '\n', bytes.size()));
            const std::size_t take = lf ? static_cast<std::size_t>(lf - bytes.data()) + 1 : bytes.size();
            line.append(as_chars(bytes.first(take)));
            consume(take);
            if (lf) co_return IoStatus::Ok;
            appended = true;
        }
        if (state_->ended) co_return appended ? IoStatus::Ok : state_->ended->status;
        if (Clock::now() >= deadline) co_return IoStatus::TimedOut;
        if (!co_await fill(deadline)) co_return IoStatus::TimedOut;
    }
}

// ---- Writes and the information exchange -------------------------------------------------------

net::awaitable<IoResult> write_on_worker(SerialPort& port, std::string bytes, Duration limit) {
    auto job = [target = &port, data = std::move(bytes), limit] {
        return target->write_all(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), limit);
    };
    auto outcome = co_await runtime::run_blocking(job);
    if (!outcome.ok()) co_return IoResult::failed(outcome.error().message());
    co_return std::move(outcome).value();
}

net::awaitable<std::string> quiesce_stale_stream(SerialPort& port, PortReader& reader, std::string_view port_name,
                                                 const Timing& timing) {
    static constexpr std::size_t kChunk = 2048;
    static constexpr std::size_t kKeep = 8192;
    const IoResult written = co_await write_on_worker(port, "q\r\n", timing.write_limit);
    if (written.status == IoStatus::TimedOut) {
        bravolt::log_warn(kLogTarget, "Quiesce write timed out \u2014 USB endpoint may be wedged",
                          field("port", port_name));
        co_return std::string();
    }
    const auto deadline = Clock::now() + timing.quiesce_drain;
    std::string kept;
    std::uint64_t drained = 0;
    for (;;) {
        if (Clock::now() >= deadline) break;
        const auto bytes = reader.buffered();
        if (bytes.empty()) {
            if (reader.ended()) break;
            if (!co_await reader.fill(deadline)) break;
            continue;
        }
        const auto chunk = bytes.first(std::min(kChunk, bytes.size()));
        if (kept.size() < kKeep) kept.append(as_chars(chunk.first(std::min(chunk.size(), kKeep - kept.size()))));
        drained += chunk.size();
        reader.consume(chunk.size());
    }
    if (drained > 0)
        bravolt::log_info(kLogTarget, "Drained stale stream before verify", field("bytes", drained),
                          field("port", port_name));
    co_return kept;
}

net::awaitable<InfoExchangeResult> do_info_exchange(SerialPort& port, PortReader& reader, std::string_view prior,
                                                    const Timing& timing) {
    using Kind = InfoExchangeError::Kind;
    const IoResult written = co_await write_on_worker(port, "\r\ninfo\r\n", timing.write_limit);
    if (written.status == IoStatus::TimedOut)
        co_return InfoExchangeError{Kind::Link, std::string(kWriteTimedOutText)};
    if (!written.ok()) co_return InfoExchangeError{Kind::Link, "Serial write error: " + written.error};

    const auto deadline = Clock::now() + timing.info_reply;
    std::string reply;
    for (;;) {
        if (Clock::now() >= deadline) break;
        const IoStatus status = co_await reader.read_line(reply, deadline);
        if (status == IoStatus::TimedOut) break;
        if (status == IoStatus::Eof) co_return InfoExchangeError{Kind::Link, "serial closed during info exchange"};
        if (status == IoStatus::Failed)
            co_return InfoExchangeError{Kind::Link, "Serial read error: " + reader.ended()->error};
        if (reply.size() >= 8 && reply.find(kInfoEnd) != std::string::npos) {
            auto parsed = parse_info_block(std::string_view(reply));
            if (auto* info = std::get_if<DeviceInfo>(&parsed)) co_return std::move(*info);
            co_return InfoExchangeError{Kind::Unverified, std::get<std::string>(std::move(parsed))};
        }
    }
    std::string output(prior);
    output += reply;
    if (auto fault = detect_boot_fault(std::string_view(output)))
        co_return InfoExchangeError{Kind::ChipFault, std::move(*fault)};
    co_return InfoExchangeError{Kind::Unverified, "info command timed out; firmware may not be morrowfin"};
}

// ---- Recovery ----------------------------------------------------------------------------------

net::awaitable<std::optional<std::string>> usb_jtag_reset_pulse(SerialPort& port, Duration hold) {
    (void)port.set_dtr(false);
    if (auto r = port.set_rts(true); !r.ok()) co_return "RTS assert failed: " + r.error().message();
    (void)port.set_dtr(false);
    co_await runtime::sleep_for(hold);
    if (auto r = port.set_rts(false); !r.ok()) co_return "RTS deassert failed: " + r.error().message();
    co_return std::nullopt;
}

void declare_terminal_fault(state::DeviceHandle& handle, std::string_view port) {
    const bool recorded = handle.fault.with([](auto& slot) {
        if (slot) return false;
        slot = std::string(kTerminalFaultText);
        return true;
    });
    if (recorded)
        bravolt::log_error(kLogTarget, "Chip fault declared", field("port", port),
                           field("fault", kTerminalFaultText));
}

// ---- The connection ----------------------------------------------------------------------------

namespace {

class Connection {
public:
    Connection(SerialPort& port, std::shared_ptr<state::DeviceHandle> handle,
               runtime::Channel<std::string>::Receiver& command_rx,
               runtime::Channel<state::InfoRequest>::Receiver& info_rx, runtime::Doorbell wake, const Timing& timing)
        : port_(port),
          handle_(std::move(handle)),
          h_(*handle_),
          command_rx_(command_rx),
          info_rx_(info_rx),
          wake_(wake),
          timing_(timing),
          reader_(port, wake),
          metrics_(timing.metrics_period),
          reverify_(timing.reverify_period) {
        std::array<std::uint8_t, 8> seed{};
        util::os_random_bytes(seed);
        std::uint64_t s = 0;
        for (auto b : seed) s = (s << 8) | b;
        rng_.seed(s);
    }

    net::awaitable<ConnectionEnd> run() {
        strand_ = co_await net::this_coro::executor;
        const auto end = co_await serve();
        co_await reader_.settle();
        co_return end;
    }

private:
    enum Source { Metrics, Cancellation, Reverify, NextFrame, NextCommand, NextInfo, kSources };

    const std::string& port_name() const { return h_.port; }

    net::awaitable<ConnectionEnd> serve() {
        co_await runtime::sleep_for(timing_.settle);
        std::string prior;
        if (h_.native_usb_jtag) prior = co_await quiesce_stale_stream(port_, reader_, port_name(), timing_);
        auto first = co_await do_info_exchange(port_, reader_, prior, timing_);
        if (auto* info = std::get_if<DeviceInfo>(&first)) {
            bravolt::log_info(kLogTarget, "Firmware verified", field("port", port_name()),
                              field("firmware", firmware_form(*info)), field("chip", chip_form(*info)));
            warn_protocol(*info);
            apply_good_exchange(h_, *info);
        } else {
            const auto& error = std::get<InfoExchangeError>(first);
            bravolt::log_warn(kLogTarget,
                              "Firmware not verified. Command endpoints will return 412 Precondition Failed until "
                              "verification succeeds.",
                              field("port", port_name()), field("error", error.text));
            clear_verification(h_);
            if (error.kind == InfoExchangeError::Kind::ChipFault) record_fault(h_, port_name(), error.text, true);
            if (error.kind == InfoExchangeError::Kind::Link) co_return ConnectionEnd::LinkLost;
        }
        discard_next_ = true;
        serial_in_ = 0;
        broadcast_out_ = 0;
        const auto now = Clock::now();
        metrics_ = runtime::Interval(timing_.metrics_period, now);
        reverify_ = runtime::Interval(timing_.reverify_period, now);
        (void)metrics_.poll(now);
        (void)reverify_.poll(now);
        recovery_ = RecoveryState{};
        recovery_.restarts_before = h_.verify_failures.load();

        for (;;) {
            const bool reverify_takes_part = !h_.verified.load() && !h_.collecting.load();
            const auto at = Clock::now();
            std::array<bool, kSources> ready{};
            ready[Metrics] = metrics_.next_tick() <= at;
            ready[Cancellation] = h_.cancel.is_cancelled();
            ready[Reverify] = reverify_takes_part && reverify_.next_tick() <= at;
            ready[NextFrame] = poll_frame();
            ready[NextCommand] = command_rx_.size() > 0;
            ready[NextInfo] = info_rx_.size() > 0;

            std::size_t start = std::uniform_int_distribution<std::size_t>(0, kSources - 1)(rng_);
            if (start == Reverify && !reverify_takes_part) start = NextFrame;
            int chosen = -1;
            for (std::size_t k = 0; k < kSources; ++k) {
                const std::size_t source = (start + k) % kSources;
                if (source == Reverify && !reverify_takes_part) continue;
                if (ready[source]) {
                    chosen = static_cast<int>(source);
                    break;
                }
            }
            if (chosen < 0) {
                reader_.start_read(strand_);
                auto deadline = metrics_.next_tick();
                if (reverify_takes_part) deadline = std::min(deadline, reverify_.next_tick());
                co_await wake_.wait_until(deadline);
                continue;
            }
            std::optional<ConnectionEnd> end;
            switch (chosen) {
                case Metrics:
                    serve_metrics();
                    break;
                case Cancellation:
                    end = ConnectionEnd::Cancelled;
                    break;
                case Reverify:
                    end = co_await serve_reverify();
                    break;
                case NextFrame:
                    end = serve_frame();
                    break;
                case NextCommand:
                    end = co_await serve_command();
                    break;
                case NextInfo:
                    end = co_await serve_info();
                    break;
                default:
                    break;
            }
            if (end) co_return *end;
        }
    }

    void empty_frame() {
        frame_.clear();
        frame_ready_ = false;
        overflow_ = false;
    }

    // Moves what the reader holds into the frame buffer, up to and including the next 0x00.
    // True when a frame is complete or the stream has ended.
    bool poll_frame() {
        if (frame_ready_ || stream_ended_) return true;
        for (auto bytes = reader_.buffered(); !bytes.empty(); bytes = reader_.buffered()) {
            const auto* zero = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
            const std::size_t take = zero ? static_cast<std::size_t>(zero - bytes.data()) + 1 : bytes.size();
            if (overflow_) {
                // Dropping an over-long frame up to its 0x00.
                reader_.consume(take);
                if (zero) overflow_ = false;
                continue;
            }
            frame_.insert(frame_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            reader_.consume(take);
            if (frame_.size() > kMaxFrameBytes + (zero ? 1 : 0)) {
                if (!overflow_logged_) {
                    bravolt::log_warn(kLogTarget, "Frame without a 0x00 delimiter grew too long; dropping it",
                                      field("port", port_name()), field("limit_bytes", kMaxFrameBytes));
                    overflow_logged_ = true;
                }
                frame_.clear();
                overflow_ = !zero;  // the rest of it goes too, up to its 0x00
                continue;
            }
            if (zero) {
                frame_ready_ = true;
                return true;
            }
        }
        if (const auto& ended = reader_.ended()) {
            // The last bytes before the end of the stream make a frame of their own first.
            if (ended->status == IoStatus::Eof && !frame_.empty() && !overflow_) {
                frame_ready_ = true;
                return true;
            }
            stream_ended_ = true;
            return true;
        }
        return false;
    }

    std::optional<ConnectionEnd> serve_frame() {
        if (!frame_ready_) {
            const auto& ended = *reader_.ended();
            if (ended.status == IoStatus::Failed) {
                bravolt::log_error(kLogTarget, "Serial read error", field("port", port_name()),
                                   field("error", ended.error));
            } else {
                bravolt::log_warn(kLogTarget, "Serial port closed (EOF)", field("port", port_name()));
            }
            return ConnectionEnd::LinkLost;
        }
        frame_ready_ = false;
        if (discard_next_) {
            discard_next_ = false;
            frame_.clear();
            return std::nullopt;
        }
        if (!frame_.empty() && frame_.back() == 0) frame_.pop_back();
        if (!h_.collecting.load()) {
            frame_.clear();
            return std::nullopt;
        }
        if (is_text_frame(frame_)) {
            bravolt::log_info(kLogTarget, "firmware output", field("port", port_name()),
                              field("text", trim_trailing_space(std::string(as_chars(frame_)))));
            frame_.clear();
            return std::nullopt;
        }
        if (frame_.empty()) return std::nullopt;
        ++serial_in_;
        if (h_.frame_tx.send(frame_) > 0) ++broadcast_out_;
        frame_.clear();
        return std::nullopt;
    }

    void serve_metrics() {
        (void)metrics_.poll(Clock::now());
        if (h_.collecting.load()) {
            bravolt::log_debug(kMetricsTarget, "serial throughput per second", field("port", port_name()),
                               field("serial_in", serial_in_), field("broadcast_out", broadcast_out_),
                               field("ws_clients", h_.frame_tx.receiver_count()));
        }
        serial_in_ = 0;
        broadcast_out_ = 0;
    }

    net::awaitable<std::optional<ConnectionEnd>> serve_command() {
        co_await reader_.settle();
        auto line = command_rx_.try_recv();
        if (!line) co_return std::nullopt;
        bravolt::log_debug(kLogTarget, "\u2192 ESP32", field("line", redact_command_line(*line)));
        discard_next_ = true;
        std::string bytes = std::move(*line);
        bytes += "\r\n";
        const IoResult written = co_await write_on_worker(port_, std::move(bytes), timing_.write_limit);
        if (!written.ok()) {
            const std::string text =
                written.status == IoStatus::TimedOut ? std::string(kWriteTimedOutText) : written.error;
            bravolt::log_error(kLogTarget, "Serial write error", field("error", text));
            co_return ConnectionEnd::LinkLost;
        }
        co_return std::nullopt;
    }

    net::awaitable<std::optional<ConnectionEnd>> serve_info() {
        auto request = info_rx_.try_recv();
        if (!request) co_return std::nullopt;
        if (h_.collecting.load()) {
            (void)request->reply.send(std::string(kCollectingRefusal));
            co_return std::nullopt;
        }
        co_await reader_.settle();
        discard_next_ = true;
        empty_frame();
        auto result = co_await do_info_exchange(port_, reader_, {}, timing_);
        if (auto* info = std::get_if<DeviceInfo>(&result)) {
            apply_good_exchange(h_, *info);
            (void)request->reply.send(std::move(*info));
            co_return std::nullopt;
        }
        auto& error = std::get<InfoExchangeError>(result);
        clear_verification(h_);
        if (error.kind == InfoExchangeError::Kind::ChipFault) record_fault(h_, port_name(), error.text, false);
        const bool link = error.kind == InfoExchangeError::Kind::Link;
        (void)request->reply.send(std::move(error.text));
        if (link) co_return ConnectionEnd::LinkLost;
        co_return std::nullopt;
    }

    net::awaitable<std::optional<ConnectionEnd>> serve_reverify() {
        (void)reverify_.poll(Clock::now());
        co_await reader_.settle();
        discard_next_ = true;
        empty_frame();
        std::string prior;
        if (h_.native_usb_jtag) prior = co_await quiesce_stale_stream(port_, reader_, port_name(), timing_);
        auto result = co_await do_info_exchange(port_, reader_, prior, timing_);
        if (auto* info = std::get_if<DeviceInfo>(&result)) {
            bravolt::log_info(kLogTarget, "Firmware verified on retry", field("port", port_name()),
                              field("firmware", firmware_form(*info)), field("chip", chip_form(*info)));
            warn_protocol(*info);
            apply_good_exchange(h_, *info);
            recovery_.failed_attempts = 0;
            co_return std::nullopt;
        }
        const auto& error = std::get<InfoExchangeError>(result);
        switch (error.kind) {
            case InfoExchangeError::Kind::Link:
                bravolt::log_warn(kLogTarget, "Serial link error during re-verify", field("port", port_name()),
                                  field("error", error.text));
                co_return ConnectionEnd::LinkLost;
            case InfoExchangeError::Kind::Unverified:
                bravolt::log_debug(kLogTarget, "Re-verify still failing", field("port", port_name()),
                                   field("error", error.text));
                break;
            case InfoExchangeError::Kind::ChipFault:
                record_fault(h_, port_name(), error.text, false);
                break;
        }
        co_await escalate();
        co_return std::nullopt;
    }

    net::awaitable<void> escalate() {
        RecoveryState& r = recovery_;
        r.failed_attempts += 1;
        if (r.failed_attempts >= 2 && r.restarts_before > 0) {
            declare_terminal_fault(h_, port_name());
            co_return;
        }
        if (r.failed_attempts < 2) co_return;
        if (!r.restart_sent) {
            r.restart_sent = true;
            h_.verify_failures.fetch_add(1);
            bravolt::log_warn(kLogTarget, "Device unverified after repeated attempts \u2014 sending firmware `restart`",
                              field("port", port_name()), field("attempts", r.failed_attempts));
            (void)co_await write_on_worker(port_, "\r\nrestart\r\n", timing_.write_limit);
            co_return;
        }
        if (r.failed_attempts <= 3) co_return;
        if (h_.native_usb_jtag && !r.pulse_sent) {
            r.pulse_sent = true;
            bravolt::log_warn(kLogTarget, "Device still unverified \u2014 pulsing USB-JTAG DTR/RTS reset (best-effort)",
                              field("port", port_name()));
            const auto failure = co_await usb_jtag_reset_pulse(port_, timing_.rts_pulse);
            if (failure) {
                bravolt::log_warn(kLogTarget, "USB-JTAG reset pulse failed", field("port", port_name()),
                                  field("error", *failure));
            } else {
                bravolt::log_info(kLogTarget,
                                  "USB-JTAG reset pulse sent; if the chip honors it, the port re-enumerates and "
                                  "re-verifies",
                                  field("port", port_name()));
            }
            co_return;
        }
        if (r.failed_attempts <= 5) co_return;
        declare_terminal_fault(h_, port_name());
    }

    SerialPort& port_;
    std::shared_ptr<state::DeviceHandle> handle_;
    state::DeviceHandle& h_;
    runtime::Channel<std::string>::Receiver& command_rx_;
    runtime::Channel<state::InfoRequest>::Receiver& info_rx_;
    runtime::Doorbell wake_;
    const Timing& timing_;
    net::any_io_executor strand_;
    PortReader reader_;
    std::vector<std::uint8_t> frame_;
    bool frame_ready_ = false;
    bool stream_ended_ = false;
    bool overflow_ = false;
    bool overflow_logged_ = false;
    bool discard_next_ = true;
    std::uint64_t serial_in_ = 0;
    std::uint64_t broadcast_out_ = 0;
    runtime::Interval metrics_;
    runtime::Interval reverify_;
    RecoveryState recovery_;
    std::minstd_rand rng_;
};

}  // namespace

net::awaitable<ConnectionEnd> run_serial_connection(std::unique_ptr<SerialPort> port,
                                                    std::shared_ptr<state::DeviceHandle> handle,
                                                    runtime::Channel<std::string>::Receiver& command_rx,
                                                    runtime::Channel<state::InfoRequest>::Receiver& info_rx,
                                                    runtime::Doorbell wake, const Timing& timing) {
    ConnectionEnd end;
    {
        Connection connection(*port, std::move(handle), command_rx, info_rx, std::move(wake), timing);
        end = co_await connection.run();
    }
    port->close();
    co_return end;
}

// ---- The serial task ---------------------------------------------------------------------------

std::optional<std::string> resolve_port_by_serial(std::string_view serial, const PortEnumerator& enumerator) {
    const std::string target = normalize_serial(serial);
    if (target.empty()) return std::nullopt;
    auto ports = enumerator.list_ports();
    if (!ports.ok()) return std::nullopt;
    for (const auto& entry : ports.value()) {
        if (entry.kind == PortKind::Usb && entry.serial && normalize_serial(*entry.serial) == target) return entry.name;
    }
    return std::nullopt;
}

net::awaitable<void> run_serial_task(std::shared_ptr<state::DeviceHandle> handle,
                                     runtime::Channel<std::string>::Receiver command_rx,
                                     runtime::Channel<state::InfoRequest>::Receiver info_rx,
                                     std::shared_ptr<const SerialEnvironment> environment) {
    state::DeviceHandle& h = *handle;
    const Timing& timing = environment->timing;
    std::string current = h.port;
    const std::uint32_t rate = h.baud;
    runtime::Doorbell wake;
    command_rx.set_doorbell(wake);
    info_rx.set_doorbell(wake);
    h.cancel.ring_on_cancel(wake);

    for (;;) {
        if (h.cancel.is_cancelled()) co_return;
        if (h.usb_serial && environment->enumerator) {
            auto found = resolve_port_by_serial(*h.usb_serial, *environment->enumerator);
            if (found && *found != current) {
                bravolt::log_info(kLogTarget, "Board moved (re-enumerated); following it",
                                  field("usb_serial", *h.usb_serial), field("from", current), field("to", *found));
                current = std::move(*found);
            }
        }
        auto opened = environment->opener->open(current, rate);
        if (!opened.ok()) {
            h.collecting.store(false);
            bravolt::log_warn(kLogTarget, "Failed to open serial port. Retrying...", field("port", current),
                              field("error", opened.error().message()));
            if (!co_await h.cancel.sleep_for(timing.retry_wait)) co_return;
            continue;
        }
        std::unique_ptr<SerialPort> port = std::move(opened).value();

        if (!h.native_usb_jtag) {
            (void)port->set_dtr(false);
            if (auto on = port->set_rts(true); !on.ok()) {
                bravolt::log_warn(kLogTarget, "Failed to assert RTS", field("port", current),
                                  field("error", on.error().message()));
            } else {
                co_await runtime::sleep_for(timing.rts_pulse);
                if (auto off = port->set_rts(false); !off.ok()) {
                    bravolt::log_warn(kLogTarget, "Failed to deassert RTS", field("port", current),
                                      field("error", off.error().message()));
                } else {
                    bravolt::log_info(kLogTarget, "ESP32 reset on connect via RTS", field("port", current));
                }
            }
        } else {
            (void)port->set_rts(false);
            (void)port->set_dtr(false);
            bravolt::log_info(kLogTarget,
                              "Skipping RTS auto-reset (native USB-Serial-JTAG; reset would re-enumerate the port); "
                              "RTS/DTR released (RTS first \u2014 DTR-first warm-resets the chip)",
                              field("port", current));
        }
        if (auto purged = port->purge(); !purged.ok()) {
            bravolt::log_warn(kLogTarget, "Failed to clear stale port buffers", field("port", current),
                              field("error", purged.error().message()));
        }
        bravolt::log_info(kLogTarget, "Opened serial port", field("port", current), field("baud", rate));

        const ConnectionEnd end =
            co_await run_serial_connection(std::move(port), handle, command_rx, info_rx, wake, timing);

        h.collecting.store(false);
        h.verified.store(false);
        h.info.with([](auto& slot) { slot.reset(); });

        if (end == ConnectionEnd::LinkLost) {
            bravolt::log_warn(kLogTarget, "ESP32 disconnected; waiting for reconnect...", field("port", current));
            if (!co_await h.cancel.sleep_for(timing.retry_wait)) co_return;
            continue;
        }
        bravolt::log_info(kLogTarget, "Device unplugged \u2014 shutting down serial task", field("port", current));
        co_return;
    }
}

std::shared_ptr<state::DeviceHandle> spawn_device(state::DeviceAttachSpec spec,
                                                  std::shared_ptr<const SerialEnvironment> environment) {
    auto device = state::make_device(std::move(spec));
    auto handle = device.handle;
    const auto executor = environment->executor;
    auto task = [handle, commands = std::move(device.command_rx), requests = std::move(device.info_rx),
                 environment = std::move(environment)]() mutable {
        return run_serial_task(handle, std::move(commands), std::move(requests), environment);
    };
    (void)runtime::spawn(executor, std::move(task));
    return handle;
}

}  // namespace tessaline::serial
