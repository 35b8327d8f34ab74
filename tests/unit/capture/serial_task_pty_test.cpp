// The serial task against simulated boards on pseudo-terminals, through the real port backend.
#include "capture/serial_task.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "capture/decode.hpp"
#include "runtime/runtime.hpp"
#include "support/board_sim/pty_board.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "unit/runtime/harness.hpp"

namespace {

using namespace std::chrono_literals;
using boardsim::BoardConfig;
using boardsim::Personality;
using boardsim::PtyBoard;
using tessaline::serial::SerialEnvironment;
using tessaline::serial::Timing;
using tessaline::state::DeviceAttachSpec;
using tessaline::state::DeviceHandle;
using tessaline::state::DeviceRegistry;

using runtime_test::eventually;

// The port list as the simulated boards keep it in their ports file.
class FileEnumerator final : public tessaline::serial::PortEnumerator {
public:
    explicit FileEnumerator(std::shared_ptr<boardsim::PortsFile> file) : file_(std::move(file)) {}
    util::Result<std::vector<tessaline::serial::PortEntry>> list_ports() const override { return file_->entries(); }

private:
    std::shared_ptr<boardsim::PortsFile> file_;
};

Timing pty_timing() {
    Timing t;
    t.retry_wait = 100ms;
    t.rts_pulse = 10ms;
    t.settle = 150ms;
    t.write_limit = 1s;
    t.info_reply = 3s;  // a board that answers does so in time, however loaded the machine
    t.quiesce_drain = 100ms;
    t.metrics_period = 200ms;
    t.reverify_period = 300ms;
    return t;
}

BoardConfig quick(BoardConfig c = {}) {
    c.boot_time = 30ms;
    c.boot_loop_period = 100ms;
    return c;
}

struct PtyRig {
    explicit PtyRig(Timing timing = pty_timing()) {
        auto env = std::make_shared<SerialEnvironment>();
        env->executor = rt.executor();
        env->opener = std::make_shared<tessaline::serial::PosixPortOpener>(rt.executor());
        env->enumerator = std::make_shared<FileEnumerator>(ports);
        env->timing = timing;
        registry = DeviceRegistry::with_profile(nullptr, env);
    }
    ~PtyRig() {
        for (auto& h : attached) h->cancel.cancel();
        for (auto& h : attached) eventually([&] { return h->command_tx.is_closed(); }, 10s);
    }
    std::shared_ptr<DeviceHandle> attach(const PtyBoard& board, bool native,
                                         std::optional<std::string> usb_serial = std::nullopt) {
        DeviceAttachSpec spec;
        spec.key = "board";
        spec.port = board.port_name();
        spec.baud = 115200;
        spec.native_usb_jtag = native;
        spec.usb_serial = std::move(usb_serial);
        attached.push_back(registry->attach(spec));
        return attached.back();
    }

