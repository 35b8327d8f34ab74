/*
 * Simulates a serial port in memory, with a hub that opens ports by name. The test queues input,
 * which blocking reads or one pending asynchronous read consume in order, while bytes written by
 * the code under test are stored and can trigger replies. Each successful open yields a handle
 * that forwards to the shared port, so the test can inspect the port after the handle is gone. A
 * mutex guards the port's state and one condition variable wakes its waiters; functions ending in
 * _locked need that mutex held by the caller. Read handlers are posted to the executor, and peer
 * callbacks run with the mutex released.
 */
#include "support/fake_port/fake_port.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include <boost/asio/post.hpp>

namespace testsupport {

using Clock = std::chrono::steady_clock;
using tessaline::serial::IoStatus;

// What the code under test holds after an open: forwards to the shared port until closed.
class OpenFakePort final : public tessaline::serial::SerialPort {
public:
    explicit OpenFakePort(std::shared_ptr<FakePort> port) : port_(std::move(port)) {}
    ~OpenFakePort() override { close(); }

    const std::string& name() const override { return port_->name(); }
    util::Result<void> set_dtr(bool level) override {
        if (closed_) return util::Error("port is closed");
        return port_->set_line(PortEvent::Kind::Dtr, level);
    }
    util::Result<void> set_rts(bool level) override {
        if (closed_) return util::Error("port is closed");
        return port_->set_line(PortEvent::Kind::Rts, level);
    }
    util::Result<void> purge() override {
        if (closed_) return util::Error("port is closed");
        return port_->purge();
    }
    util::Result<void> set_rate(std::uint32_t rate) override {
        if (closed_) return util::Error("port is closed");
        return port_->set_rate(rate);
    }
    IoResult write_all(std::span<const std::uint8_t> bytes, Duration limit) override {
        if (closed_) return IoResult::failed("port is closed");
        return port_->write_all(bytes, limit);
    }
    IoResult read_some(std::span<std::uint8_t> buffer, Duration limit) override {
        if (closed_) return IoResult::failed("port is closed");
        return port_->read_some(buffer, limit);
    }
    void start_async_read(std::span<std::uint8_t> buffer, tessaline::serial::ReadHandler handler) override {
        if (closed_) {
            // Even on a closed handle the handler is posted, not called inline, so the caller sees
            // the same asynchronous completion as on an open port.
            net::post(port_->executor_, [h = std::move(handler)]() mutable { std::move(h)(IoResult::failed("port is closed")); });
            return;
        }
        port_->start_async_read(buffer, std::move(handler));
    }
    void cancel() override {
        if (!closed_) port_->cancel();
    }
    void close() override {
        if (closed_) return;
        closed_ = true;
        // Comes before the lock because cancel() takes the same mutex itself. A read still pending
        // completes as cancelled.
        port_->cancel();
        std::lock_guard lock(port_->mutex_);
        port_->close_locked();
    }

private:
    std::shared_ptr<FakePort> port_;
    // Belongs to this handle, not to the port. Once it is set, a second close(), including the one
    // from the destructor, does nothing, so an old handle can't close a port that has since been
    // opened again through a new one.
    bool closed_ = false;
};

FakePort::FakePort(std::string name, net::any_io_executor executor)
    : name_(std::move(name)), executor_(std::move(executor)) {}

void FakePort::push(std::string_view bytes) {
    // An empty data chunk must not enter the queue: take_locked() would return 0 bytes for it
    // without removing it, and whatever is queued behind it would never be reached.
    if (bytes.empty()) return;
    std::lock_guard lock(mutex_);
    // Adjacent data is merged, so reads don't preserve push boundaries: "AB" then "CD", with no
    // read in between, can come back as one "ABCD". An end of stream or error in between keeps the
    // pieces apart.
    if (!incoming_.empty() && incoming_.back().kind == Chunk::Kind::Data) {
        incoming_.back().bytes.append(bytes);
    } else {
        incoming_.push_back(Chunk{Chunk::Kind::Data, std::string(bytes)});
    }
    service_pending_locked();
    changed_.notify_all();
}

void FakePort::push(std::span<const std::uint8_t> bytes) {
    push(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void FakePort::push_eof() {
    std::lock_guard lock(mutex_);
    incoming_.push_back(Chunk{Chunk::Kind::Eof, {}});
    service_pending_locked();
    changed_.notify_all();
}

void FakePort::push_read_error(std::string text) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(Chunk{Chunk::Kind::Error, std::move(text)});
    service_pending_locked();
    changed_.notify_all();
}

std::string FakePort::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::string FakePort::take_written() {
    std::lock_guard lock(mutex_);
    // Empties the record, so wait_written() afterwards matches only later output. Trigger matching
    // has its own buffer and is unaffected.
    return std::exchange(written_, {});
}

bool FakePort::wait_written(std::string_view needle, Duration limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return written_.find(needle) != std::string::npos; });
}

