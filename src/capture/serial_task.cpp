/*
 * Keeps one board connected until it is cancelled: finds and opens its port, resets the chip or
 * releases its lines, checks which firmware answers, then passes frames out and commands in, and
 * starts over when the link is lost. run_serial_task is that outer loop; it hands each opened port
 * to run_serial_connection, whose Connection serves one ready source at a time. Bytes arrive
 * through PortReader, whose pending read is settled before a command or a later exchange uses the
 * port. Results reach the rest of the program through the DeviceHandle, and one doorbell wakes the
 * loop for its sources.
 */
#include "capture/serial_task.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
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

// A view of the same bytes, not a copy: text taken from the reader's buffer has to be used or
// copied before the buffer is compacted or refilled.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The optional protocol number as the warning shows it: "Some(3)" or "None".
std::string protocol_form(const std::optional<std::uint32_t>& protocol) {
    return protocol ? fmt::format("Some({})", *protocol) : std::string("None");
}

std::string chip_form(const DeviceInfo& info) { return info.chip ? *info.chip : std::string("unknown chip"); }

// A protocol mismatch is only logged. Both callers go on to mark the board verified, so commands
// stay open to it.
void warn_protocol(const DeviceInfo& info) {
    if (info.protocol_supported()) return;
    bravolt::log_warn(kLogTarget, bravolt::formatted("Firmware speaks CLI protocol {}; this host targets {} \u2014 "
                                                     "composed commands may misparse, reflash advised",
                                                     protocol_form(info.protocol), DeviceInfo::kSupportedProtocol));
}

// Stores the result of a good exchange. The information is in place before `verified` is set,
// so whoever sees the flag finds it.
void apply_good_exchange(state::DeviceHandle& handle, const DeviceInfo& info) {
    handle.info.with([&](auto& slot) { slot = info; });
    handle.fault.with([](auto& slot) { slot.reset(); });
    // escalate() counts the restarts it sends here, and the next connection reads the count to see
    // whether a restart has already failed to help. A good exchange sets it to zero, so a later
    // failure starts again from the first step.
    handle.verify_failures.store(0);
    handle.verified.exchange(true);
}

void clear_verification(state::DeviceHandle& handle) {
    // The reverse of apply_good_exchange: the flag goes down before the information is removed.
    // The fault and the failure count stay, since they still describe the board.
    handle.verified.exchange(false);
    handle.info.with([](auto& slot) { slot.reset(); });
}

// Records a boot fault; logs it when the text differs from the recorded one (or always).
void record_fault(state::DeviceHandle& handle, std::string_view port, const std::string& text, bool always_log) {
    // Comparing and storing share one visit to the slot, and logging happens after it. With
    // always_log false, a board that shows the same fault at each re-verify is logged once, until
    // the text changes or a good exchange clears it.
    const bool changed = handle.fault.with([&](auto& slot) {
        if (slot && *slot == text) return false;
        slot = text;
        return true;
    });
    if (changed || always_log)
        bravolt::log_error(kLogTarget, bravolt::formatted("Chip fault detected on {}: {}", port, text));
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
    // The bytes not yet taken are [begin, end), with begin <= end <= kCapacity. While a read is
    // pending the port may write from end onwards, so nothing may move the contents. The
    // completion handler shares this state, which keeps the buffer alive after the reader is gone.
    std::array<std::uint8_t, kCapacity> buffer{};
    std::size_t begin = 0;
    std::size_t end = 0;
    bool pending = false;
    std::size_t last_count = 0;  // bytes the last read took
    // Set once by Eof or Failed and not cleared again; from then on no read is started. Bytes that
    // came before the end can still be taken.
    std::optional<IoResult> ended;
    // Two bells because there are two waiters: wake sends the connection's loop round again, done
    // resumes a fill() or settle() that waits for the read itself.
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
    // Asking for more than is held takes what there is, and zero does nothing, which drop_frame()
    // counts on. Once empty, both marks go back to the start, so the next read gets the whole
    // buffer.
    state_->begin += std::min(n, state_->end - state_->begin);
    if (state_->begin == state_->end) state_->begin = state_->end = 0;
}

const std::optional<IoResult>& PortReader::ended() const { return state_->ended; }

bool PortReader::read_pending() const { return state_->pending; }

// A last read that took half the capacity or more suggests that the port still holds bytes, so an
// immediate read is worth trying.
bool PortReader::backlog_likely() const { return state_->last_count >= kCapacity / 2; }