    testsupport::LogCapture logs{"trace"};
    testsupport::TempDir dir;
    std::shared_ptr<boardsim::PortsFile> ports = std::make_shared<boardsim::PortsFile>(dir.path() / "ports.json");
    runtime::Runtime rt{runtime::Runtime::Options{2, 4}};
    std::shared_ptr<DeviceRegistry> registry;
    std::vector<std::shared_ptr<DeviceHandle>> attached;
};

TEST(SerialTaskPty, CaptureRunForwardsDecodableFramesAndLogsTextLines) {
    PtyRig rig;
    BoardConfig config = quick();
    config.frames_per_second = 300;
    config.text_every = 1;  // the run's output ends on a text frame, which the test waits for
    config.lone_zero_every = 7;
    PtyBoard board(config);
    auto handle = rig.attach(board, false);
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    EXPECT_EQ(handle->info.with([](auto& i) { return i ? i->chip.value_or("") : ""; }), "esp32c6");
    // A pty has no control lines: the reset is cut short, and the connection goes on.
    EXPECT_EQ(rig.logs.matching("Failed to assert RTS").size(), 1u);

    // Outside a run nothing reaches a subscriber.
    auto rx = handle->frame_tx.subscribe();
    ASSERT_TRUE(handle->try_start_collecting());
    ASSERT_EQ(handle->command_tx.try_send("set-log-mode --mode=serialized"), runtime::SendStatus::Sent);
    ASSERT_EQ(handle->command_tx.try_send("start"), runtime::SendStatus::Sent);
    ASSERT_TRUE(board.board().wait_frames(40, 10s));

    std::vector<tessaline::state::Frame> frames;
    ASSERT_TRUE(eventually([&] {
        for (auto r = rx.try_recv(); r.status() == runtime::BroadcastStatus::Value; r = rx.try_recv())
            frames.push_back(*r.value());
        return frames.size() >= 30;
    }));
    const auto variant = *tessaline::csi::ChipVariant::from_chip_str("esp32c6");
    std::size_t csi = 0;
    for (const auto& f : frames) {
        auto decoded = tessaline::csi::decode_frame(f, variant);
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        if (std::holds_alternative<tessaline::csi::DecodedCsi>(decoded.value())) ++csi;
    }
    EXPECT_GE(csi, 25u);
    // Text log frames of the run are logged, never broadcast.
    EXPECT_FALSE(rig.logs.matching(" firmware: ").empty());
    ASSERT_TRUE(eventually([&] { return !rig.logs.matching("csi_metrics").empty(); }));

    // Stopping as the pool does: the board is told "q", its output is taken to the end (its
    // last text frame) while the run still counts, then the flag is cleared; the CLI works
    // again. The "q" goes straight to the board: the serial task drops the frame that follows
    // a line it writes, which could be the run's last.
    const std::string stop = "q\r\n";
    board.board().feed(std::span(reinterpret_cast<const std::uint8_t*>(stop.data()), stop.size()));
    ASSERT_TRUE(eventually([&] { return !board.board().running(); }));
    const std::string last = "csi: " + std::to_string(board.board().frames_sent()) + " frames streamed";
    ASSERT_TRUE(eventually([&] { return !rig.logs.matching(last).empty(); }));
    handle->collecting.store(false);
    auto [tx, reply_rx] = runtime::Oneshot<tessaline::state::InfoReply>::create();
    ASSERT_EQ(handle->info_tx.try_send(tessaline::state::InfoRequest{std::move(tx)}), runtime::SendStatus::Sent);
    std::optional<tessaline::state::InfoReply> reply;
    ASSERT_TRUE(eventually([&] {
        auto r = reply_rx.try_recv();
        if (r.has_value()) reply = std::move(r).take();
        return reply.has_value();
    }));
    ASSERT_TRUE(std::holds_alternative<tessaline::serial::DeviceInfo>(*reply)) << std::get<std::string>(*reply);
    const auto lines = board.board().received();
    std::vector<std::string> texts;
    for (const auto& l : lines) texts.push_back(l.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "set-log-mode --mode=serialized"), texts.end());
}

TEST(SerialTaskPty, FollowsANativeBoardAcrossReenumerationAndUnplug) {
    PtyRig rig;
    BoardConfig config = quick();
    config.native = true;
    boardsim::PtyOptions options;
    options.ports_file = rig.ports;
    PtyBoard board(config, options);
    const std::string first = board.port_name();
    auto handle = rig.attach(board, true, config.mac);
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    EXPECT_EQ(rig.logs.matching("Skipping RTS auto-reset").size(), 1u);
    const auto first_connection = handle->connections.load();
    EXPECT_GE(first_connection, 1u);

    board.reenumerate(200ms);
    ASSERT_TRUE(eventually([&] { return !rig.logs.matching(" closed (EOF)").empty(); }));
    ASSERT_TRUE(eventually([&] { return !rig.logs.matching("re-enumerated").empty(); }));
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    EXPECT_NE(board.port_name(), first);
    EXPECT_EQ(handle->port, first);
    // The handle tells where the task is now, and that it is a later connection.
    EXPECT_EQ(handle->current_port(), board.port_name());
    EXPECT_GT(handle->connections.load(), first_connection);
    auto moved = rig.logs.matching("re-enumerated").front();
    EXPECT_NE(moved.find(board.port_name()), std::string::npos);

    // Unplugged: opens of its last name fail and are retried until the board is back.
    const std::string last_port = board.port_name();
    board.unplug();
    ASSERT_TRUE(eventually([&] { return rig.logs.matching("Failed to open serial port " + last_port).size() >= 2; }));
    EXPECT_FALSE(handle->verified.load());
    board.plug_in();
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
}

