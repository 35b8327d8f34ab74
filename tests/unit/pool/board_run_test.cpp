// The pool driving a simulated board on a pseudo-terminal through the real serial task:
// configuration lines, a capture run decoded into CSI events, and the stop.
#include <gtest/gtest.h>

#include "boardconfig/command_builder.hpp"
#include "pool/producer.hpp"
#include "pool_harness.hpp"
#include "support/board_sim/pty_board.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace pooltest;

TEST(BoardRun, ApplyStartStreamAndStopOnASimulatedBoard) {
    testsupport::LogCapture log("info");
    boardsim::BoardConfig config;
    config.boot_time = 30ms;
    config.frames_per_second = 200;
    boardsim::PtyBoard board(config);

    runtime::Runtime rt{runtime::Runtime::Options{2, 4}};
    auto ports = std::make_shared<FakePorts>();
    ports->add(FakePorts::bridge(board.port_name(), "0001"));
    auto timing = short_timing();
    timing.verify_wait = 10s;
    // The board is idle once it has been silent for a second: a stream that is only late on a
    // loaded machine is not taken for a stopped one.
    timing.idle_window = 1s;
    timing.idle_limit = 30s;
    auto pool = pool_on_real_ports(rt, ports, timing);
    pool->note_detected("sim", board.port_name(), std::nullopt, false);

    // Configure: the gates pass once the serial task has verified the board.
    auto view = cantrel::default_view_for_chip("esp32c6");
    auto applied = block_on(rt, [&]() { return pool->apply_config("sim", std::string("esp32c6"), view.clone()); });
    ASSERT_TRUE(applied.ok()) << applied.error().message();
    const auto composed = cantrel::commands_for(view, "esp32c6").value();
    ASSERT_TRUE(eventually([&] { return board.board().config_lines().size() == composed.size(); }, 10s));
    std::vector<std::string> got;
    for (auto& l : board.board().config_lines()) got.push_back(l.text);
    EXPECT_EQ(got, composed);

    // Subscribe, start: frames become csi_frame events.
    auto subscribed = block_on(rt, [&]() { return pool->subscribe_csi("sim"); });
    ASSERT_TRUE(subscribed.ok()) << subscribed.error().message();
    auto [lane_tx, lane_rx] = runtime::Channel<pomerel::PoolServerMsg>::bounded(2048);
    ostrel::StopFlag stop;
    auto producer = ostrel::spawn_csi_producer("sim", std::move(subscribed.value().first), subscribed.value().second,
                                               pool->profile(), lane_tx, stop, std::nullopt);
    ASSERT_TRUE(producer.ok());
    ASSERT_TRUE(block_on(rt, [&]() { return pool->start_run("sim"); }).ok());
    ASSERT_TRUE(eventually([&] { return board.board().running(); }, 10s));  // the lines were queued; now they are in
    EXPECT_EQ(board.board().log_mode(), "serialized");
    ASSERT_TRUE(eventually([&] { return lane_rx.size() >= 20; }, 10s));
    auto first = lane_rx.try_recv();
    ASSERT_TRUE(first);
    const auto* frame = first->get_if<pomerel::events::CsiFrame>();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->frame.device, "sim");
    EXPECT_EQ(frame->frame.seq, 0u);

    // Stop: the board stops and the flag is clear.
    block_on(rt, [&]() { return pool->stop_run("sim"); });
    EXPECT_TRUE(eventually([&] { return !board.board().running(); }));  // it acts on "q" on a thread of its own
    EXPECT_FALSE(pool->registry()->get("sim")->collecting.load());
    EXPECT_TRUE(log.matching("board did not confirm it stopped collecting").empty());

    stop.cancel();
    producer.value().join();
    auto handle = pool->registry()->get("sim");
    pool->detach_and_forget("sim");
    EXPECT_TRUE(eventually([&] { return handle->command_tx.is_closed(); }, 10s));
}

}  // namespace
