// The serial task and its connection loop against in-memory ports with scripted boards.
#include "capture/serial_task.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "boardconfig/profile.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_port/fake_port.hpp"
#include "support/log_capture.hpp"
#include "unit/runtime/harness.hpp"

namespace {

using namespace std::chrono_literals;
using tessaline::serial::SerialEnvironment;
using tessaline::serial::Timing;
using tessaline::state::DeviceAttachSpec;
using tessaline::state::DeviceHandle;
using tessaline::state::DeviceRegistry;
using tessaline::state::InfoReply;
using tessaline::state::InfoRequest;
using testsupport::FakePort;
using testsupport::PortEvent;
using Clock = std::chrono::steady_clock;

// The reply that verifies a board. It names protocol 4, the one the host targets, so it raises no
// protocol warning, and it ends with the END-INFO line. The tests that follow a board by serial
// number use the same digits as its mac.
const std::string kBlock =
    "MORROWFIN/0.5.0\r\nname=fake\r\nmac=F0:F5:BD:01:02:03\r\nchip=esp32c6\r\nprotocol=4\r\nEND-INFO\r\n";

using runtime_test::eventually;

// A port list the test can change while a serial task is looking at it. The task runs on the
// runtime's threads and the test on its own, so reads and changes share one mutex, and a reader
// gets a copy that later changes do not touch.
class ListEnumerator final : public tessaline::serial::PortEnumerator {
public:
    util::Result<std::vector<tessaline::serial::PortEntry>> list_ports() const override {
        std::lock_guard lock(mutex_);
        return ports_;
    }
    // Replaces the whole list, so a board absent from `ports` counts as unplugged from the next
    // lookup on.
    void set(std::vector<tessaline::serial::PortEntry> ports) {
        std::lock_guard lock(mutex_);
        ports_ = std::move(ports);
    }

private:
    mutable std::mutex mutex_;
    std::vector<tessaline::serial::PortEntry> ports_;
};

// Short waits; a board's answer gets room to arrive on a loaded machine.
Timing fast_timing() {
    Timing t;
    t.retry_wait = 60ms;
    t.rts_pulse = 5ms;
    t.settle = 10ms;
    t.write_limit = 300ms;
    t.info_reply = 300ms;
    t.quiesce_drain = 20ms;
    // Must stay longer than reverify_period: a test below takes two throughput lines as proof that
    // a re-verification turn would have come due between them, and asserts this order.
    t.metrics_period = 100ms;
    t.reverify_period = 60ms;
    return t;
}

// A runtime, an in-memory port hub, and a registry whose boards run on them.
struct Rig {
    // Wires the task's environment to the fakes: opens go to the hub and lookups to the list
    // enumerator. The registry hands the environment to each board attached through it, so the
    // timing has to be settled here, before the first attach.
    explicit Rig(Timing timing = fast_timing()) {
        hub = std::make_shared<testsupport::FakePortHub>(rt.executor());
        auto env = std::make_shared<SerialEnvironment>();
        env->executor = rt.executor();
        env->opener = hub;
        env->enumerator = ports;
        env->timing = timing;
        registry = DeviceRegistry::with_profile(nullptr, env);
    }
    // Stops every task and waits until each has ended (its queues close with it).
    ~Rig() {
        // All tasks are told to stop before any is waited for, so they wind down side by side and
        // not one after another. The wait matters because the members they use are destroyed right
        // after this body.
        for (auto& h : attached) h->cancel.cancel();
        for (auto& h : attached) eventually([&] { return h->command_tx.is_closed(); }, 10s);
    }

    // The key is the port name, so a second attach on the same port replaces the first board in
    // the registry. Each handle is also kept in `attached`, which lets the destructor stop tasks
    // the registry no longer knows.
    std::shared_ptr<DeviceHandle> attach(const std::string& port, bool native = false, std::uint32_t verify_failures = 0,
                                         std::optional<std::string> usb_serial = std::nullopt,
                                         std::optional<std::string> listed_serial = std::nullopt) {
        DeviceAttachSpec spec;
        spec.listed_serial = std::move(listed_serial);
        spec.key = port;
        spec.port = port;
        spec.baud = 115200;
        spec.native_usb_jtag = native;
        spec.verify_failures = verify_failures;
        spec.usb_serial = std::move(usb_serial);
        attached.push_back(registry->attach(spec));
        return attached.back();
    }

    // Sends an information request and waits for its reply.
    std::optional<InfoReply> ask_info(DeviceHandle& handle, std::chrono::milliseconds limit = 3s) {
        // An empty result covers three cases: the request could not be queued, the task dropped it
        // without an answer, or the limit passed. Tests check it with ASSERT before looking into
        // the reply.
        auto [tx, rx] = runtime::Oneshot<InfoReply>::create();
        if (handle.info_tx.try_send(InfoRequest{std::move(tx)}) != runtime::SendStatus::Sent) return std::nullopt;
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            auto r = rx.try_recv();
            if (r.has_value()) return std::move(r).take();
            // The sending half is gone, so no reply can come and waiting out the limit would gain
            // nothing.
            if (r.status() == runtime::RecvStatus::Closed) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // Declaration order matters here. The log capture comes before the runtime, so it is destroyed
    // after it, and the runtime exists before the constructor body takes its executor for the hub.
    testsupport::LogCapture logs{"trace"};
    runtime::Runtime rt{runtime::Runtime::Options{2, 4}};
    std::shared_ptr<testsupport::FakePortHub> hub;
    std::shared_ptr<ListEnumerator> ports = std::make_shared<ListEnumerator>();
    std::shared_ptr<DeviceRegistry> registry;
    std::vector<std::shared_ptr<DeviceHandle>> attached;
};

// The control line changes and purges in the order they were made. Open and close events are left
// out, so a test can compare the whole reset sequence as one list.
std::vector<std::pair<PortEvent::Kind, bool>> lines_of(const FakePort& port) {
    std::vector<std::pair<PortEvent::Kind, bool>> out;
    for (const auto& e : port.timeline())
        if (e.kind != PortEvent::Kind::Open && e.kind != PortEvent::Kind::Close) out.emplace_back(e.kind, e.level);
    return out;
}

// Ends a frame with the zero byte that delimits it on the wire. The delimiter is built by count
// because a "\0" literal would convert to an empty string. A body that itself holds a zero becomes
// two frames.
std::string frame_bytes(std::string_view body) { return std::string(body) + std::string(1, '\0'); }

// Follows one port through attach, verification, replacement by a second attach, and removal. The
// state a handle shows must be gone once its task ends, and the port must pass to the next task.
TEST(SerialTask, AttachVerifiesResetsAndCancelClearsState) {
    Rig rig;
    auto fake = rig.hub->add("/dev/ttyUSB0");
    fake->reply_to("info\r\n", kBlock);
    auto handle = rig.attach("/dev/ttyUSB0");
    EXPECT_FALSE(handle->verified.load());
    EXPECT_EQ(handle->frame_tx.receiver_count(), 0u);

    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    auto info = handle->info.with([](auto& i) { return i; });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "fake");
    // Only the first open is compared, name and rate together, because the hub keeps recording
    // later ones.
    EXPECT_EQ(rig.hub->opens().front(), (std::pair<std::string, std::uint32_t>{"/dev/ttyUSB0", 115200}));
    // Bridge reset: DTR off, RTS on, RTS off, then the purge; the first exchange is "\r\ninfo\r\n".
    using K = PortEvent::Kind;
    // The order is the point: DTR is off before RTS is pulsed, and the purge comes after the
    // pulse, so that bytes left from before the reset are not taken for an answer.
    EXPECT_EQ(lines_of(*fake), (std::vector<std::pair<K, bool>>{{K::Dtr, false}, {K::Rts, true}, {K::Rts, false},
                                                                 {K::Purge, false}}));
    EXPECT_TRUE(fake->written().starts_with("\r\ninfo\r\n"));
    EXPECT_EQ(rig.logs.matching("ESP32 reset on connect via RTS").size(), 1u);
    EXPECT_EQ(rig.logs.matching("Firmware verified").size(), 1u);