TEST(SerialTaskPty, FaultPersonalitiesOnTheFirstExchange) {
    struct Case {
        Personality personality;
        std::string error_starts;              // in the "Firmware not verified" warning
        std::optional<std::string> fault_starts;  // recorded in the handle
    };
    const std::vector<Case> cases = {
        {Personality::Silent, "info command timed out", std::nullopt},
        {Personality::NoEndInfo, "info command timed out", std::nullopt},
        {Personality::ResetLoop, "USB-JTAG reset loop", std::string("USB-JTAG reset loop")},
        {Personality::BootLoop, "boot loop: ROM banner repeating", std::string("boot loop")},
    };
    Timing timing = pty_timing();
    timing.reverify_period = 60s;  // the first exchange alone
    timing.info_reply = 1500ms;    // none of these boards answers
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.personality));
        PtyRig rig(timing);
        BoardConfig config = quick();
        config.personality = c.personality;
        PtyBoard board(config);
        auto handle = rig.attach(board, false);
        ASSERT_TRUE(eventually([&] { return !rig.logs.matching("Firmware not verified").empty(); }));
        EXPECT_NE(rig.logs.matching("Firmware not verified").front().find(c.error_starts), std::string::npos)
            << rig.logs.matching("Firmware not verified").front();
        EXPECT_FALSE(handle->verified.load());
        if (c.fault_starts) {  // recorded just after the warning
            ASSERT_TRUE(eventually([&] { return !rig.logs.matching("Chip fault detected").empty(); }));
        }
        const auto fault = handle->fault.with([](auto& f) { return f; });
        EXPECT_EQ(fault.has_value(), c.fault_starts.has_value());
        if (fault && c.fault_starts) {
            EXPECT_TRUE(fault->starts_with(*c.fault_starts)) << *fault;
        }
        EXPECT_EQ(rig.logs.matching("Chip fault detected").size(), c.fault_starts ? 1u : 0u);
    }
}

TEST(SerialTaskPty, BootFaultPrintedWhileSettlingIsFoundInTheDrainedStream) {
    struct Case {
        Personality personality;
        const char* fault_starts;
    };
    const std::vector<Case> cases = {
        {Personality::Halted, "chip halted after a USB-JTAG-triggered reset"},
        {Personality::DownloadMode, "chip is stuck in ROM download mode"},
    };
    Timing timing = pty_timing();
    timing.settle = 800ms;
    timing.info_reply = 150ms;
    timing.reverify_period = 200ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault_starts);
        PtyRig rig(timing);
        BoardConfig config = quick();
        config.native = true;
        config.personality = c.personality;
        PtyBoard board(config);
        auto handle = rig.attach(board, true);
        // The chip resets on its own while the host settles: a native board is quieted and
        // drained before the exchange, and the drained bytes show the fault.
        ASSERT_TRUE(eventually([&] { return !rig.logs.matching("Opened serial port").empty(); }));
        ASSERT_TRUE(eventually([&] { return board.host_connected(); }, 500ms));
        board.board().reset();
        ASSERT_TRUE(eventually([&] { return !rig.logs.matching("Chip fault detected").empty(); })) << [&] {
            std::string all;
            for (auto& l : rig.logs.lines()) all += l.substr(0, 400) + "\n";
            return all;
        }();
        EXPECT_EQ(rig.logs.matching("bytes of stale stream on").size(), 1u);
        EXPECT_TRUE(handle->fault.with([&](auto& f) { return f && f->starts_with(c.fault_starts); }));
        // Later turns fail quietly; the terminal step keeps the recorded fault.
        ASSERT_TRUE(eventually([&] { return rig.logs.matching("still failing").size() >= 6; }, 15s));
        EXPECT_TRUE(rig.logs.matching("Chip fault declared").empty());
        EXPECT_EQ(rig.logs.matching("Chip fault detected").size(), 1u);
        EXPECT_TRUE(handle->fault.with([&](auto& f) { return f && f->starts_with(c.fault_starts); }));
    }
}

