// Runs and boards that come back or move, with the real serial task driving simulated boards
// on pseudo-terminals: the supervisor never restarts a run its holder started since the board
// came back, and flashing or recovering a board that re-enumerated happens on its new port,
// with its serial task stopped wherever it followed the board.
#include <gtest/gtest.h>

#include <future>

#include "pool/supervisor.hpp"
#include "pool_harness.hpp"
#include "support/board_sim/pty_board.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace pooltest;

boardsim::BoardConfig quick_board() {
    boardsim::BoardConfig c;
    c.boot_time = 30ms;
    c.frames_per_second = 100;
    return c;
}

std::size_t count_lines(const boardsim::SimBoard& board, std::string_view text, std::size_t from) {
    const auto lines = board.received();
    std::size_t n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].text == text;
    return n;
}

TEST(RunOwnership, ABoardThatComesBackWhileItsHolderStartsIsStartedOnce) {
    struct Case {
        const char* name;
        bool holder_starts_again;
    };
    const Case cases[] = {
        {"the holder starts while the board comes back", true},
        {"nobody starts: the supervisor starts the run the link cut again", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log("info");
        testsupport::TempDir dir;
        boardsim::PtyOptions options;
        options.link = (dir.path() / "ttyACM0").string();  // the board comes back on the same path
        boardsim::PtyBoard board(quick_board(), options);
        runtime::Runtime rt{runtime::Runtime::Options{2, 4}};
        auto timing = short_timing();
        timing.verify_wait = 20s;
        auto pool = pool_on_real_ports(rt, std::make_shared<FakePorts>(), timing);
        pool->note_detected("sim", *options.link, std::nullopt, false);
        auto events = runtime::Broadcast<pomerel::PoolServerMsg>::create(256);
        ostrel::supervisor::Supervisor supervisor(pool, events);
        // A scan, and the re-arm it may start in a task of its own, once that has finished.
        auto scan = [&] {
            block_on(rt, [&]() { return supervisor.scan_once(); });
            EXPECT_TRUE(eventually([&] { return supervisor.rearms_in_flight() == 0; }));
        };
        const ostrel::RunOwner holder{ostrel::ClientId{7}, [] { return util::Result<void>{}; }, {}};
        auto start = [&] { return block_on(rt, [&]() { return pool->start_run("sim", holder); }); };

        // A run going, seen by a scan.
        ASSERT_TRUE(start().ok());
        auto handle = pool->registry()->get("sim");
        ASSERT_TRUE(eventually([&] { return board.board().running(); }));
        scan();

        // The board drops off; the serial task loses it and the next scan sees it unverified.
        board.unplug();
        ASSERT_TRUE(eventually([&] { return !handle->verified.load(); }));
        EXPECT_FALSE(handle->collecting.load());
        scan();
        const auto heard_before = board.board().received().size();

        // It comes back on the same path while the holder's new start waits for its firmware.
        std::future<util::Result<void>> restart;
        if (c.holder_starts_again) restart = std::async(std::launch::async, start);
        board.plug_in();
        if (c.holder_starts_again) {
            ASSERT_TRUE(restart.get().ok());
        } else {
            ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));
        }
        // The board's comeback is announced; the supervisor restarts the run the link cut,
        // unless the holder's own start on the new connection came first.
        scan();

        const bool rearmed = !c.holder_starts_again;
        EXPECT_EQ(log.matching("starting run in the mode").size(), 2u);
        EXPECT_EQ(log.matching("re-arming a board with no remembered config").size(), rearmed ? 1u : 0u);
        EXPECT_EQ(log.matching("config replayed and run restarted").size(), rearmed ? 1u : 0u);
        ASSERT_TRUE(eventually([&] { return count_lines(board.board(), "start", heard_before) == 1; }));
        EXPECT_EQ(count_lines(board.board(), "set-log-mode --mode=serialized", heard_before), 1u);
        EXPECT_TRUE(handle->collecting.load());
        EXPECT_TRUE(eventually([&] { return board.board().running(); }));
        scan();  // a later scan starts nothing more
        EXPECT_EQ(log.matching("starting run in the mode").size(), 2u);

        pool->detach_and_forget("sim");
        ASSERT_TRUE(eventually([&] { return handle->command_tx.is_closed(); }));
    }
}