    // A second attach under the key replaces the handle and cancels the old one.
    auto second = rig.attach("/dev/ttyUSB0");
    // attach() itself cancels the old handle, so this holds at once. The old task clears its state
    // later on its own thread, which is why the checks below wait.
    EXPECT_TRUE(handle->cancel.is_cancelled());
    EXPECT_EQ(rig.registry->get("/dev/ttyUSB0"), second);
    ASSERT_TRUE(eventually([&] { return !handle->verified.load() && !handle->info.with([](auto& i) { return bool(i); }); }));
    // A closed queue is the sign that the task has ended. From then on a sender gets Closed, so
    // its line does not sit in a queue nobody reads.
    ASSERT_TRUE(eventually([&] { return handle->command_tx.is_closed(); }));
    EXPECT_EQ(handle->command_tx.try_send("x"), runtime::SendStatus::Closed);
    EXPECT_EQ(rig.logs.matching("Device unplugged").size(), 1u);

    // The new task takes the port once the old one let go of it.
    ASSERT_TRUE(eventually([&] { return second->verified.load(); }));
    // Set by hand, with no command sent, so that the check after removal shows the ending task
    // clearing the flag.
    second->collecting.store(true);
    rig.registry->remove("/dev/ttyUSB0")->cancel.cancel();
    ASSERT_TRUE(eventually([&] { return second->command_tx.is_closed(); }));
    EXPECT_FALSE(second->collecting.load());
    EXPECT_FALSE(second->verified.load());
}

// Failing control lines and a failing purge must not stop a connection: both kinds of board still
// verify, and only the line sequence and the log differ.
TEST(SerialTask, ResetOnConnectWhenLineChangesFail) {
    using K = PortEvent::Kind;
    // `lines` is the full expected sequence, failed attempts included. `logged` must appear
    // exactly once and `not_logged` not at all.
    struct Case {
        bool native;
        std::vector<std::pair<K, bool>> lines;
        const char* logged;
        const char* not_logged;
    };
    const std::vector<Case> cases = {
        // A bridge whose RTS cannot be raised: no hold, no RTS off, no reset event; the purge follows.
        {false, {{K::Dtr, false}, {K::Rts, true}, {K::Purge, false}}, "Failed to assert RTS", "reset on connect"},
        // A native port: RTS released before DTR, never pulsed; the event comes even though both failed.
        {true, {{K::Rts, false}, {K::Dtr, false}, {K::Purge, false}}, "Skipping RTS auto-reset", "Failed to assert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.native ? "native" : "bridge");
        Rig rig;
        auto fake = rig.hub->add("/dev/ttyACM0");
        fake->fail_lines("Inappropriate ioctl for device");
        // The purge is refused in both cases, so its warning is expected once for each and
        // verification has to succeed without it.
        fake->fail_purge("purge refused");
        fake->reply_to("info\r\n", kBlock);
        auto handle = rig.attach("/dev/ttyACM0", c.native);
        ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
        // The bridge list has no RTS-off entry: after the failed raise the task skips the rest of
        // the pulse and goes to the purge. The native list shows both releases tried although the
        // first one failed.
        EXPECT_EQ(lines_of(*fake), c.lines);
        EXPECT_EQ(rig.logs.matching(c.logged).size(), 1u);
        EXPECT_TRUE(rig.logs.matching(c.not_logged).empty());
        EXPECT_EQ(rig.logs.matching("Failed to clear stale port buffers").size(), 1u);
        // Opening is reported even though every line change and the purge failed.
        EXPECT_EQ(rig.logs.matching("Opened serial port").size(), 1u);
        // A native board is quieted before the first exchange.
        EXPECT_EQ(fake->written().starts_with("q\r\n\r\ninfo\r\n"), c.native);
    }
}

// An open that keeps failing is retried at every retry_wait, drops the collecting flag, and stops
// for good once the handle is cancelled.
TEST(SerialTask, FailedOpensRetryUntilCancelledAndClearCollecting) {
    Rig rig;
    auto fake = rig.hub->add("/dev/ttyUSB1");
    fake->fail_opens("Permission denied");
    auto handle = rig.attach("/dev/ttyUSB1");
    // The flag may be set before or after the first attempt. Waiting for three failures leaves
    // later attempts that have certainly seen it.
    handle->collecting.store(true);
    ASSERT_TRUE(eventually([&] { return rig.logs.matching("Failed to open serial port").size() >= 3; }));
    EXPECT_FALSE(handle->collecting.load());
    EXPECT_NE(rig.logs.matching("Permission denied").size(), 0u);
    handle->cancel.cancel();
    // The task sits in its retry wait most of the time, so this shows that cancelling also ends it
    // from there.
    ASSERT_TRUE(eventually([&] { return handle->command_tx.is_closed(); }, 1s));
    const auto warns = rig.logs.matching("Failed to open serial port").size();
    // 150 ms is more than two retry waits of 60 ms, so a task still alive would have logged
    // another failure by then.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(rig.logs.matching("Failed to open serial port").size(), warns);
    EXPECT_TRUE(rig.logs.matching("Device unplugged").empty());  // ended in the wait, without an event
}

// Covers the two gates a frame passes: whether a run is on, and whether the frame is text or
// binary. Text goes to the log, binary to subscribers.
TEST(SerialTask, FramesReachSubscribersOnlyWhileCollecting) {
    Rig rig;
    auto fake = rig.hub->add("/dev/ttyUSB2");
    fake->reply_to("info\r\n", kBlock);
    auto handle = rig.attach("/dev/ttyUSB2");
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    // Subscribing comes before the first push, so that the empty queue checked below means nothing
    // was sent and not that it was missed.
    auto rx = handle->frame_tx.subscribe();

    // Outside a run: read and dropped (the first one is dropped anyway after the exchange),
    // text lines are not logged and there is no throughput line.
    fake->push(frame_bytes("\x01\x02\x03") + frame_bytes("\x04\x05") + frame_bytes("idle text"));
    ASSERT_TRUE(fake->wait_read_waiting(10s)) << "the task never came back to read";  // all three dealt with
    // Empty, not closed: the channel is still up and simply carried nothing outside the run.
    EXPECT_EQ(rx.try_recv().status(), runtime::BroadcastStatus::Empty);
    EXPECT_TRUE(rig.logs.matching("idle text").empty());
    // A throughput line that is not written leaves nothing to wait for: two of its periods are
    // the bound.
    std::this_thread::sleep_for(2 * fast_timing().metrics_period);
    EXPECT_TRUE(rig.logs.matching("csi_metrics").empty());

    handle->collecting.store(true);
    // The two lengths sit on either side of the limit for text. A printable frame of 256 bytes is
    // logged as a line, while one of 257 is taken for binary and broadcast.
    const std::string printable256(256, 'p');
    const std::string printable257(257, 'p');
    // Six frames, three each way. The greeting and the 256 byte line are logged and the empty
    // frame is ignored. The three bytes with control codes, the 257 byte frame and the one
    // starting with an escape character go to the subscriber.
    fake->push(frame_bytes("board says hi \r\n") + frame_bytes("") + frame_bytes(printable256) +
               frame_bytes(std::string("\x10\x20\x7F", 3)) + frame_bytes(printable257) + frame_bytes("\x1B[0m"));
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        for (auto r = rx.try_recv(); r.status() == runtime::BroadcastStatus::Value; r = rx.try_recv())
            got.emplace_back(r.value()->begin(), r.value()->end());
        return got.size() >= 3;
    }));
    // Comparing the whole list checks the order too, and that no text frame slipped in between.
    EXPECT_EQ(got, (std::vector<std::string>{std::string("\x10\x20\x7F", 3), printable257, "\x1B[0m"}));
    ASSERT_TRUE(eventually([&] { return rig.logs.matching("board says hi").size() == 1; }));
    EXPECT_EQ(rig.logs.matching(printable256).size(), 1u);
    EXPECT_NE(rig.logs.matching("board says hi \\r\\n").size(), 1u);  // trailing white space removed

    // The throughput line counts binary frames and names the subscribers.
    ASSERT_TRUE(eventually(
        [&] {
            // The numbers are the frames counted in one metrics period, not scaled to a second:
            // three binary frames within 100 ms show as 3/s. The text and empty frames are not
            // counted, and `rx` is the one client. Later periods count zero, so the line appears
            // once.
            return rig.logs.count_event(bravolt::Level::Debug, "csi_metrics",
                                        "/dev/ttyUSB2: serial_in=3/s broadcast_out=3/s ws_clients=1") == 1;
        },
        2s));

    // An information request during a run is refused and writes nothing.
    fake->take_written();
    auto reply = rig.ask_info(*handle);
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<std::string>(*reply), "collection is running; CLI is locked until stop");
    EXPECT_EQ(fake->written(), "");
    // A refused request says nothing about the board, so it must leave the verified state alone,
    // unlike one that was sent and failed.
    EXPECT_TRUE(handle->verified.load());
}