TEST(SerialTaskPty, RestartRecoversABoardThatAnswersOnlyAfterIt) {
    PtyRig rig;
    BoardConfig config = quick();
    config.answer_only_after_restart = true;
    PtyBoard board(config);
    auto handle = rig.attach(board, false);
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }, 15s));
    EXPECT_EQ(board.board().restarts(), 1);
    EXPECT_EQ(rig.logs.matching("sending firmware `restart`").size(), 1u);
    EXPECT_EQ(rig.logs.matching("Firmware verified on retry").size(), 1u);
    EXPECT_EQ(handle->verify_failures.load(), 0u);
    EXPECT_FALSE(handle->fault.with([](auto& f) { return bool(f); }));
}

TEST(SerialTaskPty, NativeLadderReportsTheFailedPulseAndDeclaresTheFault) {
    Timing timing = pty_timing();
    timing.info_reply = 150ms;
    timing.reverify_period = 200ms;
    PtyRig rig(timing);
    BoardConfig config = quick();
    config.native = true;
    config.personality = Personality::Silent;
    PtyBoard board(config);
    auto handle = rig.attach(board, true);
    ASSERT_TRUE(eventually([&] { return !rig.logs.matching("Chip fault declared").empty(); }, 20s));
    const auto failed = rig.logs.matching("USB-JTAG reset pulse failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed.front().find("RTS assert failed: "), std::string::npos) << failed.front();
    EXPECT_EQ(handle->fault.with([](auto& f) { return f.value_or(""); }), tessaline::serial::kTerminalFaultText);
}

TEST(SerialTaskPty, CancellationStopsTheTaskPromptlyAndReleasesThePort) {
    // Every period the task keeps is a day: a task that waited for one before it stopped
    // would never stop.
    Timing timing = pty_timing();
    timing.retry_wait = 24h;
    timing.metrics_period = 24h;
    timing.reverify_period = 24h;
    PtyRig rig(timing);
    BoardConfig config = quick();
    config.frames_per_second = 500;
    PtyBoard board(config);
    auto handle = rig.attach(board, false);
    ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
    handle->collecting.store(true);
    ASSERT_EQ(handle->command_tx.try_send("start"), runtime::SendStatus::Sent);
    ASSERT_TRUE(board.board().wait_frames(20, 5s));

    rig.registry->remove("board")->cancel.cancel();
    ASSERT_TRUE(eventually([&] { return handle->command_tx.is_closed() && handle->info_tx.is_closed(); }));
    EXPECT_EQ(rig.logs.matching("Device unplugged").size(), 1u);
    EXPECT_FALSE(handle->collecting.load());
    EXPECT_EQ(handle->info_tx.try_send(tessaline::state::InfoRequest{runtime::Oneshot<tessaline::state::InfoReply>::create().first}),
              runtime::SendStatus::Closed);
    // The port is free for the next user (the flasher, say).
    boost::asio::io_context io;
    EXPECT_TRUE(tessaline::serial::PosixSerialPort::open(io.get_executor(), board.port_name(), 115200).ok());
}

}  // namespace