TEST(RunOwnership, AReenumeratedBoardIsFlashedAndRecoveredOnItsNewPort) {
    for (const bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "recover");
        testsupport::LogCapture log("info");
        boardsim::BoardConfig config = quick_board();
        config.native = true;
        boardsim::PtyBoard board(config);
        const std::string mac = *config.mac;
        const std::string id = ostrel::supervisor::device_id(board.port_name(), mac);
        const std::string first = board.port_name();
        runtime::Runtime rt{runtime::Runtime::Options{2, 4}};
        auto ports = std::make_shared<FakePorts>();
        ports->set({FakePorts::native(first, mac)});

        // What the flash job or the watchdog reset finds when it runs.
        struct Found {
            std::string port;
            bool task_stopped = false;
            bool port_free = false;
        };
        std::mutex found_mutex;
        std::optional<Found> found;
        std::shared_ptr<ostrel::Pool> pool;
        std::shared_ptr<DeviceHandle> handle;
        auto look = [&](const std::string& port) {
            Found f{port};
            f.task_stopped = handle->cancel.is_cancelled() && !pool->registry()->get(id);
            auto opened = tessaline::serial::PosixPortOpener(rt.executor()).open(port, 115200);
            f.port_free = opened.ok();  // nothing else holds it
            if (opened.ok()) opened.value()->close();
            std::lock_guard lock(found_mutex);
            found = f;
        };
        ostrel::PoolServices services;
        services.flash = [&](ostrel::FlashJob job,
                             std::function<void(float)>) -> boost::asio::awaitable<util::Result<ostrel::FlashOutcome>> {
            look(job.port);
            co_return ostrel::FlashOutcome{};
        };
        services.watchdog_reset = [&](std::string port) -> util::Result<void> {
            look(port);
            return {};
        };
        auto timing = short_timing();
        timing.open_attempts = 500;  // the stopped serial task's close is waited for, however slow
        pool = pool_on_real_ports(rt, ports, timing, std::move(services));
        pool->note_detected(id, first, mac, true);
        handle = pool->ensure_attached(id).value();
        ASSERT_TRUE(eventually([&] { return handle->verified.load(); }));

        // The board drops off the bus and comes back under a new name; its serial task follows.
        board.reenumerate(0ms);
        const std::string moved = board.port_name();
        ASSERT_NE(moved, first);
        ports->set({FakePorts::native(moved, mac)});
        ASSERT_TRUE(eventually([&] { return handle->current_port() == moved && handle->verified.load(); }));
        EXPECT_EQ(handle->port, first);
        EXPECT_EQ(pool->detected(id)->port, first);  // no scan has seen the new name yet
        EXPECT_EQ(pool->port_of(id), moved);

        if (flash) {
            class NoProgress final : public ostrel::ProgressSink {
                void set(float) override {}
            };
            auto flashed = block_on(rt, [&]() {
                return pool->flash(id, std::nullopt, std::make_shared<NoProgress>(), false, false);
            });
            ASSERT_TRUE(flashed.ok()) << flashed.error().message();
        } else {
            auto recovered = block_on(rt, [&]() { return pool->recover_wedged(id); });
            ASSERT_TRUE(recovered.ok()) << recovered.error().message();
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->port, moved);
        EXPECT_TRUE(found->task_stopped);
        EXPECT_TRUE(found->port_free);
        EXPECT_TRUE(log.matching("port still busy").empty());
        EXPECT_FALSE(pool->is_suspended(moved));
        EXPECT_FALSE(pool->is_suspended(first));
    }
}

}  // namespace