// Checks that frame assembly does not depend on how the stream is split into reads: partial frames
// are carried over, and several frames in one read are separated.
TEST(SerialTask, FramesCutAcrossReadsArriveWhole) {
    Rig rig;
    auto fake = rig.hub->add("/dev/ttyUSB9");
    fake->reply_to("info\r\n", kBlock);
    auto handle = rig.attach("/dev/ttyUSB9");
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    handle->collecting.store(true);
    auto rx = handle->frame_tx.subscribe();
    fake->push(frame_bytes(""));  // the frame dropped after the first exchange

    // Whole frames, frames cut anywhere, several frames and a cut one in one read.
    std::vector<std::string> sent;
    std::string stream;
    // The lengths run from 1 to 40 and the fill bytes from 0x80 to 0x97. None is zero, so no body
    // contains a delimiter, and none is printable, so each frame is broadcast. Each has its own
    // byte, which makes a mix-up visible.
    for (int i = 0; i < 24; ++i) {
        sent.push_back(std::string(static_cast<std::size_t>(1 + i * 7 % 40), static_cast<char>(0x80 + i)));
        stream += frame_bytes(sent.back());
    }
    // Pieces grow from 1 to 23 bytes and then start again at 1, so the cuts fall at shifting
    // places in the frames. `at` moves on by the piece just pushed before the size changes. The
    // last substr is cut to what is left.
    for (std::size_t at = 0, piece = 1; at < stream.size(); at += piece, piece = piece % 23 + 1) {
        fake->push(std::string_view(stream).substr(at, piece));
        // A short pause gives the task a chance to read pieces one by one, where a burst could be
        // joined into one read.
        std::this_thread::sleep_for(1ms);
    }
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        for (auto r = rx.try_recv(); r.status() == runtime::BroadcastStatus::Value; r = rx.try_recv())
            got.emplace_back(r.value()->begin(), r.value()->end());
        // Waits by count, then compares contents, so a damaged or reordered frame shows up as a
        // difference and not as a time-out.
        return got.size() >= sent.size();
    }));
    EXPECT_EQ(got, sent);
}