namespace {

// Makes room at the end of the buffer; false when it is full of bytes not yet taken.
bool make_room(std::array<std::uint8_t, PortReader::kCapacity>& buffer, std::size_t& begin, std::size_t& end) {
    if (begin == end) begin = end = 0;
    // Moves the unread tail to the front just when the end is reached. With 10 bytes left at the
    // very end, begin becomes 0 and end becomes 10. The ranges may overlap, hence memmove. Both
    // callers return early while a read is pending, because that read still points at the old
    // place.
    if (end == PortReader::kCapacity && begin > 0) {
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    return end < PortReader::kCapacity;
}

}  // namespace

bool PortReader::read_now() {
    State& s = *state_;
    // A second read beside a pending one would compete with it for the same bytes and write to the
    // same place in the buffer.
    if (s.pending || s.ended) return false;
    if (!make_room(s.buffer, s.begin, s.end)) return false;
    // A zero limit takes what is there without waiting. TimedOut is then the ordinary answer for
    // an empty port and gives false; an end of the stream gives true, because the caller has
    // something new to act on.
    IoResult r = port_.read_some(std::span<std::uint8_t>(s.buffer.data() + s.end, kCapacity - s.end), Duration{0});
    s.end += r.count;
    s.last_count = r.count;
    if (r.status == IoStatus::Eof || r.status == IoStatus::Failed) {
        s.ended = std::move(r);
        return true;
    }
    return r.count > 0;
}

void PortReader::start_read(const net::any_io_executor& strand) {
    State& s = *state_;
    // Calling this with a read pending or after the end does nothing, so the loop can call it
    // before each wait without keeping track.
    if (s.pending || s.ended) return;
    if (!make_room(s.buffer, s.begin, s.end)) return;  // full: the caller takes bytes first
    // Set before the port gets the request, so that a completion that runs at once is not
    // overwritten by it.
    s.pending = true;
    // The result is always taken on the task's strand, whichever thread the port completes on.
    auto on_read = [state = state_, strand](IoResult r) {
        // The handler holds the shared state and not this reader, so it may run after the reader
        // is destroyed. Running on the strand, it needs no lock against the code that takes the
        // bytes.
        net::dispatch(strand, [state, r = std::move(r)]() mutable {
            state->pending = false;
            state->end += r.count;
            state->last_count = r.count;
            // Cancelled is not an end: pending goes down, the count adds nothing, and a later
            // start_read() can go on with the same stream.
            if (r.status == IoStatus::Eof || r.status == IoStatus::Failed) state->ended = std::move(r);
            state->wake.ring();
            state->done.ring();
        });
    };
    port_.start_async_read(std::span<std::uint8_t>(s.buffer.data() + s.end, kCapacity - s.end),
                           net::bind_executor(strand, std::move(on_read)));
}

// Cancels the pending read and waits until its handler has run. Afterwards the port has no read
// under way, and bytes the read took before the cancellation are in the buffer. Returns at once
// when nothing is pending.
net::awaitable<void> PortReader::settle() {
    if (!state_->pending) co_return;
    auto state = state_;
    port_.cancel();
    while (state->pending) co_await state->done.wait();
}

net::awaitable<bool> PortReader::fill(runtime::Deadline deadline) {
    // A copy of the shared pointer, so the state outlives each suspension below whatever happens
    // to the reader.
    auto state = state_;
    if (state->ended) co_return true;
    // Success is measured against what was held at the start: with 10 bytes before and 15 after,
    // the result is true. A full buffer starts no read and gives false, so callers take bytes out
    // first.
    const std::size_t before = state->end - state->begin;
    const auto strand = co_await net::this_coro::executor;
    start_read(strand);
    while (state->pending) {
        if (!co_await state->done.wait_until(deadline)) {
            // Cancelling is not enough at the deadline: the handler must have run before the count
            // is compared, since the read may have taken bytes at the last moment, and those count
            // as success.
            port_.cancel();
            while (state->pending) co_await state->done.wait();
            break;
        }
    }
    co_return state->end - state->begin > before || state->ended.has_value();
}

// Appends up to and including the next LF to line. A piece without LF is appended too and stays
// there on TimedOut, so the caller can still examine a cut-off reply. If the stream ends after
// "ver", this call gives Ok with "ver" and the next one gives Eof or Failed.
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
        // The deadline is checked after the buffer, so a line that has already arrived is
        // delivered even when the time is up.
        if (Clock::now() >= deadline) co_return IoStatus::TimedOut;
        if (!co_await fill(deadline)) co_return IoStatus::TimedOut;
    }
}

// ---- Writes and the information exchange -------------------------------------------------------

net::awaitable<IoResult> write_on_worker(SerialPort& port, std::string bytes, Duration limit) {
    // write_all blocks, so it runs on a worker thread instead of holding up the strand. The job
    // owns its bytes but just points at the port, which has to live until this coroutine resumes.
    auto job = [target = &port, data = std::move(bytes), limit] {
        return target->write_all(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), limit);
    };
    auto outcome = co_await runtime::run_blocking(job);
    // Here the job itself failed to run. It is folded into Failed, so callers have a single kind
    // of result to check.
    if (!outcome.ok()) co_return IoResult::failed(outcome.error().message());
    co_return std::move(outcome).value();
}

// Sends q and then discards what the board still sends, so that old stream data does not end up in
// the info reply. It reads until the quiesce_drain time is over, not until the first pause. The
// first 8192 bytes are returned, because a boot fault may have been printed among them.
net::awaitable<std::string> quiesce_stale_stream(SerialPort& port, PortReader& reader, std::string_view port_name,
                                                 const Timing& timing) {
    static constexpr std::size_t kChunk = 2048;
    static constexpr std::size_t kKeep = 8192;
    const IoResult written = co_await write_on_worker(port, "q\r\n", timing.write_limit);
    // Only a timeout gives up here. After another write error the loop still drains, and the info
    // write that follows reports the broken link.
    if (written.status == IoStatus::TimedOut) {
        bravolt::log_warn(kLogTarget,
                          bravolt::formatted("Quiesce write on {} timed out \u2014 USB endpoint may be wedged",
                                             port_name));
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
        // Keeping stops at kKeep while draining goes on: with 7000 bytes kept and a chunk of 2048,
        // 1192 are added to make 8192, and drained still grows by 2048.
        if (kept.size() < kKeep) kept.append(as_chars(chunk.first(std::min(chunk.size(), kKeep - kept.size()))));
        drained += chunk.size();
        reader.consume(chunk.size());
    }
    if (drained > 0)
        bravolt::log_info(kLogTarget, bravolt::formatted("Drained {} bytes of stale stream on {} before verify",
                                                         drained, port_name));
    co_return kept;
}

