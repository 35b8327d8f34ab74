#pragma once
// Test doubles for the device pool: serial tasks simulated at the handle (what the pool
// exchanges with a board's serial task: command lines, information requests, frames, flags),
// an in-memory port list, and a pool built on them with short timings.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture/device_registry.hpp"
#include "capture/port_list.hpp"
#include "pool/lease.hpp"
#include "pool/pool.hpp"
#include "unit/runtime/harness.hpp"

namespace pooltest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using runtime_test::block_on;
using runtime_test::eventually;
using runtime_test::start_until_suspended;
using tessaline::state::DeviceHandle;

// A board's serial task as the pool sees it. A thread takes the command lines off the queue
// and off its connection's own queue (recording them with their time, and telling a line of
// the connection that it was written), answers information requests with `info_reply`, and can
// be ended like a task whose board went away; it ends as the real one does when the pool
// cancels the handle's token. Its connection can be cut and made again.
class FakeTask {
public:
    struct Line {
        std::string text;
        Clock::time_point at;
    };

    FakeTask(tessaline::state::NewDevice made, std::optional<tessaline::state::InfoReply> info_reply)
        : handle(made.handle), command_rx_(std::move(made.command_rx)), info_rx_(std::move(made.info_rx)),
          info_reply_(std::move(info_reply)) {
        connect_locked();
        pump_ = std::thread([this] { pump(); });
    }
    ~FakeTask() {
        stop_ = true;
        pump_.join();
    }

    // Called with each line as it is taken (on the pump thread).
    void on_line(std::function<void(const std::string&)> fn) {
        std::lock_guard lock(mutex_);
        on_line_ = std::move(fn);
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.text);
        return out;
    }
    // Lines queued and not yet taken.
    std::size_t queued() const {
        std::lock_guard lock(mutex_);
        return ended_ ? 0 : command_rx_.size() + (link_rx_ ? link_rx_->size() : 0);
    }
    // The task ends: its queues close, as when the serial task stops.
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        cut_locked();
        // Dropping the receiving ends closes the queues.
        { auto gone = std::move(command_rx_); }
        { auto gone = std::move(info_rx_); }
    }
    // The connection ends, as when the board's link is cut: what is queued for it goes
    // unwritten, and the board is neither verified nor collecting.
    void cut() {
        std::lock_guard lock(mutex_);
        cut_locked();
        handle->collecting = false;
        handle->verified = false;
    }
    // A new connection, on which the board is verified.
    void connect() {
        std::lock_guard lock(mutex_);
        handle->connections.fetch_add(1);
        connect_locked();
        handle->verified = true;
    }
    // Stop taking information requests (a task that cannot open its port).
    void hold_info_requests(bool hold) { hold_info_ = hold; }
    // Stop taking command lines (a task that has lost its board and tries to open it again).
    void hold_commands(bool hold) { hold_commands_ = hold; }
    int info_requests() const { return info_requests_.load(); }

    std::shared_ptr<DeviceHandle> handle;

private:
    void pump() {
        while (!stop_) {
            bool idle = true;
            if (handle->cancel.is_cancelled() && !is_ended()) end();
            {
                std::unique_lock lock(mutex_);
                if (!ended_ && !hold_commands_) {
                    // The shared queue first, as the serial task takes them.
                    std::optional<std::string> text;
                    std::optional<runtime::Oneshot<bool>::Sender> written;
                    if (auto got = command_rx_.try_recv()) {
                        text = *got;
                    } else if (link_rx_) {
                        if (auto bound = link_rx_->try_recv()) {
                            text = bound->text;
                            written.emplace(std::move(bound->written));
                        }
                    }
                    if (text) {
                        idle = false;
                        lines_.push_back({*text, Clock::now()});
                        if (written) (void)written->send(true);
                        auto fn = on_line_;
                        lock.unlock();
                        if (fn) fn(*text);
                        lock.lock();
                    }
                }
                if (!ended_ && !hold_info_) {
                    auto request = info_rx_.try_recv();
                    if (request) {
                        idle = false;
                        ++info_requests_;
                        if (info_reply_) request->reply.send(*info_reply_);
                    }
                }
            }
            if (idle) std::this_thread::sleep_for(1ms);
        }
    }

    void connect_locked() {
        auto [tx, rx] = runtime::Channel<tessaline::state::BoundLine>::bounded(tessaline::state::kCommandQueueCapacity);
        link_rx_.emplace(std::move(rx));
        handle->set_link(tessaline::state::Link{handle->connections.load(), std::move(tx)});
    }
    void cut_locked() {
        handle->set_link(std::nullopt);
        link_rx_.reset();
    }

    mutable std::mutex mutex_;
    runtime::Channel<std::string>::Receiver command_rx_;
    std::optional<runtime::Channel<tessaline::state::BoundLine>::Receiver> link_rx_;
    runtime::Channel<tessaline::state::InfoRequest>::Receiver info_rx_;
    std::optional<tessaline::state::InfoReply> info_reply_;
    std::vector<Line> lines_;
    std::function<void(const std::string&)> on_line_;
    std::atomic<bool> stop_{false};
    bool is_ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    std::atomic<bool> hold_info_{false};
    std::atomic<bool> hold_commands_{false};
    std::atomic<int> info_requests_{0};
    bool ended_ = false;
    std::thread pump_;
};