// Covers what a command line does to the connection: lines go out in order with "\r\n" added,
// secrets stay out of the log, the next frame is given up, and a failed write brings a reconnect.
TEST(SerialTask, CommandLinesAreWrittenAndTheNextFrameDropped) {
    Rig rig;
    auto fake = rig.hub->add("/dev/ttyUSB3");
    fake->reply_to("info\r\n", kBlock);
    auto handle = rig.attach("/dev/ttyUSB3");
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    handle->collecting.store(true);
    auto rx = handle->frame_tx.subscribe();
    // The frame dropped after the first exchange, then a line the task logs once it has
    // taken both.
    fake->push(frame_bytes("") + frame_bytes("ready"));
    ASSERT_TRUE(eventually([&] { return rig.logs.matching("/dev/ttyUSB3 firmware: ready").size() == 1; }));
    // Forgets the bytes of the first exchange, so the comparison below can be exact.
    fake->take_written();

    ASSERT_EQ(handle->command_tx.try_send("set-wifi --sta-ssid='home' --sta-password='hunter22'"),
              runtime::SendStatus::Sent);
    ASSERT_TRUE(handle->command_tx.try_send("start") == runtime::SendStatus::Sent);
    // Waiting for the last line is enough, since the lines are written in the order they were
    // queued.
    ASSERT_TRUE(fake->wait_written("start\r\n", 2s));
    EXPECT_EQ(fake->written(), "set-wifi --sta-ssid='home' --sta-password='hunter22'\r\nstart\r\n");
    // The board must get the real password, as the written bytes show, while the log must hold
    // only the redacted form.
    EXPECT_TRUE(rig.logs.matching("hunter22").empty());
    EXPECT_EQ(rig.logs.matching("--sta-password=<redacted>").size(), 1u);

    // The frame right after the lines is dropped, the next one reaches the subscriber, and
    // nothing else does: the line logged after them shows that the task has taken all three.
    fake->push(frame_bytes("\x01 dropped") + frame_bytes("\x02 kept") + frame_bytes("after"));
    // Once this line is logged the frames before it have been dealt with, so the single pass over
    // the queue below needs no waiting.
    ASSERT_TRUE(eventually([&] { return rig.logs.matching("/dev/ttyUSB3 firmware: after").size() == 1; }));
    std::vector<std::string> got;
    for (auto r = rx.try_recv(); r.status() == runtime::BroadcastStatus::Value; r = rx.try_recv())
        got.emplace_back(r.value()->begin(), r.value()->end());
    EXPECT_EQ(got, (std::vector<std::string>{"\x02 kept"}));

    // A failing write ends the connection; the task reconnects.
    fake->fail_writes("Input/output error");
    // The line is still accepted into the queue. The failure appears only when the task tries to
    // write it, and is then seen in the log and in the dropped connection.
    ASSERT_EQ(handle->command_tx.try_send("stop"), runtime::SendStatus::Sent);
    ASSERT_TRUE(eventually([&] { return rig.logs.matching("ESP32 disconnected").size() == 1; }));
    EXPECT_EQ(rig.logs.matching("Input/output error").size(), 1u);
    fake->fail_writes("");
    // The second open shows that the task came back by itself, and the scripted reply lets it
    // verify again.
    ASSERT_TRUE(eventually([&] { return rig.hub->opens().size() == 2 && handle->verified.load(); }));
}

// Each request talks to the board anew and its outcome replaces the stored state. The board is
// first silent, then reports a boot fault twice, then answers well.
TEST(SerialTask, InformationRequestsRunAFreshExchange) {
    Timing timing = fast_timing();
    timing.reverify_period = 60s;  // only the requests talk to the board here
    Rig rig(timing);
    auto fake = rig.hub->add("/dev/ttyUSB4");
    // The count of 1 lets the board answer the first exchange only, so the request that follows
    // meets silence.
    fake->reply_to("info\r\n", kBlock, 1);
    auto handle = rig.attach("/dev/ttyUSB4");
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));

    // Silent now: the request fails with the time-out text and the board is unverified.
    auto reply = rig.ask_info(*handle);
    ASSERT_TRUE(reply);
    // The error arrives as the text alternative of the reply. Verification and the stored
    // information are both dropped, because the old answer no longer stands for the board.
    EXPECT_EQ(std::get<std::string>(*reply), "info command timed out; firmware may not be morrowfin");
    EXPECT_FALSE(handle->verified.load());
    EXPECT_FALSE(handle->info.with([](auto& i) { return bool(i); }));

    // A boot fault in the reply is recorded and logged once for the same text.
    fake->reply_to("info\r\n", "rst:0x15 (USB_UART_HPSYS)\r\nrst:0x15 (USB_UART_HPSYS)\r\n", 2);
    // Two rounds with the same fault: the caller gets the text both times, but the log has it
    // once.
    for (int i = 0; i < 2; ++i) {
        reply = rig.ask_info(*handle);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(std::get<std::string>(*reply).starts_with("USB-JTAG reset loop")) << std::get<std::string>(*reply);
    }
    EXPECT_TRUE(handle->fault.with([](auto& f) { return f && f->starts_with("USB-JTAG reset loop"); }));
    EXPECT_EQ(rig.logs.matching("Chip fault detected").size(), 1u);

    // A good answer verifies the board and clears the fault and the restart count.
    fake->reply_to("info\r\n", kBlock, 1);
    // A value other than zero is planted here, so that the zero checked below must come from the
    // good answer.
    handle->verify_failures.store(3);
    reply = rig.ask_info(*handle);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(std::holds_alternative<tessaline::serial::DeviceInfo>(*reply));
    EXPECT_TRUE(handle->verified.load());
    EXPECT_FALSE(handle->fault.with([](auto& f) { return bool(f); }));
    EXPECT_EQ(handle->verify_failures.load(), 0u);
}

// Bytes still unfinished when the stream ends are treated as a last frame and not thrown away.
// After that the connection counts as lost.
TEST(SerialTask, EndOfStreamHandlesTheLastBytesThenReconnects) {
    Rig rig;
    auto fake = rig.hub->add("/dev/ttyUSB5");
    fake->reply_to("info\r\n", kBlock);
    auto handle = rig.attach("/dev/ttyUSB5");
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    handle->collecting.store(true);
    auto rx = handle->frame_tx.subscribe();
    // Uses up the one frame that is dropped after the first exchange. Otherwise the tail below
    // would be the one lost.
    fake->push(frame_bytes(""));
    // No delimiter follows, so only the end of the stream can complete this frame. The two control
    // bytes make it binary.
    fake->push("\x03\x04 tail");
    fake->push_eof();
    ASSERT_TRUE(eventually([&] { return rig.logs.matching("Serial port /dev/ttyUSB5 closed (EOF)").size() == 1; }));
    // A single try is enough because the tail is broadcast before the closing line, already seen
    // above, is logged.
    auto r = rx.try_recv();
    ASSERT_EQ(r.status(), runtime::BroadcastStatus::Value);
    EXPECT_EQ(std::string(r.value()->begin(), r.value()->end()), "\x03\x04 tail");
    ASSERT_TRUE(eventually([&] { return rig.logs.matching("ESP32 disconnected").size() == 1; }));
    // A run does not survive the loss of its connection. The flag is cleared even though nobody
    // asked to stop.
    EXPECT_FALSE(handle->collecting.load());
}

// A read error is reported with the port's own text and then handled like a lost link, by opening
// the port again.
TEST(SerialTask, ReadErrorEndsTheConnection) {
    Rig rig;
    auto fake = rig.hub->add("/dev/ttyUSB6");
    fake->reply_to("info\r\n", kBlock);
    auto handle = rig.attach("/dev/ttyUSB6");
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    fake->push_read_error("device reports readiness to read but returned no data");
    ASSERT_TRUE(eventually([&] { return rig.logs.matching("Serial read error").size() == 1; }));
    EXPECT_NE(rig.logs.matching("Serial read error").front().find("returned no data"), std::string::npos);
    // One open for the first connection and one for the reconnect. The hub records both.
    ASSERT_TRUE(eventually([&] { return rig.hub->opens().size() == 2; }));
}