// Searches just the bytes added since the last call, so a long reply that arrives line by line is
// not searched from its start each time. searched_ adds up the bytes looked at, overlap included.
bool InfoReplyBuffer::holds_end() {
    // A word cut by the last search's end may have begun in its last few bytes.
    const std::size_t from = checked_ >= kInfoEnd.size() - 1 ? checked_ - (kInfoEnd.size() - 1) : 0;
    // The search steps back by one byte less than the end word. For a word of 5 bytes and 100
    // bytes already searched it starts at 96, which finds a word split across two reads without
    // finding an old one again.
    const std::string_view fresh = std::string_view(bytes_).substr(from);
    searched_ += fresh.size();
    checked_ = bytes_.size();
    return fresh.find(kInfoEnd) != std::string_view::npos;
}

net::awaitable<InfoExchangeResult> do_info_exchange(SerialPort& port, PortReader& reader, std::string_view prior,
                                                    const Timing& timing) {
    // The buffer lives in this coroutine's frame, so the exchange is awaited here; the inner
    // coroutine holds only a reference to it.
    InfoReplyBuffer reply;
    co_return co_await do_info_exchange(port, reader, prior, timing, reply);
}

// Asks the firmware for its information block and sorts the outcome. Link means the port itself
// failed and makes the caller end the connection. Unverified and ChipFault leave the port usable,
// so the caller can try again. The reader must have no read pending when this is called.
net::awaitable<InfoExchangeResult> do_info_exchange(SerialPort& port, PortReader& reader, std::string_view prior,
                                                    const Timing& timing, InfoReplyBuffer& reply) {
    using Kind = InfoExchangeError::Kind;
    // The leading line end closes any partial line the firmware still holds, so that info arrives
    // as a line of its own.
    const IoResult written = co_await write_on_worker(port, "\r\ninfo\r\n", timing.write_limit);
    if (written.status == IoStatus::TimedOut)
        co_return InfoExchangeError{Kind::Link, std::string(kWriteTimedOutText)};
    if (!written.ok()) co_return InfoExchangeError{Kind::Link, "Serial write error: " + written.error};

    const auto deadline = Clock::now() + timing.info_reply;
    for (;;) {
        if (Clock::now() >= deadline) break;
        // Lines are gathered in the reply rather than examined one at a time, since the parser
        // needs the whole block. A partial last line is kept as well, for the fault search below.
        const IoStatus status = co_await reader.read_line(reply.bytes(), deadline);
        if (status == IoStatus::TimedOut) break;
        if (status == IoStatus::Eof) co_return InfoExchangeError{Kind::Link, "serial closed during info exchange"};
        if (status == IoStatus::Failed)
            co_return InfoExchangeError{Kind::Link, "Serial read error: " + reader.ended()->error};
        if (reply.holds_end()) {
            auto parsed = parse_info_block(std::string_view(reply.bytes()));
            // A complete block that does not parse fails at once; waiting for the rest of the time
            // would add nothing to it.
            if (auto* info = std::get_if<DeviceInfo>(&parsed)) co_return std::move(*info);
            co_return InfoExchangeError{Kind::Unverified, std::get<std::string>(std::move(parsed))};
        }
    }
    // Without a complete block, the drained text and the partial reply are searched together, in
    // the order they arrived. A crash report that began while the stream was being drained is then
    // still found, and is reported in place of the plain timeout.
    std::string output(prior);
    output += reply.bytes();
    if (auto fault = detect_boot_fault(std::string_view(output)))
        co_return InfoExchangeError{Kind::ChipFault, std::move(*fault)};
    co_return InfoExchangeError{Kind::Unverified, "info command timed out; firmware may not be morrowfin"};
}

// ---- Recovery ----------------------------------------------------------------------------------

net::awaitable<std::optional<std::string>> usb_jtag_reset_pulse(SerialPort& port, Duration hold) {
    (void)port.set_dtr(false);
    // DTR stays released during the pulse. It is written once more after RTS, without changing its
    // level, because a driver may pass on the line state only with a DTR write. A refused RTS
    // change comes back as text; an empty result means that both RTS changes were accepted.
    if (auto r = port.set_rts(true); !r.ok()) co_return "RTS assert failed: " + r.error().message();
    (void)port.set_dtr(false);
    co_await runtime::sleep_for(hold);
    if (auto r = port.set_rts(false); !r.ok()) co_return "RTS deassert failed: " + r.error().message();
    co_return std::nullopt;
}

// Fills the fault slot only when it is empty, so a specific fault read from the chip's own output
// is not replaced by this general one. Later calls change nothing and log nothing, which lets
// escalate() call it again and again.
void declare_terminal_fault(state::DeviceHandle& handle, std::string_view port) {
    const bool recorded = handle.fault.with([](auto& slot) {
        if (slot) return false;
        slot = std::string(kTerminalFaultText);
        return true;
    });
    if (recorded)
        bravolt::log_error(kLogTarget, bravolt::formatted("Chip fault declared on {}: {}", port, kTerminalFaultText));
}