// Ends a task when the test leaves the scope, before what the task uses goes: a failed
// assertion then leaves no task waiting on a rig that is gone.
class EndsWithScope {
public:
    explicit EndsWithScope(runtime::TaskHandle task) : task_(std::move(task)) {}
    EndsWithScope(const EndsWithScope&) = delete;
    EndsWithScope& operator=(const EndsWithScope&) = delete;
    ~EndsWithScope() {
        task_.abort();
        (void)eventually([&] { return task_.is_finished(); });
    }

private:
    runtime::TaskHandle task_;
};

// What a newly attached board looks like, by device id.
struct BoardSetup {
    bool verified = true;
    std::optional<tessaline::DeviceInfo> cached;
    std::optional<tessaline::state::InfoReply> info_reply;
};

// The serial task starter handed to the pool.
class FakeTasks {
public:
    void setup(const std::string& id, BoardSetup s) {
        std::lock_guard lock(mutex_);
        setups_[id] = std::move(s);
    }
    std::shared_ptr<FakeTask> task(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(id);
        return it == tasks_.end() ? nullptr : it->second;
    }
    std::vector<tessaline::state::DeviceAttachSpec> specs() const {
        std::lock_guard lock(mutex_);
        return specs_;
    }

    auto attacher() {
        return [this](tessaline::state::DeviceRegistry& registry, tessaline::state::DeviceAttachSpec spec,
                      std::shared_ptr<DeviceHandle>& displaced) {
            std::lock_guard lock(mutex_);
            specs_.push_back(spec);
            const std::string id = spec.key;
            BoardSetup s = setups_.count(id) ? setups_[id] : BoardSetup{};
            auto made = tessaline::state::make_device(std::move(spec));
            made.handle->verified = s.verified;
            if (s.cached) made.handle->info.with([&](auto& i) { i = *s.cached; });
            auto handle = made.handle;
            tasks_[id] = std::make_shared<FakeTask>(std::move(made), s.info_reply);
            displaced = registry.insert(handle);
            return handle;
        };
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, BoardSetup> setups_;
    std::map<std::string, std::shared_ptr<FakeTask>> tasks_;
    std::vector<tessaline::state::DeviceAttachSpec> specs_;
};

// A port list the test edits.
class FakePorts final : public tessaline::serial::PortEnumerator {
public:
    util::Result<std::vector<tessaline::serial::PortEntry>> list_ports() const override {
        std::lock_guard lock(mutex_);
        if (failing_) return util::Error("enumeration failed");
        return ports_;
    }
    void set(std::vector<tessaline::serial::PortEntry> ports) {
        std::lock_guard lock(mutex_);
        ports_ = std::move(ports);
    }
    void add(tessaline::serial::PortEntry entry) {
        std::lock_guard lock(mutex_);
        ports_.push_back(std::move(entry));
    }
    void remove(const std::string& name) {
        std::lock_guard lock(mutex_);
        std::erase_if(ports_, [&](auto& e) { return e.name == name; });
    }

