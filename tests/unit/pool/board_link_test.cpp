// A configuration reaches a board on one connection, all of it or none of it: a link cut
// between its lines fails the apply (and the re-arm's replay), and the board that comes back
// gets none of the rest. Simulated boards behind in-memory ports, under the real serial task.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "boardconfig/command_builder.hpp"
#include "pool_harness.hpp"
#include "support/board_sim/fake_port_link.hpp"
#include "support/board_sim/sim_board.hpp"
#include "support/fake_port/fake_port.hpp"

namespace {

using namespace pooltest;

const std::string kPath = "/dev/ttyUSB0";
const std::string kId = "sim";

std::string link_cut(const std::string& id) {
    return id + ": the board's link was cut and its configuration was not applied (apply it again)";
}

std::vector<std::string> texts(const std::vector<boardsim::ReceivedLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

bool received(const boardsim::SimBoard& board, const std::string& text) {
    for (const auto& l : board.received())
        if (l.text == text) return true;
    return false;
}

// The pool, and the boards that are plugged in one after another at one path: a bridge board
// or a native one, each a new board that has just booted.
struct LinkRig {
    explicit LinkRig(bool native) : native(native) {
        auto timing = short_timing();
        timing.verify_wait = 10s;  // the serial task opens the port and verifies the board first
        pool = pool_on_ports(rt, hub, ports, timing);
        pool->note_detected(kId, kPath, std::nullopt, native);
    }
    ~LinkRig() {
        auto h = pool->registry()->get(kId);
        pool->detach_and_forget(kId);
        if (h) (void)eventually([&] { return h->command_tx.is_closed(); }, 10s);
    }

    // A new board at the path.
    boardsim::SimBoard& plug_in() {
        boardsim::BoardConfig config;
        config.native = native;
        config.boot_time = 10ms;
        boards.push_back(std::make_unique<boardsim::SimBoard>(config));
        auto& board = *boards.back();
        port = hub->add(kPath);
        boardsim::attach_to_fake_port(board, port);
        board.reset();
        board.wait_settled(5s);
        return board;
    }
    // The cable is pulled: the host's writes fail and the port is gone.
    void unplug() {
        port->fail_writes("the cable is out");
        hub->remove(kPath);
    }
    // Pulls the cable as soon as `board` has received `line`.
    void unplug_at(boardsim::SimBoard& board, std::string line) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        board.on_line([this, line, done](const std::string& got) {
            if (got == line && !done->exchange(true)) unplug();
        });
    }
    // The board's handle, once its serial task has verified a board on a connection after
    // `connection`.
    std::shared_ptr<DeviceHandle> verified_after(std::uint64_t connection) {
        auto h = pool->registry()->get(kId);
        EXPECT_NE(h, nullptr);
        if (!h) return h;
        EXPECT_TRUE(eventually([&] { return h->verified.load() && h->connections.load() > connection; }, 10s));
        return h;
    }
    // What reaches the board now: a raw line sent after everything queued before it.
    void marker_reaches(boardsim::SimBoard& board) {
        ASSERT_TRUE(block_on(rt, [&]() { return pool->send_command(kId, "marker"); }).ok());
        ASSERT_TRUE(board.wait_for_line("marker", 10s));
    }

    runtime::Runtime rt;
    const bool native;
    std::shared_ptr<testsupport::FakePortHub> hub = std::make_shared<testsupport::FakePortHub>(rt.executor());
    std::shared_ptr<FakePorts> ports = std::make_shared<FakePorts>();
    std::shared_ptr<ostrel::Pool> pool;
    std::shared_ptr<testsupport::FakePort> port;
    std::vector<std::unique_ptr<boardsim::SimBoard>> boards;  // outlive the serial task (see the destructor)
};

const auto kView = [] { return cantrel::default_view_for_chip("esp32c6"); };

TEST(ConfigurationOnOneLink, ALinkCutBetweenItsLinesFailsTheApplyAndNoneOfTheRestReachesTheNextBoard) {
    struct Case {
        const char* name;
        bool native;
        bool comes_back;
    };
    const Case cases[] = {
        {"bridge board, back on the same path", false, true},
        {"native board, back on the same path", true, true},
        {"bridge board, gone for good", false, false},
        {"native board, gone for good", true, false},
    };
    const auto composed = cantrel::commands_for(kView(), "esp32c6").value();
    ASSERT_GE(composed.size(), 3u);
    const std::vector<std::string> head(composed.begin(), composed.begin() + 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkRig rig(c.native);
        auto& first = rig.plug_in();
        rig.unplug_at(first, composed[1]);
        auto applied = block_on(rig.rt, [&]() { return rig.pool->apply_config(kId, std::string("esp32c6"), kView()); });
        EXPECT_EQ(applied.ok() ? "config applied" : applied.error().message(), link_cut(kId));
        EXPECT_FALSE(rig.pool->applied(kId).has_value());
        EXPECT_EQ(texts(first.config_lines()), head);
        if (!c.comes_back) continue;

        const auto cut_on = rig.pool->registry()->get(kId)->connections.load();
        auto& second = rig.plug_in();
        rig.verified_after(cut_on);
        rig.marker_reaches(second);
        EXPECT_EQ(texts(second.config_lines()), std::vector<std::string>{"marker"});
    }
}

TEST(ConfigurationOnOneLink, AReArmWhoseReplayIsCutLeavesTheBoardThatComesBackClean) {
    const auto composed = cantrel::commands_for(kView(), "esp32c6").value();
    const std::vector<std::string> head(composed.begin(), composed.begin() + 2);
    for (bool native : {false, true}) {
        SCOPED_TRACE(native ? "native board" : "bridge board");
        LinkRig rig(native);
        auto& first = rig.plug_in();
        ASSERT_TRUE(
            block_on(rig.rt, [&]() { return rig.pool->apply_config(kId, std::string("esp32c6"), kView()); }).ok());
        ASSERT_TRUE(block_on(rig.rt, [&]() { return rig.pool->start_run(kId); }).ok());
        ASSERT_TRUE(eventually([&] { return first.running(); }, 10s));

        // The link is cut mid-run; a board comes back, and the link is cut again in the middle
        // of the re-arm's replay.
        const auto run_on = rig.pool->registry()->get(kId)->connections.load();
        rig.unplug();
        auto& second = rig.plug_in();
        rig.unplug_at(second, composed[1]);
        rig.verified_after(run_on);
        ASSERT_TRUE(rig.pool->run_cut(kId));
        auto rearmed = block_on(rig.rt, [&]() { return rig.pool->rearm_after_reconnect(kId); });
        EXPECT_EQ(rearmed.ok() ? "re-armed" : rearmed.error().message(), link_cut(kId));
        EXPECT_EQ(texts(second.config_lines()), head);
        EXPECT_FALSE(received(second, "start"));

        // The board after that gets nothing of the replay, nor its start.
        const auto cut_on = rig.pool->registry()->get(kId)->connections.load();
        auto& third = rig.plug_in();
        rig.verified_after(cut_on);
        rig.marker_reaches(third);
        EXPECT_EQ(texts(third.config_lines()), std::vector<std::string>{"marker"});
        EXPECT_FALSE(received(third, "start"));
        EXPECT_FALSE(third.running());
    }
}

// The holder lets go of the board while the re-arm holds the board's turn: the run is nobody's
// any more, and the re-arm ends without an error and without telling anyone a run was lost.
TEST(ConfigurationOnOneLink, AReleaseWhileTheReArmHoldsTheBoardEndsItQuietly) {
    const auto composed = cantrel::commands_for(kView(), "esp32c6").value();
    const std::string release_at[] = {"q", composed[2], "set-log-mode --mode=serialized"};
    for (const auto& at : release_at) {
        SCOPED_TRACE("released when the board takes " + at);
        PoolRig rig;
        const std::string id = "b";
        rig.tasks.setup(id, {true, board_info(), std::nullopt});
        rig.pool->note_detected(id, "/dev/b", std::nullopt, false);
        LeaseHolder holder(id, ostrel::ClientId{7});
        const auto owner = holder.owner();
        ASSERT_TRUE(rig.run([&]() { return rig.pool->apply_config(id, std::string("esp32c6"), kView(), owner); }).ok());
        ASSERT_TRUE(rig.run([&]() { return rig.pool->start_run(id, owner); }).ok());
        auto task = rig.tasks.task(id);
        ASSERT_TRUE(eventually([&] { return task->queued() == 0; }));

        // The link is cut and the board is back; the owner lets go when the board takes `at`.
        task->cut();
        task->connect();
        ASSERT_TRUE(rig.pool->run_cut(id));
        const auto sent_before = task->texts().size();
        task->on_line([&, released = false](const std::string& line) mutable {
            if (line != at || released) return;
            released = true;
            (void)holder.release();
        });
        auto outcome = rig.run([&]() { return rig.pool->rearm_after_reconnect(id); });
        ASSERT_TRUE(outcome.ok()) << outcome.error().message();
        EXPECT_EQ(outcome.value(), ostrel::Pool::Rearm::Nothing);
        EXPECT_GT(task->texts().size(), sent_before);  // the re-arm had begun
        EXPECT_EQ(holder.told.load(), 0);
        EXPECT_FALSE(rig.pool->registry()->get(id)->collecting.load());
        EXPECT_TRUE(rig.pool->runs_of(holder.client).empty());
    }
}

}  // namespace