bool FakePort::wait_read_waiting(Duration limit) const {
    std::unique_lock lock(mutex_);
    // Holds only for an asynchronous read that has found nothing to take; a thread blocked in
    // read_some() doesn't count.
    return changed_.wait_for(lock, limit, [&] { return incoming_.empty() && pending_.has_value(); });
}

void FakePort::set_peer(Peer peer) {
    std::lock_guard lock(mutex_);
    peer_ = std::move(peer);
}

void FakePort::set_line_peer(LinePeer peer) {
    std::lock_guard lock(mutex_);
    line_peer_ = std::move(peer);
}

void FakePort::reply_to(std::string trigger, std::string reply, int times) {
    std::lock_guard lock(mutex_);
    triggers_.push_back(Trigger{std::move(trigger), std::move(reply), times});
}

std::vector<PortEvent> FakePort::timeline() const {
    std::lock_guard lock(mutex_);
    return timeline_;
}

void FakePort::fail_opens(std::string text, int count) {
    std::lock_guard lock(mutex_);
    open_failure_ = std::move(text);
    open_failures_left_ = count;
}

void FakePort::stall_writes(bool on) {
    std::lock_guard lock(mutex_);
    stall_writes_ = on;
    // Wakes writers blocked in write_all(), which go on once the stall is lifted.
    changed_.notify_all();
}

void FakePort::fail_writes(std::string text) {
    std::lock_guard lock(mutex_);
    write_failure_ = std::move(text);
}

void FakePort::zero_writes(bool on) {
    std::lock_guard lock(mutex_);
    zero_writes_ = on;
}

void FakePort::fail_lines(std::string text, int after) {
    std::lock_guard lock(mutex_);
    line_failure_ = std::move(text);
    line_changes_before_failure_ = after;
}

void FakePort::fail_purge(std::string text) {
    std::lock_guard lock(mutex_);
    purge_failure_ = std::move(text);
}

void FakePort::fail_rate_changes(std::string text) {
    std::lock_guard lock(mutex_);
    rate_failure_ = std::move(text);
}

std::uint32_t FakePort::rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

std::vector<std::uint32_t> FakePort::rate_changes() const {
    std::lock_guard lock(mutex_);
    return rate_changes_;
}

util::Result<void> FakePort::set_rate(std::uint32_t rate) {
    std::lock_guard lock(mutex_);
    // A refused change leaves both the current rate and the list of changes as they were.
    if (!rate_failure_.empty()) return util::Error(rate_failure_);
    rate_ = rate;
    rate_changes_.push_back(rate);
    return util::ok();
}

bool FakePort::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

int FakePort::open_count() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

util::Result<void> FakePort::open_locked() {
    // A positive count is used up one open at a time, so 2 fails two opens and the third goes on
    // to the busy check. A negative count is never decremented and fails each open until it is
    // replaced. These failures are not put on the timeline.
    if (open_failures_left_ != 0 && !open_failure_.empty()) {
        if (open_failures_left_ > 0) --open_failures_left_;
        return util::Error(open_failure_);
    }
    if (open_) return util::Error(std::string(tessaline::serial::kPortBusyText));
    open_ = true;
    ++opens_;
    record_locked(PortEvent::Kind::Open, false, true);
    return util::ok();
}