// Once a frame passes the size limit, the rest of it is skipped up to its delimiter, so the stream
// stays in step and the following frame is delivered.
TEST(SerialTask, OverlongFramesAreDroppedUpToTheirDelimiter) {
    Rig rig;
    auto fake = rig.hub->add("/dev/ttyUSB7");
    fake->reply_to("info\r\n", kBlock);
    auto handle = rig.attach("/dev/ttyUSB7");
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    handle->collecting.store(true);
    auto rx = handle->frame_tx.subscribe();
    fake->push(frame_bytes(""));
    // Ten bytes over the limit, made of a control byte so that the text rule plays no part. The
    // short frame behind it shows where reading picks up again.
    fake->push(frame_bytes(std::string(tessaline::serial::kMaxFrameBytes + 10, '\x01')) + frame_bytes("\x02 next"));
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {
        for (auto r = rx.try_recv(); r.status() == runtime::BroadcastStatus::Value; r = rx.try_recv())
            got.emplace_back(r.value()->begin(), r.value()->end());
        return !got.empty();
    }));
    // Frames arrive in order, so a leftover piece of the long one would stand first in the list
    // and fail this comparison.
    EXPECT_EQ(got, std::vector<std::string>{"\x02 next"});
    // One warning for the whole frame, however many reads it was spread over.
    EXPECT_EQ(rig.logs.matching("grew too long").size(), 1u);
}