    // A USB-UART bridge (CP210x) with the given serial number, or the chip's own USB port.
    static tessaline::serial::PortEntry bridge(std::string name, std::optional<std::string> serial = "0001") {
        tessaline::serial::PortEntry e;
        e.name = std::move(name);
        e.kind = tessaline::serial::PortKind::Usb;
        e.vid = 0x10C4;
        e.pid = 0xEA60;
        e.serial = std::move(serial);
        return e;
    }
    static tessaline::serial::PortEntry native(std::string name, std::string mac) {
        auto e = bridge(std::move(name), std::move(mac));
        e.vid = 0x303A;
        e.pid = 0x1001;
        return e;
    }

private:
    mutable std::mutex mutex_;
    std::vector<tessaline::serial::PortEntry> ports_;
    bool failing_ = false;
};

inline ostrel::Timing short_timing() {
    ostrel::Timing t;
    t.verify_wait = 300ms;
    t.verify_poll = 10ms;
    t.idle_limit = 600ms;
    t.idle_window = 60ms;
    t.idle_settle = 10ms;
    t.pace_fixed = 20ms;
    t.probe_write_limit = 500ms;
    t.probe_drain = 50ms;
    t.probe_reply = 400ms;
    t.probe_resend_after = 150ms;
    t.probe_resend_write = 100ms;
    t.cli_drain = 30ms;
    t.boot_settle = 10ms;
    t.identify_retry = 20ms;
    t.info_reply = 200ms;
    t.open_attempts = 5;
    t.open_retry = 10ms;
    t.settle_after_flash = 50ms;
    t.supervisor_start = 0ms;
    t.scan_pause = 10ms;
    t.producer_idle = std::chrono::microseconds(250);
    t.shed_check = 200ms;
    return t;
}

// The idle gate's window outlasts any wait for a board's answer on a loaded machine: a board
// that answers its nudge is never taken for a silent one.
inline ostrel::Timing patient_idle_gate() {
    auto t = short_timing();
    t.idle_window = 2s;
    t.idle_limit = 2s;
    return t;
}

// The serial task's waits, shortened for simulated boards on pseudo-terminals.
inline tessaline::serial::Timing pty_serial_timing() {
    tessaline::serial::Timing t;
    t.retry_wait = 100ms;
    t.rts_pulse = 10ms;
    t.settle = 150ms;
    t.quiesce_drain = 100ms;
    t.reverify_period = 300ms;
    return t;
}

// A pool whose boards run the real serial task on the ports `opener` opens, with `ports` as
// the port list.
inline std::shared_ptr<ostrel::Pool> pool_on_ports(runtime::Runtime& rt,
                                                   std::shared_ptr<tessaline::serial::PortOpener> opener,
                                                   std::shared_ptr<const tessaline::serial::PortEnumerator> ports,
                                                   ostrel::Timing timing, ostrel::PoolServices services = {}) {
    services.serial = std::make_shared<const tessaline::serial::SerialEnvironment>(
        tessaline::serial::SerialEnvironment{rt.executor(), std::move(opener), ports, pty_serial_timing()});
    services.enumerator = std::move(ports);
    return ostrel::Pool::create({}, "/cache", std::nullopt, 115200, timing, std::move(services));
}

// The same on the system's serial backend (simulated boards on pseudo-terminals).
inline std::shared_ptr<ostrel::Pool> pool_on_real_ports(runtime::Runtime& rt,
                                                        std::shared_ptr<const tessaline::serial::PortEnumerator> ports,
                                                        ostrel::Timing timing, ostrel::PoolServices services = {}) {
    return pool_on_ports(rt, std::make_shared<tessaline::serial::PosixPortOpener>(rt.executor()), std::move(ports),
                         timing, std::move(services));
}

inline tessaline::DeviceInfo board_info(std::string chip = "esp32c6", std::optional<std::uint32_t> protocol = 4,
                                        std::vector<std::string> features = {"csi", "uart"}) {
    tessaline::DeviceInfo info;
    info.firmware_version = "0.5.0";
    info.chip = std::move(chip);
    info.mac = "F0:F5:BD:01:02:03";
    info.protocol = protocol;
    info.features = std::move(features);
    return info;
}

// A client that holds board `id` by its lease: the owner of the configurations and runs it
// asks for, which counts the runs it is told were lost.
struct LeaseHolder {
    LeaseHolder(std::string board, ostrel::ClientId holder) : id(std::move(board)), client(holder) {
        EXPECT_FALSE(leases.try_claim(id, client, "agent").has_value());
    }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    ostrel::RunOwner owner() {
        return ostrel::RunOwner{client, [this] { return leases.require(id, client); },
                                [this](std::string) { ++told; }};
    }
    bool release() { return leases.release(id, client); }

    ostrel::Leases leases;
    const std::string id;
    const ostrel::ClientId client;
    std::atomic<int> told{0};
};

// A runtime, fake serial tasks, a fake port list and a pool on them.
struct PoolRig {
    explicit PoolRig(ostrel::PoolServices services = {}, ostrel::Timing timing = short_timing(),
                     std::uint32_t baud = 115200) {
        if (!services.attach) services.attach = tasks.attacher();
        if (!services.enumerator) services.enumerator = ports;
        pool = ostrel::Pool::create({}, "/tmp/ostrel-test-cache", std::nullopt, baud, timing, std::move(services));
    }

    template <class F>
    auto run(F fn) {
        return block_on(rt, std::move(fn));
    }

    runtime::Runtime rt;
    FakeTasks tasks;
    std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>();
    std::shared_ptr<ostrel::Pool> pool;
};

}  // namespace pooltest