void FakePort::close_locked() {
    if (!open_) return;
    open_ = false;
    record_locked(PortEvent::Kind::Close, false, true);
    changed_.notify_all();
}

void FakePort::record_locked(PortEvent::Kind kind, bool level, bool succeeded) {
    timeline_.push_back(PortEvent{kind, level, succeeded, Clock::now()});
}

// Takes at most one chunk's worth from the front of the queue; nullopt means there is nothing to
// report yet and the caller should wait. With "ABCDE" queued and a 2-byte buffer it returns 2 and
// leaves "CDE".
std::optional<IoResult> FakePort::take_locked(std::span<std::uint8_t> buffer) {
    if (incoming_.empty()) return std::nullopt;
    Chunk& front = incoming_.front();
    switch (front.kind) {
        case Chunk::Kind::Eof:
            return IoResult::eof();  // stays: the end is seen again
        case Chunk::Kind::Error: {
            // The text is copied into the result before the pop, which destroys the chunk that
            // `front` refers to. Unlike an end of stream, an error is reported once.
            auto r = IoResult::failed(front.bytes);
            incoming_.pop_front();
            return r;
        }
        case Chunk::Kind::Data: break;
    }
    const std::size_t n = std::min(buffer.size(), front.bytes.size());
    if (n == 0) return IoResult::done(0);
    std::memcpy(buffer.data(), front.bytes.data(), n);
    front.bytes.erase(0, n);
    if (front.bytes.empty()) incoming_.pop_front();
    return IoResult::done(n);
}

// Must run after each change that could satisfy a waiting read. The bytes are copied into the
// caller's buffer here, under the lock, so that buffer has to stay valid until the handler runs.
void FakePort::service_pending_locked() {
    if (!pending_) return;
    auto r = take_locked(pending_->buffer);
    if (!r) return;
    auto handler = std::move(pending_->handler);
    // Cleared before the handler is posted, so a read completes only once and the handler can
    // start the next one.
    pending_.reset();
    net::post(executor_, [h = std::move(handler), r = std::move(*r)]() mutable { std::move(h)(std::move(r)); });
}

util::Result<void> FakePort::set_line(PortEvent::Kind kind, bool level) {
    LinePeer peer;
    {
        std::lock_guard lock(mutex_);
        // The counter goes down only while a failure text is set. With `after` at 2, two changes
        // succeed and the third fails.
        const bool ok = line_failure_.empty() || line_changes_before_failure_-- > 0;
        record_locked(kind, level, ok);
        if (!ok) return util::Error(line_failure_);
        peer = line_peer_;
    }
    // Called without the lock, from a copy, so the peer may call back into the port, for instance
    // to push a reply. It isn't told of refused changes.
    if (peer) peer(kind, level);
    return util::ok();
}

util::Result<void> FakePort::purge() {
    // Has to precede the lock, which cancel() takes itself. The read is aborted even when the
    // purge then fails.
    cancel();  // like the real port: a pending asynchronous read is aborted
    std::lock_guard lock(mutex_);
    const bool ok = purge_failure_.empty();
    record_locked(PortEvent::Kind::Purge, false, ok);
    if (!ok) return util::Error(purge_failure_);
    // Pending input is discarded; an end of stream or an error that is queued stays.
    std::erase_if(incoming_, [](const Chunk& c) { return c.kind == Chunk::Kind::Data; });
    return util::ok();
}

IoResult FakePort::write_all(std::span<const std::uint8_t> bytes, Duration limit) {
    {
        std::unique_lock lock(mutex_);
        if (!write_failure_.empty()) return IoResult::failed(write_failure_);
        if (zero_writes_ && !bytes.empty()) return IoResult::failed("failed to write whole buffer");
        if (stall_writes_) {
            // The wait releases the mutex, so the test can lift the stall meanwhile. If the limit
            // passes first, nothing is recorded as written and no reply is triggered.
            const bool released = changed_.wait_for(lock, limit, [&] { return !stall_writes_; });
            if (!released) return IoResult::timed_out(0);
        }
        written_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        changed_.notify_all();
    }
    // Needs the lock released, since host_wrote() takes it again and the replies go through
    // push().
    host_wrote(bytes);
    return IoResult::done(bytes.size());
}