// A board that stays silent is escalated by count of failed turns: a firmware restart, then for
// native boards a reset pulse, then a declared fault. Each step is taken at most once.
TEST(SerialTask, RecoveryLadder) {
    struct Case {
        // The expected steps, given as the number of failed turns logged before each one. Zero
        // means that the step must not appear.
        const char* name;
        bool native;
        std::uint32_t verify_failures;
        int restart_at;  // failed turn of the restart (0: none)
        int pulse_at;
        int terminal_at;
    };
    // Both full ladders restart after turn 2 and give up after turn 6. Only the native one pulses,
    // after turn 4. A board that comes in with one failure on record has had its restart, so it
    // skips both steps and is declared faulty after turn 2.
    const std::vector<Case> cases = {
        {"bridge", false, 0, 2, 0, 6},
        {"native", true, 0, 2, 4, 6},
        {"restarted before", true, 1, 0, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto fake = rig.hub->add("/dev/ttyACM1");  // a silent board
        auto handle = rig.attach("/dev/ttyACM1", c.native, c.verify_failures);
        // Seven failures are one more than the latest terminal step, so the counts below also show
        // that nothing is repeated after turn 6.
        ASSERT_TRUE(eventually([&] { return rig.logs.matching("still failing").size() >= 7; }, 10s));
        // Which failed turn each step followed: count the DEBUG lines before it.
        auto turn_of = [&](std::string_view needle) {
            // The failing line is logged before the step it leads to, so the count at the first
            // match is the turn number. With two failing lines ahead of the restart line it
            // returns 2. A step that is absent gives 0, the table's value for none.
            int turns = 0;
            for (const auto& l : rig.logs.lines()) {
                if (l.find("still failing") != std::string::npos) ++turns;
                if (l.find(needle) != std::string::npos) return turns;
            }
            return 0;
        };
        EXPECT_EQ(turn_of("sending firmware `restart`"), c.restart_at);
        EXPECT_EQ(turn_of("pulsing USB-JTAG"), c.pulse_at);
        EXPECT_EQ(turn_of("Chip fault declared"), c.terminal_at);
        EXPECT_EQ(rig.logs.matching("Chip fault declared").size(), 1u);
        EXPECT_EQ(handle->fault.with([](auto& f) { return f.value_or(""); }), tessaline::serial::kTerminalFaultText);
        // The log only says that a restart was meant. The bytes that reached the port show that it
        // was sent, and how often.
        const std::string written = fake->written();
        std::size_t restarts = 0;
        for (auto at = written.find("\r\nrestart\r\n"); at != std::string::npos;
             at = written.find("\r\nrestart\r\n", at + 1))
            ++restarts;
        EXPECT_EQ(restarts, c.restart_at ? 1u : 0u);
        // A restart adds one to the count the board came with: 0 + 1 for the first two cases. The
        // third sends none and stays at 1.
        EXPECT_EQ(handle->verify_failures.load(), c.verify_failures + (c.restart_at ? 1u : 0u));
        EXPECT_EQ(rig.logs.matching("USB-JTAG reset pulse sent").size(), c.pulse_at ? 1u : 0u);
    }
}

// Re-verification would write to the board in the middle of a run, so it must wait until
// collecting ends, and it must stop once a turn succeeds.
TEST(SerialTask, NoReverificationWhileCollectingAndAGoodTurnStopsTheLadder) {
    const Timing timing = fast_timing();
    Rig rig(timing);
    auto fake = rig.hub->add("/dev/ttyUSB8");
    auto handle = rig.attach("/dev/ttyUSB8");
    // Set right after attach. The opening exchange still runs and fails on the silent board; only
    // the later turns are held back.
    handle->collecting.store(true);
    ASSERT_TRUE(eventually([&] { return rig.logs.matching("Firmware not verified").size() == 1; }));
    // Taken after the failure was logged, so the record holds the complete first exchange and any
    // further byte would come from a turn.
    const std::string first_exchange = fake->written();
    // While collecting, the task logs its throughput every metrics period, which is longer
    // than the re-verification period: a turn would have been due before the first of those
    // lines and taken before the second, and it holds the task until its exchange ends.
    ASSERT_GT(timing.metrics_period, timing.reverify_period);
    ASSERT_TRUE(eventually([&] { return rig.logs.matching("/dev/ttyUSB8: serial_in=").size() >= 2; }));
    EXPECT_EQ(fake->written(), first_exchange);
    EXPECT_TRUE(rig.logs.matching("still failing").empty());

    fake->reply_to("info\r\n", kBlock);
    // The reply is scripted before the flag is cleared, so the first turn after the run already
    // finds a board that answers.
    handle->collecting.store(false);
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    EXPECT_EQ(rig.logs.matching("Firmware verified on retry").size(), 1u);
    // Marks the end of the successful turn in the written bytes. What follows this position must
    // be the three markers alone.
    const auto turns = fake->written().size();
    // The turns stopped. Had they not, the next one would be due within a period of the good
    // one and stay due until taken: each line sent after that moment is taken by a pass of the
    // task's loop in which that turn is due too (a line goes once the one before is written).
    std::this_thread::sleep_for(timing.reverify_period);
    for (const char* line : {"marker-1", "marker-2", "marker-3"}) {
        ASSERT_EQ(handle->command_tx.try_send(line), runtime::SendStatus::Sent);
        ASSERT_TRUE(fake->wait_written(std::string(line) + "\r\n", 10s));
    }
    // An "info" between or before the markers would mean that a turn was still being taken on a
    // verified board.
    EXPECT_EQ(fake->written().substr(turns), "marker-1\r\nmarker-2\r\nmarker-3\r\n");
}

// Two things that do not depend on others: counting frames goes on with nobody subscribed, and
// commands are written even when the board did not verify.
TEST(SerialTask, ThroughputWithoutSubscribersAndCommandsOnAnUnverifiedBoard) {
    Timing timing = fast_timing();
    timing.reverify_period = 60s;
    Rig rig(timing);
    auto fake = rig.hub->add("/dev/ttyUSB10");  // silent: stays unverified
    auto handle = rig.attach("/dev/ttyUSB10");
    ASSERT_TRUE(eventually([&] { return rig.logs.matching("Firmware not verified").size() == 1; }));
    // The connection has no gate for command lines.
    ASSERT_EQ(handle->command_tx.try_send("set-log-mode --mode=serialized"), runtime::SendStatus::Sent);
    ASSERT_TRUE(fake->wait_written("set-log-mode --mode=serialized\r\n", 2s));

    handle->collecting.store(true);
    // The empty frame is the one dropped after the command line. The other two are binary and
    // counted.
    fake->push(frame_bytes("") + frame_bytes("\x01\x02") + frame_bytes("\x03\x04"));
    ASSERT_TRUE(eventually(
        [&] {
            // The two counters part here: two frames came in, but with no subscriber none counts
            // as sent out.
            return rig.logs.count_event(bravolt::Level::Debug, "csi_metrics",
                                        "/dev/ttyUSB10: serial_in=2/s broadcast_out=0/s ws_clients=0") == 1;
        },
        2s));
}

// A board with an older protocol, or none stated, is still verified, and the mismatch is only a
// warning. The text must tell a missing number from a stated one.
TEST(SerialTask, ProtocolWarningShowsTheOptionalForm) {
    struct Case {
        std::string protocol_line;
        const char* shown;
    };
    for (const Case& c : std::vector<Case>{{"protocol=3\r\n", "Some(3)"}, {"", "None"}}) {
        Rig rig;
        auto fake = rig.hub->add("/dev/ttyUSB9");
        // The block has no chip line either, which is why the log is also searched for the unknown
        // chip wording below.
        fake->reply_to("info\r\n", "MORROWFIN/0.4.0\r\n" + c.protocol_line + "END-INFO\r\n");
        auto handle = rig.attach("/dev/ttyUSB9");
        ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
        EXPECT_EQ(rig.logs.count_event(bravolt::Level::Warn, "tessaline::serial",
                                       std::string("Firmware speaks CLI protocol ") + c.shown +
                                           "; this host targets 4 \u2014 composed commands may misparse, reflash "
                                           "advised"),
                  1u)
            << testing::PrintToString(rig.logs.lines());
        EXPECT_NE(rig.logs.matching("unknown chip").size(), 0u);
    }
}

// A board known by its USB serial is looked up in the port list before each open, so the task goes
// to the new name without first trying the old one.
TEST(SerialTask, FollowsABoardThatReenumeratedBySerial) {
    Rig rig;
    auto old_port = rig.hub->add("/dev/ttyACM2");
    // Opening the old name would fail anyway. The open count checked at the end shows that it was
    // not even tried.
    old_port->fail_opens("No such file or directory");
    auto new_port = rig.hub->add("/dev/ttyACM7");
    new_port->reply_to("info\r\n", kBlock);
    tessaline::serial::PortEntry entry;
    entry.name = "/dev/ttyACM7";
    entry.kind = tessaline::serial::PortKind::Usb;
    entry.vid = 0x303A;
    // Lower case with colons here, upper case with dashes in the attach below: the two must match
    // because case and punctuation are ignored.
    entry.serial = "f0:f5:bd:01:02:03";
    rig.ports->set({entry});
    auto handle = rig.attach("/dev/ttyACM2", true, 0, std::string("F0-F5-BD-01-02-03"));
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    // The handle keeps the name it was attached with, even though the task now works on another
    // port.
    EXPECT_EQ(handle->port, "/dev/ttyACM2");
    EXPECT_EQ(rig.logs.matching("re-enumerated").size(), 1u);
    EXPECT_EQ(old_port->open_count(), 0);
    // A serial made of punctuation only never resolves.
    EXPECT_EQ(tessaline::serial::resolve_port_by_serial("::--", *rig.ports), std::nullopt);
    // The bare digits match too, so a serial written without separators resolves to the same port.
    EXPECT_EQ(tessaline::serial::resolve_port_by_serial("F0F5BD010203", *rig.ports), "/dev/ttyACM7");
}

// A native board, known by the serial number its port lists, is verified on its port; then the
// port carries another board and the link ends. The task does not open that port again (it
// would verify the other board as this one) until a port lists the board's serial again.
TEST(SerialTask, ABoardKnownByItsListedSerialOpensOnlyAPortThatListsIt) {
    Rig rig;
    const auto listed = [](const char* name, const char* serial) {
        tessaline::serial::PortEntry entry;
        entry.name = name;
        entry.kind = tessaline::serial::PortKind::Usb;
        entry.vid = 0x303A;
        entry.serial = serial;
        return entry;
    };
    auto first = rig.hub->add("/dev/ttyACM0");
    first->reply_to("info\r\n", kBlock);
    rig.ports->set({listed("/dev/ttyACM0", "F0:F5:BD:01:02:03")});
    // The serial is passed twice: once as the number to follow and once as the number the port is
    // known to list. The second is what makes the task hold back when no port shows it.
    auto handle = rig.attach("/dev/ttyACM0", true, 0, std::string("F0:F5:BD:01:02:03"), std::string("F0:F5:BD:01:02:03"));
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));

    // The list has to change before the link ends. In the other order the task could look up the
    // board, still find its serial on the old port and reconnect there. The new serial differs
    // only in its last digit.
    rig.ports->set({listed("/dev/ttyACM0", "F0:F5:BD:01:02:04")});
    first->push_eof();
    ASSERT_TRUE(eventually([&] { return !rig.logs.matching("is listed on no port").empty(); }));
    // The full text is checked, because it names both the missing serial and the port that is
    // being left alone.
    EXPECT_EQ(rig.logs.matching("F0:F5:BD:01:02:03 is listed on no port; not opening /dev/ttyACM0 until it is back")
                  .size(),
              1u);
    EXPECT_FALSE(handle->verified.load());

    // The port exists in the hub before the list names it, so the task cannot pick the name up and
    // find nothing to open.
    auto back = rig.hub->add("/dev/ttyACM3");
    back->reply_to("info\r\n", kBlock);
    // The other board keeps its place on the old port, so the task must choose by serial and not
    // by the first USB entry.
    rig.ports->set({listed("/dev/ttyACM0", "F0:F5:BD:01:02:04"), listed("/dev/ttyACM3", "F0:F5:BD:01:02:03")});
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    EXPECT_EQ(handle->current_port(), "/dev/ttyACM3");
    // Just the first connection: while the board was away the task did not open the port that the
    // other board had taken.
    EXPECT_EQ(first->open_count(), 1);
}