// ---- The connection ----------------------------------------------------------------------------

namespace {

// How many passes in a row may take bytes straight from the port before the loop waits
// through the scheduler (a read the port completes at once) and lets other tasks run. One:
// every task's turn stays short (one buffer's worth of frames), so that the agent's writer,
// which sends one message per turn, is not left behind sixteen boards' reads.
constexpr std::size_t kReadsNowInARow = 1;

// One open port, from the firmware check to a lost link or a cancellation. The state is used on
// the task's strand alone, so it needs no locks. The port, both receivers and the timing are
// borrowed and must outlive the object, and so must the run() coroutine's wait.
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
        // Eight random bytes are shifted together with the first one highest, so 01 02 at the
        // front gives a seed that begins 0x0102. The generator serves just to pick which source is
        // tried first.
        std::array<std::uint8_t, 8> seed{};
        util::os_random_bytes(seed);
        std::uint64_t s = 0;
        for (auto b : seed) s = (s << 8) | b;
        rng_.seed(s);
    }

    net::awaitable<ConnectionEnd> run() {
        // The order matters: the timer needs the strand, and serve() uses the link queue that
        // open_link() creates. At the end the link is withdrawn first, then the pending read is
        // settled, so that the port is idle when run_serial_connection closes it.
        strand_ = co_await net::this_coro::executor;
        tick_.emplace(strand_);
        open_link();
        const auto end = co_await serve();
        close_link();
        co_await reader_.settle();
        co_return end;
    }