void FakePort::host_wrote(std::span<const std::uint8_t> bytes) {
    Peer peer;
    std::vector<std::string> replies;
    {
        std::lock_guard lock(mutex_);
        peer = peer_;
        // Bytes accumulate across writes, so a trigger split over two of them still matches: "AT"
        // followed by "Z" fires "ATZ".
        unmatched_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        for (auto& t : triggers_) {
            // Zero means used up; a negative count is never decremented and so has no limit.
            if (t.times == 0) continue;
            const auto at = unmatched_.find(t.trigger);
            if (at == std::string::npos) continue;
            replies.push_back(t.reply);
            if (t.times > 0) --t.times;
            // Drops everything up to the end of the match, including bytes before it, so triggers
            // later in the list see only what follows. With "xxABCD" and trigger "AB", "CD"
            // remains. Each trigger fires at most once per write, even if its text occurs twice.
            unmatched_.erase(0, at + t.trigger.size());
        }
    }
    // Replies are queued in trigger order, ahead of anything the peer callback pushes.
    for (const auto& r : replies) push(r);
    if (peer) peer(*this, bytes);
}

IoResult FakePort::read_some(std::span<std::uint8_t> buffer, Duration limit) {
    std::unique_lock lock(mutex_);
    // A fixed deadline keeps the total wait within the limit, however often unrelated
    // notifications wake the loop.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto r = take_locked(buffer)) return *r;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // Looks once more, because input may have arrived just as the wait timed out.
            if (auto r = take_locked(buffer)) return *r;
            return IoResult::timed_out(0);
        }
    }
}

void FakePort::start_async_read(std::span<std::uint8_t> buffer, tessaline::serial::ReadHandler handler) {
    std::lock_guard lock(mutex_);
    pending_ = PendingRead{buffer, std::move(handler)};
    // Input that is already queued completes the read at once; otherwise it stays pending until a
    // push, cancel(), purge or close.
    service_pending_locked();
    changed_.notify_all();
}

void FakePort::cancel() {
    std::lock_guard lock(mutex_);
    if (!pending_) return;
    auto handler = std::move(pending_->handler);
    pending_.reset();
    net::post(executor_, [h = std::move(handler)]() mutable { std::move(h)(IoResult::cancelled()); });
}

std::shared_ptr<FakePort> FakePortHub::add(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& slot = ports_[name];
    // Adding a name that exists returns the same port with its state intact. After remove(), the
    // name gets a fresh one.
    if (!slot) slot = std::make_shared<FakePort>(name, executor_);
    return slot;
}

void FakePortHub::remove(const std::string& name) {
    std::shared_ptr<FakePort> port;
    {
        std::lock_guard lock(mutex_);
        auto it = ports_.find(name);
        if (it == ports_.end()) return;
        port = it->second;
        ports_.erase(it);
    }
    // Done after the hub's lock is released. Handles that are still open keep the port alive and
    // read the end of stream once the queued data is used up.
    port->push_eof();
}

std::shared_ptr<FakePort> FakePortHub::find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = ports_.find(name);
    return it == ports_.end() ? nullptr : it->second;
}

util::Result<std::unique_ptr<tessaline::serial::SerialPort>> FakePortHub::open(std::string_view name,
                                                                                std::uint32_t rate) {
    std::shared_ptr<FakePort> port = find(std::string(name));
    if (!port) return util::Error("No such file or directory");
    {
        std::lock_guard lock(port->mutex_);
        if (auto r = port->open_locked(); !r.ok()) return std::move(r).error();
        // Set directly, so the opening rate doesn't appear in rate_changes().
        port->rate_ = rate;
    }
    {
        std::lock_guard lock(mutex_);
        // Only successful opens are listed. The port's mutex is already released here, so the two
        // locks are never held together.
        opens_.emplace_back(std::string(name), rate);
    }
    return std::unique_ptr<tessaline::serial::SerialPort>(new OpenFakePort(port));
}

std::vector<std::pair<std::string, std::uint32_t>> FakePortHub::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

}  // namespace testsupport