// Every event of the serial task writes its values into its message and carries no field.
TEST(SerialTask, LogTextsCarryTheirValues) {
    using bravolt::Level;
    using tessaline::serial::kLogTarget;
    using tessaline::serial::kMetricsTarget;
    // An event matches only if level, target and the whole message agree. The target defaults to
    // the serial task's own; the throughput line alone overrides it.
    struct Event {
        Level level;
        std::string message;
        std::string_view target = kLogTarget;
    };
    // `run` starts the scene and may return while the task is still working. The loop at the end
    // waits for each event, and the order in the table is not checked.
    struct Case {
        const char* name;
        std::function<void(Rig&)> run;  // sets the scene; the events then come on their own
        std::vector<Event> events;
    };
    const std::string fault_loop =
        "USB-JTAG reset loop (rst:0x15 USB_UART_HPSYS) \u2014 known ESP32-C5/C6 post-flash wedge; software reset "
        "cannot recover it. Power-cycle the USB port: replug the board, or `uhubctl -a cycle` on a power-switchable "
        "hub.";
    const std::string timed_out = "info command timed out; firmware may not be morrowfin";
    const std::string unverified_tail =
        ". Command endpoints will return 412 Precondition Failed until verification succeeds.";
    // Builds a scene with a board that gives no answers. Capturing by copy matters, because the
    // returned function runs long after this call and its parameters are gone.
    auto silent = [](const char* port, bool native, std::function<void(FakePort&)> fault = {}) {
        return [=](Rig& rig) {
            auto fake = rig.hub->add(port);
            // The fault is put in place before attach starts the task, so that the very first open
            // or line change already meets it.
            if (fault) fault(*fake);
            rig.attach(port, native);
        };
    };
    // A bridge board that verifies; then `then` acts on it.
    auto verified = [](const char* port, std::function<void(FakePort&, DeviceHandle&)> then) {
        return [=](Rig& rig) {
            auto fake = rig.hub->add(port);
            fake->reply_to("info\r\n", kBlock);
            auto handle = rig.attach(port);
            // In a function like this ASSERT leaves the scene only. The test then goes on to the
            // events and reports the missing ones.
            ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
            then(*fake, *handle);
        };
    };
    // The bridge that cannot lower RTS passes 2 to fail_lines, which lets two changes through: DTR
    // off and RTS on succeed, and the third, RTS off, fails. With no number the first change fails
    // already, and the raise is what gets reported.
    const std::vector<Case> cases = {
        {"bridge board from open to unplug",
         [](Rig& rig) {
             auto fake = rig.hub->add("/dev/ttyUSB0");
             fake->reply_to("info\r\n", kBlock);
             auto handle = rig.attach("/dev/ttyUSB0");
             ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
             handle->collecting.store(true);
             ASSERT_EQ(handle->command_tx.try_send("set-wifi --sta-ssid='home' --sta-password='hunter22'"),
                       runtime::SendStatus::Sent);
             // The frames are pushed only after the line is written. Pushed earlier, the empty one
             // could be used up before the command, and the text frame would be dropped in its
             // place.
             ASSERT_TRUE(fake->wait_written("hunter22'\r\n", 2s));
             // The frame after a command line is dropped; then a text frame and a binary one.
             fake->push(frame_bytes("") + frame_bytes("board says hi \r\n") + frame_bytes("\x01\x02"));
             // The task is cancelled only after the throughput line is out, because a stopped task
             // would not write it any more.
             ASSERT_TRUE(eventually([&] { return !rig.logs.matching("serial_in=1/s").empty(); }, 2s));
             handle->cancel.cancel();
         },
         {{Level::Info, "ESP32 reset on connect via RTS (/dev/ttyUSB0)"},
          {Level::Info, "Opened serial port /dev/ttyUSB0 @ 115200 baud"},
          {Level::Info, "Firmware verified: morrowfin/0.5.0 (esp32c6)"},
          {Level::Debug, "\u2192 ESP32: set-wifi --sta-ssid='home' --sta-password=<redacted>"},
          {Level::Info, "/dev/ttyUSB0 firmware: board says hi"},
          {Level::Debug, "/dev/ttyUSB0: serial_in=1/s broadcast_out=0/s ws_clients=0", kMetricsTarget},
          {Level::Info, "Device unplugged \u2014 shutting down serial task (/dev/ttyUSB0)"}}},
        {"native board with failing lines and purge, stale output and an older protocol",
         [](Rig& rig) {
             auto fake = rig.hub->add("/dev/ttyACM0");
             fake->fail_lines("Inappropriate ioctl for device");
             fake->fail_purge("purge refused");
             // Twelve bytes with the "\r\n", the number in the expected drain message. The purge
             // is refused in this scene, so they are still there when the board is quieted and
             // drained.
             fake->push("boot noise\r\n");
             fake->reply_to("info\r\n", "MORROWFIN/0.4.0\r\nprotocol=3\r\nEND-INFO\r\n");
             rig.attach("/dev/ttyACM0", true);
         },
         {{Level::Info,
           "Skipping RTS auto-reset on /dev/ttyACM0 (native USB-Serial-JTAG; reset would re-enumerate the port); "
           "RTS/DTR released (RTS first \u2014 DTR-first warm-resets the chip)"},
          {Level::Warn, "Failed to clear stale port buffers on /dev/ttyACM0: purge refused"},
          {Level::Info, "Drained 12 bytes of stale stream on /dev/ttyACM0 before verify"},
          {Level::Info, "Firmware verified: morrowfin/0.4.0 (unknown chip)"},
          {Level::Warn,
           "Firmware speaks CLI protocol Some(3); this host targets 4 \u2014 composed commands may misparse, reflash "
           "advised"}}},
        {"bridge whose RTS cannot be raised",
         silent("/dev/ttyUSB1", false, [](FakePort& p) { p.fail_lines("Inappropriate ioctl for device"); }),
         {{Level::Warn, "Failed to assert RTS on /dev/ttyUSB1: Inappropriate ioctl for device"}}},
        {"bridge whose RTS cannot be lowered",
         silent("/dev/ttyUSB1", false, [](FakePort& p) { p.fail_lines("Inappropriate ioctl for device", 2); }),
         {{Level::Warn, "Failed to deassert RTS on /dev/ttyUSB1: Inappropriate ioctl for device"}}},
        {"port that cannot be opened",
         silent("/dev/ttyUSB1", false, [](FakePort& p) { p.fail_opens("Permission denied"); }),
         {{Level::Warn, "Failed to open serial port /dev/ttyUSB1: Permission denied. Retrying..."}}},
        {"board that came back under another name",
         [](Rig& rig) {
             // Neither name leads to a verified board here. The one event of interest, the move to
             // the new name, is logged before any exchange.
             rig.hub->add("/dev/ttyACM2")->fail_opens("No such file or directory");
             rig.hub->add("/dev/ttyACM7");
             tessaline::serial::PortEntry entry;
             entry.name = "/dev/ttyACM7";
             entry.kind = tessaline::serial::PortKind::Usb;
             entry.serial = "f0:f5:bd:01:02:03";
             rig.ports->set({entry});
             rig.attach("/dev/ttyACM2", false, 0, std::string("F0-F5-BD-01-02-03"));
         },
         {{Level::Info, "F0-F5-BD-01-02-03 moved /dev/ttyACM2 -> /dev/ttyACM7 (re-enumerated); following it"}}},
        {"silent bridge board climbs the recovery ladder", silent("/dev/ttyUSB2", false),
         {{Level::Warn, "Firmware not verified on /dev/ttyUSB2: " + timed_out + unverified_tail},
          {Level::Debug, "Re-verify on /dev/ttyUSB2 still failing: " + timed_out},
          {Level::Warn, "Device on /dev/ttyUSB2 unverified after 2 attempts \u2014 sending firmware `restart`"},
          {Level::Error,
           "Chip fault declared on /dev/ttyUSB2: " + std::string(tessaline::serial::kTerminalFaultText)}}},
        {"silent native board whose reset pulse fails",
         silent("/dev/ttyACM3", true, [](FakePort& p) { p.fail_lines("Inappropriate ioctl for device"); }),
         {{Level::Warn,
           "Device on /dev/ttyACM3 still unverified \u2014 pulsing USB-JTAG DTR/RTS reset (best-effort)"},
          {Level::Warn,
           "USB-JTAG reset pulse failed on /dev/ttyACM3: RTS assert failed: Inappropriate ioctl for device"}}},
        {"silent native board whose reset pulse is sent", silent("/dev/ttyACM4", true),
         {{Level::Info,
           "USB-JTAG reset pulse sent on /dev/ttyACM4; if the chip honors it, the port re-enumerates and "
           "re-verifies"}}},
        {"quiet write on a native board stalls",
         silent("/dev/ttyACM5", true, [](FakePort& p) { p.stall_writes(true); }),
         {{Level::Warn, "Quiesce write on /dev/ttyACM5 timed out \u2014 USB endpoint may be wedged"}}},
        {"board in a reset loop",
         [](Rig& rig) {
             // The banner appears twice in one reply, and that repetition is what the expected
             // message calls a reset loop.
             rig.hub->add("/dev/ttyUSB3")
                 ->reply_to("info\r\n", "rst:0x15 (USB_UART_HPSYS)\r\nrst:0x15 (USB_UART_HPSYS)\r\n");
             rig.attach("/dev/ttyUSB3");
         },
         {{Level::Warn, "Firmware not verified on /dev/ttyUSB3: " + fault_loop + unverified_tail},
          {Level::Error, "Chip fault detected on /dev/ttyUSB3: " + fault_loop}}},
        {"board that answers a later turn",
         [](Rig& rig) {
             auto fake = rig.hub->add("/dev/ttyUSB4");
             rig.attach("/dev/ttyUSB4");
             // The reply is added only after a turn has failed. Answering sooner would verify the
             // board in the opening exchange, which logs a different text.
             ASSERT_TRUE(eventually([&] { return !rig.logs.matching("still failing").empty(); }));
             fake->reply_to("info\r\n", kBlock);
         },
         {{Level::Info, "Firmware verified on retry: morrowfin/0.5.0 (esp32c6)"}}},
        {"link lost during a re-verification turn",
         [](Rig& rig) {
             auto fake = rig.hub->add("/dev/ttyUSB4");
             rig.attach("/dev/ttyUSB4");
             ASSERT_TRUE(eventually([&] { return !rig.logs.matching("still failing").empty(); }));
             // Writes begin to fail once the turns are under way, so the error comes up inside a
             // turn and is logged as a link error of the re-verification.
             fake->fail_writes("Input/output error");
         },
         {{Level::Warn,
           "Serial link error during re-verify on /dev/ttyUSB4: Serial write error: Input/output error"}}},
        {"end of stream", verified("/dev/ttyUSB5", [](FakePort& p, DeviceHandle&) { p.push_eof(); }),
         {{Level::Warn, "Serial port /dev/ttyUSB5 closed (EOF)"},
          {Level::Warn, "ESP32 disconnected on /dev/ttyUSB5; waiting for reconnect..."}}},
        {"read error",
         verified("/dev/ttyUSB6",
                  [](FakePort& p, DeviceHandle&) {
                      p.push_read_error("device reports readiness to read but returned no data");
                  }),
         {{Level::Error,
           "Serial read error on /dev/ttyUSB6: device reports readiness to read but returned no data"}}},
        {"failed command write",
         verified("/dev/ttyUSB7",
                  [](FakePort& p, DeviceHandle& h) {
                      // Writes must fail before the line is queued, or the task could send it
                      // first and no error would follow.
                      p.fail_writes("Input/output error");
                      ASSERT_EQ(h.command_tx.try_send("stop"), runtime::SendStatus::Sent);
                  }),
         {{Level::Error, "Serial write error: Input/output error"}}},
    };
    // The stale output a native board left is drained however late it comes in.
    Timing timing = fast_timing();
    timing.quiesce_drain = 500ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case gives it an empty log and an empty hub, so cases may reuse port
        // names. The rig lives until the events are checked, which lets a silent board go on
        // climbing the ladder meanwhile.
        Rig rig(timing);
        c.run(rig);
        for (const auto& e : c.events) {
            // The message on failure lists every captured line, since a text that is off by one
            // character would otherwise show only as a time-out.
            EXPECT_TRUE(eventually([&] { return rig.logs.count_event(e.level, e.target, e.message) > 0; }))
                << e.message << "\n" << testing::PrintToString(rig.logs.lines());
        }
    }
}

// The other tests shorten these waits, so only this one holds the defaults that a real connection
// uses. A change to a default must be made here as well.
TEST(SerialTask, ProductionTimings) {
    const Timing t;
    EXPECT_EQ(t.retry_wait, 800ms);
    EXPECT_EQ(t.rts_pulse, 100ms);
    EXPECT_EQ(t.settle, 700ms);
    EXPECT_EQ(t.write_limit, 2000ms);
    EXPECT_EQ(t.info_reply, 2000ms);
    EXPECT_EQ(t.quiesce_drain, 500ms);
    EXPECT_EQ(t.metrics_period, 1000ms);
    EXPECT_EQ(t.reverify_period, 3000ms);
    // The length stands in for the text itself: an edit that changes it fails here, even though
    // the ladder tests compare against the same constant and would still pass.
    EXPECT_EQ(tessaline::serial::kTerminalFaultText.size(), 254u);
}

}  // namespace