private:
    // The loop tries the sources in this order, starting from a random one and wrapping round.
    // kSources is the count and has to stay last.
    enum Source { Metrics, Cancellation, Reverify, NextFrame, NextCommand, NextInfo, kSources };

    const std::string& port_name() const { return h_.port; }

    // This connection's own queue of lines, published on the handle while the connection runs.
    void open_link() {
        auto [tx, rx] = runtime::Channel<state::BoundLine>::bounded(state::kCommandQueueCapacity);
        // The doorbell is attached before the sender is published, so a line queued straight away
        // wakes the loop. The link carries the connection number that run_serial_task raised just
        // before this connection began.
        rx.set_doorbell(wake_);
        link_rx_.emplace(std::move(rx));
        h_.set_link(state::Link{h_.connections.load(), std::move(tx)});
    }

    // What is still queued for this connection goes with it, unwritten.
    void close_link() {
        // The sender is withdrawn before the receiver goes, so that no one picks up a link whose
        // queue is already closed.
        h_.set_link(std::nullopt);
        link_rx_.reset();
    }

    net::awaitable<ConnectionEnd> serve() {
        co_await runtime::sleep_for(timing_.settle);
        std::string prior;
        // A native USB board was not reset when its port was opened and may still be streaming
        // from an earlier session, so it is quieted first. Other boards have just had their reset
        // pulse.
        if (h_.native_usb_jtag) prior = co_await quiesce_stale_stream(port_, reader_, port_name(), timing_);
        auto first = co_await do_info_exchange(port_, reader_, prior, timing_);
        if (auto* info = std::get_if<DeviceInfo>(&first)) {
            bravolt::log_info(kLogTarget, bravolt::formatted("Firmware verified: morrowfin/{} ({})",
                                                             info->firmware_version, chip_form(*info)));
            warn_protocol(*info);
            apply_good_exchange(h_, *info);
        } else {
            const auto& error = std::get<InfoExchangeError>(first);
            bravolt::log_warn(kLogTarget, bravolt::formatted("Firmware not verified on {}: {}. Command endpoints will "
                                                             "return 412 Precondition Failed until verification "
                                                             "succeeds.",
                                                             port_name(), error.text));
            clear_verification(h_);
            if (error.kind == InfoExchangeError::Kind::ChipFault) record_fault(h_, port_name(), error.text, true);
            // Only a broken link ends the connection here. A board that is silent or reports a
            // fault stays connected and is tried again by the re-verify timer.
            if (error.kind == InfoExchangeError::Kind::Link) co_return ConnectionEnd::LinkLost;
        }
        // The exchange stops reading at a line end, not at a frame end, so the next 0x00 may close
        // a mix of reply text and half a frame. That first piece is thrown away.
        discard_next_ = true;
        serial_in_ = 0;
        broadcast_out_ = 0;
        const auto now = Clock::now();
        metrics_ = runtime::Interval(timing_.metrics_period, now);
        reverify_ = runtime::Interval(timing_.reverify_period, now);
        (void)metrics_.poll(now);
        (void)reverify_.poll(now);
        recovery_ = RecoveryState{};
        // A value above zero means that an earlier connection sent a restart and no good exchange
        // has followed. escalate() then declares the fault at the second failure instead of
        // sending another restart.
        recovery_.restarts_before = h_.verify_failures.load();

        for (;;) {
            // Re-verifying writes to the board and reads its stream, so it stays out while frames
            // are being collected, and it is not needed once the board is verified. Both are
            // looked up again on each pass, since they can change between passes.
            const bool reverify_takes_part = !h_.verified.load() && !h_.collecting.load();
            const auto at = Clock::now();
            std::array<bool, kSources> ready{};
            ready[Metrics] = metrics_.next_tick() <= at;
            ready[Cancellation] = h_.cancel.is_cancelled();
            ready[Reverify] = reverify_takes_part && reverify_.next_tick() <= at;
            // Unlike the other checks this one does work: it moves bytes and may complete a frame.
            // A completed frame waits if another source is chosen, and the next call returns true
            // without touching it.
            ready[NextFrame] = poll_frame();
            ready[NextCommand] = command_rx_.size() > 0 || link_rx_->size() > 0;
            ready[NextInfo] = info_rx_.size() > 0;

            // A random start keeps a busy source from starving the others. If 4 is drawn and
            // Metrics and NextFrame are ready, the order is 4, 5, 0 and Metrics is served; a draw
            // of 3 would serve the frame. Only one source is served per pass, and then all are
            // checked again.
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
                // Bytes the port already holds are taken at once when the last read suggests
                // a backlog (otherwise the asynchronous read tries at once anyway). Only so
                // many passes in a row go without a trip through the scheduler, so that a
                // board that never pauses cannot hold a worker thread to itself.
                if (reads_now_ < kReadsNowInARow && reader_.backlog_likely() && reader_.read_now()) {
                    ++reads_now_;
                    continue;
                }
                reads_now_ = 0;
                // The read is started only when no frame is ready, so a frame served straight from
                // the reader's buffer is not moved by the compaction in make_room().
                reader_.start_read(strand_);
                // The wait lasts until a doorbell rings or the nearest tick is due. The re-verify
                // tick counts only while it takes part; otherwise a tick long past would wake the
                // loop for nothing.
                auto deadline = metrics_.next_tick();
                if (reverify_takes_part) deadline = std::min(deadline, reverify_.next_tick());
                ring_at(deadline);
                co_await wake_.wait();
                continue;
            }
            // Empty means carry on with the next pass; a value ends the connection and is passed
            // up to run_serial_task.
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

    // The doorbell rings at `deadline` (the next tick the loop waits for). The timer is set
    // again only when the deadline moves, not for every wait.
    void ring_at(runtime::Deadline deadline) {
        if (tick_set_for_ == deadline) return;
        tick_set_for_ = deadline;
        tick_->expires_at(deadline);  // a wait still pending ends with operation_aborted
        // The handler has its own copy of the doorbell and no pointer to the connection, so it can
        // run after the connection is gone.
        tick_->async_wait([bell = wake_](const boost::system::error_code& ec) {
            if (!ec) bell.ring();
        });
    }

    // Forgets the frame in progress before an exchange, whether complete, half assembled or being
    // skipped. Bytes behind a complete frame stay in the reader and are drained or read with the
    // reply.
    void empty_frame() {
        frame_.clear();
        reader_.consume(direct_);
        direct_ = 0;
        frame_ready_ = false;
        overflow_ = false;
    }

    // The frame that poll_frame completed: in the reader's buffer, or assembled in frame_.
    std::span<const std::uint8_t> ready_frame() const {
        // No read is started while a frame is ready, and one still pending only adds bytes behind
        // it, so this view holds until drop_frame(). The closing 0x00 is included if there was
        // one.
        if (direct_ > 0) return reader_.buffered().first(direct_);
        return frame_;
    }

    // Done with the frame that poll_frame completed.
    void drop_frame() {
        reader_.consume(direct_);
        direct_ = 0;
        frame_.clear();
    }

    // Moves what the reader holds into the frame buffer, up to and including the next 0x00.
    // True when a frame is complete or the stream has ended.
    bool poll_frame() {
        if (frame_ready_ || stream_ended_) return true;
        // The view is fetched again on each turn, because consume() moves the start and resets
        // both marks once the buffer is empty.
        for (auto bytes = reader_.buffered(); !bytes.empty(); bytes = reader_.buffered()) {
            const auto* zero = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
            // With the bytes 41 42 00 43 the zero is at index 2 and take is 3; 43 stays in the
            // reader as the start of the next frame.
            const std::size_t take = zero ? static_cast<std::size_t>(zero - bytes.data()) + 1 : bytes.size();
            if (overflow_) {
                // Dropping an over-long frame up to its 0x00.
                reader_.consume(take);
                if (zero) overflow_ = false;
                continue;
            }
            // The limit applies to the contents, so the closing 0x00 is allowed one byte more. The
            // bytes are not consumed yet: direct_ remembers their length until drop_frame()
            // releases them.
            if (zero && frame_.empty() && take <= kMaxFrameBytes + 1) {
                // The whole frame is in the reader's buffer: it is served from there.
                direct_ = take;
                frame_ready_ = true;
                return true;
            }
            frame_.insert(frame_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            reader_.consume(take);
            // With a limit of N, a finished frame may hold N + 1 bytes, its 0x00 among them, and
            // an unfinished one N. Without this check a stream that has no 0x00 would grow the
            // buffer without end.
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
        // Reached once the reader is empty, so bytes received before the end are dealt with first.
        // A frame cut off by Eof is still served; after a read error the partial frame is not.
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
        // Without a ready frame this source can only have been chosen because the stream ended, so
        // ended() holds a value here.
        if (!frame_ready_) {
            const auto& ended = *reader_.ended();
            if (ended.status == IoStatus::Failed) {
                bravolt::log_error(kLogTarget,
                                   bravolt::formatted("Serial read error on {}: {}", port_name(), ended.error));
            } else {
                bravolt::log_warn(kLogTarget, bravolt::formatted("Serial port {} closed (EOF)", port_name()));
            }
            return ConnectionEnd::LinkLost;
        }
        frame_ready_ = false;
        auto frame = ready_frame();
        // Set again after each command and each exchange, because the board's answer may be mixed
        // into the stream. It also drops a frame that was complete but not yet served when the
        // command was written.
        if (discard_next_) {
            discard_next_ = false;
            drop_frame();
            return std::nullopt;
        }
        if (!frame.empty() && frame.back() == 0) frame = frame.first(frame.size() - 1);
        // Frames are read and dropped even when no one collects them; otherwise old data would
        // pile up and be the first thing delivered once collecting starts.
        if (!h_.collecting.load()) {
            drop_frame();
            return std::nullopt;
        }
        // The firmware's own text goes to the log and is neither broadcast nor counted.
        if (is_text_frame(frame)) {
            bravolt::log_info(kLogTarget, bravolt::formatted("{} firmware: {}", port_name(),
                                                             trim_trailing_space(std::string(as_chars(frame)))));
        } else if (!frame.empty()) {
            ++serial_in_;
            // broadcast_out_ counts frames that reached someone, not deliveries: one frame sent to
            // three receivers adds 1, and one sent to none adds 0.
            if (h_.frame_tx.send(state::Frame(frame.begin(), frame.end())) > 0) ++broadcast_out_;
        }
        drop_frame();
        return std::nullopt;
    }

    void serve_metrics() {
        (void)metrics_.poll(Clock::now());
        if (h_.collecting.load()) {
            bravolt::log_debug(kMetricsTarget,
                               bravolt::formatted("{}: serial_in={}/s broadcast_out={}/s ws_clients={}", port_name(),
                                                  serial_in_, broadcast_out_, h_.frame_tx.receiver_count()));
        }
        // Reset on each tick, also while not collecting, so that the first report after collecting
        // starts does not include older frames.
        serial_in_ = 0;
        broadcast_out_ = 0;
    }

    // The next line: from the queue every connection shares first, so that what was queued there
    // before a sequence of this connection's own lines (an idle gate's lines before a
    // configuration) is written before it.
    struct Line {
        std::string text;
        std::optional<runtime::Oneshot<bool>::Sender> written;  // a line of this connection's own
    };
    std::optional<Line> next_line() {
        if (auto line = command_rx_.try_recv()) return Line{std::move(*line), std::nullopt};
        if (auto bound = link_rx_->try_recv()) return Line{std::move(bound->text), std::move(bound->written)};
        return std::nullopt;
    }

    net::awaitable<std::optional<ConnectionEnd>> serve_command() {
        // With the read settled, the worker thread that writes has the port to itself.
        co_await reader_.settle();
        auto line = next_line();
        if (!line) co_return std::nullopt;
        bravolt::log_debug(kLogTarget, bravolt::formatted("\u2192 ESP32: {}", redact_command_line(line->text)));
        // Set before the write, so the flag is already in place when the board's answer comes in.
        discard_next_ = true;
        std::string bytes = std::move(line->text);
        bytes += "\r\n";
        const IoResult written = co_await write_on_worker(port_, std::move(bytes), timing_.write_limit);
        // A timeout counts as a lost link too: part of the line may have gone out, and sending
        // more would be joined to it. Reopening the port starts clean.
        if (!written.ok()) {
            const std::string text =
                written.status == IoStatus::TimedOut ? std::string(kWriteTimedOutText) : written.error;
            bravolt::log_error(kLogTarget, bravolt::formatted("Serial write error: {}", text));
            co_return ConnectionEnd::LinkLost;
        }
        // Sent once the port has accepted the whole line. It says nothing about whether the
        // firmware has acted on it.
        if (line->written) (void)line->written->send(true);
        co_return std::nullopt;
    }

    net::awaitable<std::optional<ConnectionEnd>> serve_info() {
        auto request = info_rx_.try_recv();
        if (!request) co_return std::nullopt;
        // The exchange would take frames out of the running stream, so the request is refused and
        // the board is not touched.
        if (h_.collecting.load()) {
            (void)request->reply.send(std::string(kCollectingRefusal));
            co_return std::nullopt;
        }
        co_await reader_.settle();
        discard_next_ = true;
        empty_frame();
        // There is no drained text to pass on here, so a fault is looked for in the reply alone.
        auto result = co_await do_info_exchange(port_, reader_, {}, timing_);
        if (auto* info = std::get_if<DeviceInfo>(&result)) {
            apply_good_exchange(h_, *info);
            (void)request->reply.send(std::move(*info));
            co_return std::nullopt;
        }
        auto& error = std::get<InfoExchangeError>(result);
        // A board that no longer answers loses its verified state, which brings the re-verify
        // timer back into the loop.
        clear_verification(h_);
        // The text is recorded before it is moved into the reply below. A requester gets its
        // answer even when the link is lost and the connection ends right after.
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
            bravolt::log_info(kLogTarget, bravolt::formatted("Firmware verified on retry: morrowfin/{} ({})",
                                                             info->firmware_version, chip_form(*info)));
            warn_protocol(*info);
            apply_good_exchange(h_, *info);
            // Only the count starts again. restart_sent and pulse_sent stay set, so each of those
            // steps is taken at most once per connection.
            recovery_.failed_attempts = 0;
            co_return std::nullopt;
        }
        const auto& error = std::get<InfoExchangeError>(result);
        // Link ends the connection without counting as a failed attempt; the other two kinds go on
        // to escalate().
        switch (error.kind) {
            case InfoExchangeError::Kind::Link:
                bravolt::log_warn(kLogTarget, bravolt::formatted("Serial link error during re-verify on {}: {}",
                                                                 port_name(), error.text));
                co_return ConnectionEnd::LinkLost;
            case InfoExchangeError::Kind::Unverified:
                bravolt::log_debug(kLogTarget,
                                   bravolt::formatted("Re-verify on {} still failing: {}", port_name(), error.text));
                break;
            case InfoExchangeError::Kind::ChipFault:
                record_fault(h_, port_name(), error.text, false);
                break;
        }
        co_await escalate();
        co_return std::nullopt;
    }

    // Takes the next recovery step after a failed re-verify. On a first connection attempt 1 does
    // nothing, 2 sends restart, 3 waits, 4 pulses the reset lines on native USB, 5 waits and 6
    // declares the fault. If an earlier connection already sent a restart, attempt 2 declares it.
    // Re-verifying goes on afterwards, and a good exchange clears the fault.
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
            // Kept on the handle and not in recovery_, because a restart may drop the port and the
            // next connection has to know about it. The result of the write below is ignored; a
            // dead link shows at the next read or exchange.
            h_.verify_failures.fetch_add(1);
            bravolt::log_warn(kLogTarget,
                              bravolt::formatted("Device on {} unverified after {} attempts \u2014 sending firmware "
                                                 "`restart`",
                                                 port_name(), r.failed_attempts));
            (void)co_await write_on_worker(port_, "\r\nrestart\r\n", timing_.write_limit);
            co_return;
        }
        if (r.failed_attempts <= 3) co_return;
        if (h_.native_usb_jtag && !r.pulse_sent) {
            r.pulse_sent = true;
            bravolt::log_warn(kLogTarget, bravolt::formatted("Device on {} still unverified \u2014 pulsing USB-JTAG "
                                                             "DTR/RTS reset (best-effort)",
                                                             port_name()));
            const auto failure = co_await usb_jtag_reset_pulse(port_, timing_.rts_pulse);
            if (failure) {
                bravolt::log_warn(kLogTarget,
                                  bravolt::formatted("USB-JTAG reset pulse failed on {}: {}", port_name(), *failure));
            } else {
                bravolt::log_info(kLogTarget, bravolt::formatted("USB-JTAG reset pulse sent on {}; if the chip honors "
                                                                 "it, the port re-enumerates and re-verifies",
                                                                 port_name()));
            }
            co_return;
        }
        if (r.failed_attempts <= 5) co_return;
        declare_terminal_fault(h_, port_name());
    }

    SerialPort& port_;
    // Keeps the handle alive for as long as h_ refers to it. It has to be declared before h_,
    // which is initialised from it.
    std::shared_ptr<state::DeviceHandle> handle_;
    state::DeviceHandle& h_;
    runtime::Channel<std::string>::Receiver& command_rx_;
    runtime::Channel<state::InfoRequest>::Receiver& info_rx_;
    std::optional<runtime::Channel<state::BoundLine>::Receiver> link_rx_;
    runtime::Doorbell wake_;
    const Timing& timing_;
    net::any_io_executor strand_;
    PortReader reader_;
    std::optional<net::steady_timer> tick_;
    std::optional<runtime::Deadline> tick_set_for_;
    std::size_t reads_now_ = 0;
    std::vector<std::uint8_t> frame_;  // a frame that spans reads, assembled here
    std::size_t direct_ = 0;           // or the length of the one served from the reader's buffer
    bool frame_ready_ = false;
    bool stream_ended_ = false;
    // Set while the rest of an over-long frame is still to be dropped; its 0x00 clears it and the
    // next byte starts a new frame.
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
        // The inner block destroys the connection before the port is closed, since its reader
        // refers to the port and may call cancel() on it from its destructor.
        Connection connection(*port, std::move(handle), command_rx, info_rx, std::move(wake), timing);
        end = co_await connection.run();
    }
    port->close();
    co_return end;
}

// ---- The serial task ---------------------------------------------------------------------------

std::optional<std::string> resolve_port_by_serial(std::string_view serial, const PortEnumerator& enumerator) {
    const std::string target = normalize_serial(serial);
    // An empty serial number would match any port whose own number normalizes to nothing, so it
    // finds no port at all. A failed listing is treated the same way as a board that is not there.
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
    // These queues belong to the task and outlive a connection, so a line queued while the board
    // is away is written after it returns. Lines queued on a connection's own link are dropped
    // with it.
    command_rx.set_doorbell(wake);
    info_rx.set_doorbell(wake);
    h.cancel.ring_on_cancel(wake);

    // A board known by the serial number its port lists is on the port that lists it, and on no
    // other: while no port does, the port it was on carries another board (or none), and the
    // task opens nothing. Another serial number only helps to follow the board.
    const std::optional<std::string>& serial = h.listed_serial ? h.listed_serial : h.usb_serial;
    bool unlisted_said = false;
    for (;;) {
        if (h.cancel.is_cancelled()) co_return;
        // Looked up before each open, because a board that was unplugged or reset can come back
        // under another name.
        if (serial && environment->enumerator) {
            auto found = resolve_port_by_serial(*serial, *environment->enumerator);
            if (!found && h.listed_serial) {
                if (!unlisted_said) {
                    unlisted_said = true;
                    bravolt::log_warn(kLogTarget, bravolt::formatted("{} is listed on no port; not opening {} until it "
                                                                     "is back",
                                                                     *serial, current));
                }
                // The wait ends early with false when the device is cancelled, so shutting down
                // does not have to sit out the retry time.
                if (!co_await h.cancel.sleep_for(timing.retry_wait)) co_return;
                continue;
            }
            unlisted_said = false;
            if (found && *found != current) {
                bravolt::log_info(kLogTarget, bravolt::formatted("{} moved {} -> {} (re-enumerated); following it",
                                                                 *serial, current, *found));
                current = std::move(*found);
                h.set_current_port(current);
            }
        }
        auto opened = environment->opener->open(current, rate);
        if (!opened.ok()) {
            h.collecting.store(false);
            bravolt::log_warn(kLogTarget, bravolt::formatted("Failed to open serial port {}: {}. Retrying...", current,
                                                             opened.error().message()));
            if (!co_await h.cancel.sleep_for(timing.retry_wait)) co_return;
            continue;
        }
        std::unique_ptr<SerialPort> port = std::move(opened).value();
        // Raised before the connection starts, because open_link() reads it as the number of the
        // link it publishes.
        h.connections.fetch_add(1);

        if (!h.native_usb_jtag) {
            (void)port->set_dtr(false);
            // Asserted RTS holds the chip in reset on the usual ESP32 boards, and DTR is released
            // first so that it starts its program and not the boot loader. A refused change is
            // only logged; the board may still answer without a reset.
            if (auto on = port->set_rts(true); !on.ok()) {
                bravolt::log_warn(kLogTarget,
                                  bravolt::formatted("Failed to assert RTS on {}: {}", current, on.error().message()));
            } else {
                co_await runtime::sleep_for(timing.rts_pulse);
                if (auto off = port->set_rts(false); !off.ok()) {
                    bravolt::log_warn(kLogTarget, bravolt::formatted("Failed to deassert RTS on {}: {}", current,
                                                                     off.error().message()));
                } else {
                    bravolt::log_info(kLogTarget, bravolt::formatted("ESP32 reset on connect via RTS ({})", current));
                }
            }
        } else {
            (void)port->set_rts(false);
            (void)port->set_dtr(false);
            bravolt::log_info(kLogTarget, bravolt::formatted("Skipping RTS auto-reset on {} (native USB-Serial-JTAG; "
                                                             "reset would re-enumerate the port); RTS/DTR released "
                                                             "(RTS first \u2014 DTR-first warm-resets the chip)",
                                                             current));
        }
        // Comes after the line changes, so that output from before the reset does not reach the
        // first exchange. A failure is only logged, as stale bytes can at worst spoil that
        // exchange, which is repeated.
        if (auto purged = port->purge(); !purged.ok()) {
            bravolt::log_warn(kLogTarget, bravolt::formatted("Failed to clear stale port buffers on {}: {}", current,
                                                             purged.error().message()));
        }
        bravolt::log_info(kLogTarget, bravolt::formatted("Opened serial port {} @ {} baud", current, rate));

        const ConnectionEnd end =
            co_await run_serial_connection(std::move(port), handle, command_rx, info_rx, wake, timing);

        // What was known of the board ends with its connection, so the next one has to verify it
        // anew. The fault and the failure count are left in place on purpose, as escalate() builds
        // on them after a reconnect.
        h.collecting.store(false);
        h.verified.store(false);
        h.info.with([](auto& slot) { slot.reset(); });

        if (end == ConnectionEnd::LinkLost) {
            bravolt::log_warn(kLogTarget,
                              bravolt::formatted("ESP32 disconnected on {}; waiting for reconnect...", current));
            if (!co_await h.cancel.sleep_for(timing.retry_wait)) co_return;
            continue;
        }
        bravolt::log_info(kLogTarget,
                          bravolt::formatted("Device unplugged \u2014 shutting down serial task ({})", current));
        co_return;
    }
}

std::shared_ptr<state::DeviceHandle> spawn_device(state::DeviceAttachSpec spec,
                                                  std::shared_ptr<const SerialEnvironment> environment) {
    auto device = state::make_device(std::move(spec));
    auto handle = device.handle;
    // Copied out first, because the environment is moved into the task below and is empty
    // afterwards.
    const auto executor = environment->executor;
    // The receivers are moved on into the coroutine, so this function object can be run once. The
    // task shares the handle and runs until it is cancelled through it, independent of the
    // caller's copy.
    auto task = [handle, commands = std::move(device.command_rx), requests = std::move(device.info_rx),
                 environment = std::move(environment)]() mutable {
        return run_serial_task(handle, std::move(commands), std::move(requests), environment);
    };
    (void)runtime::spawn(executor, std::move(task));
    return handle;
}

}  // namespace tessaline::serial
