// Runs belong to the connection whose lease started them: agent sessions against the fake
// agent, with the real pool and serial task driving a simulated board on a pseudo-terminal.
// A start whose connection ends while it waits sends nothing to the board, and the next
// holder's run survives the old connection's teardown.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "agent/pool_adapters.hpp"
#include "agent/session.hpp"
#include "support/board_sim/pty_board.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/log_capture.hpp"
#include "unit/agent/register_ok.hpp"
#include "unit/pool/pool_harness.hpp"

namespace {

using namespace std::chrono_literals;
using pooltest::eventually;
using testsupport::FakeAgent;

using agenttest::kRegisterOk;

std::string command(std::string_view name) {
    return R"({"cmd":")" + std::string(name) + R"(","data":{"device":"sim"}})";
}

// The pool's run steps as the test sees them: every start and stop is counted on its way to
// the board's turn, and stops can be held there until the test lets them go.
class Steps {
public:
    boost::asio::awaitable<void> pass(std::string_view step) {
        runtime::Doorbell bell;
        bool hold = false;
        {
            std::lock_guard lock(mutex_);
            ++counts_[std::string(step)];
            hold = step == "stop" && holding_stops_;
            if (hold) held_.push_back(bell);
        }
        if (!hold) co_return;
        co_await bell.wait();
        std::lock_guard lock(mutex_);
        ++resumed_;
    }
    void hold_stops() {
        std::lock_guard lock(mutex_);
        holding_stops_ = true;
    }
    void release_stops() {
        std::vector<runtime::Doorbell> held;
        {
            std::lock_guard lock(mutex_);
            holding_stops_ = false;
            held = std::exchange(held_, {});
        }
        for (auto& bell : held) bell.ring();
    }
    int count(const std::string& step) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(step);
        return it == counts_.end() ? 0 : it->second;
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    int resumed() const {
        std::lock_guard lock(mutex_);
        return resumed_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
    bool holding_stops_ = false;
    std::vector<runtime::Doorbell> held_;
    int resumed_ = 0;
};

boardsim::BoardConfig quick_board() {
    boardsim::BoardConfig c;
    c.boot_time = 30ms;
    c.frames_per_second = 200;
    return c;
}

// The daemon's pool on one simulated board "sim", the lease table and the event broadcast,
// shared by the agent sessions the test runs one after the other.
struct Rig {
    explicit Rig(boardsim::BoardConfig config)
        : board(config),
          pool(make_pool(rt, steps)),
          state(ostrel::client::share_pool(ostrel::PoolState{pool, leases, events, "tok-1"})) {
        pool->note_detected("sim", board.port_name(), std::nullopt, false);
    }
    ~Rig() {
        if (auto handle = pool->registry()->get("sim")) {
            pool->detach_and_forget("sim");
            eventually([&] { return handle->command_tx.is_closed(); }, 10s);
        }
    }

    static std::shared_ptr<ostrel::Pool> make_pool(runtime::Runtime& rt, Steps& steps) {
        ostrel::PoolServices services;
        services.run_step = [&steps](std::string_view step, std::string_view) -> boost::asio::awaitable<void> {
            co_await steps.pass(step);
        };
        auto timing = pooltest::short_timing();
        timing.verify_wait = 20s;
        timing.idle_limit = 30s;  // a stop lasts as long as the board goes on streaming
        return pooltest::pool_on_real_ports(rt, std::make_shared<pooltest::FakePorts>(), timing, std::move(services));
    }

    // A new agent connection, registered; the future holds the session's outcome.
    std::future<util::Result<void>> connect() {
        auto promise = std::make_shared<std::promise<util::Result<void>>>();
        auto future = promise->get_future();
        auto body = [this, promise]() -> boost::asio::awaitable<void> {
            promise->set_value(co_await ostrel::client::session(agent.url(), "pool-1", report, state));
        };
        runtime::spawn(rt.executor(), std::move(body));
        EXPECT_TRUE(agent.wait_connected());
        EXPECT_TRUE(agent.next_text());  // register
        agent.send_text(kRegisterOk);
        return future;
    }

    // Closes the agent's side and waits for the session, teardown included, to end.
    void disconnect(std::future<util::Result<void>>& session) {
        agent.close();
        ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(session.get().ok());
    }

    // Skips events until one named `name` arrives; its text.
    std::optional<std::string> expect_event(std::string_view name) {
        const std::string tag = R"({"event":")" + std::string(name) + "\"";
        for (;;) {
            auto text = agent.next_text(20s);
            if (!text) return std::nullopt;
            if (text->rfind(tag, 0) == 0) return text;
        }
    }

    // Reads events for as long as it takes `n` CSI batches to arrive.
    bool csi_batches(int n) {
        for (int got = 0; got < n;)
            if (!expect_event("csi_batch")) return false;
            else ++got;
        return true;
    }

    std::size_t received(std::string_view text, std::size_t from = 0) const {
        const auto lines = board.board().received();
        std::size_t n = 0;
        for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].text == text;
        return n;
    }

    runtime::Runtime rt{runtime::Runtime::Options{4, 4}};
    boardsim::PtyBoard board;
    Steps steps;
    std::shared_ptr<ostrel::Pool> pool;
    std::shared_ptr<ostrel::Leases> leases = std::make_shared<ostrel::Leases>();
    runtime::Broadcast<pomerel::PoolServerMsg>::Sender events = runtime::Broadcast<pomerel::PoolServerMsg>::create(256);
    ostrel::client::PoolState state;
    ostrel::client::IdentityReport report{"/data", false};
    FakeAgent agent;
};

TEST(RunOwnership, AStartWhoseConnectionEndsDuringTheFirmwareWaitNeverReachesTheBoard) {
    testsupport::LogCapture log("info");
    auto config = quick_board();
    config.answer_from_request = 1'000'000;  // the firmware keeps quiet until the test lets it answer
    Rig rig(config);
    auto session = rig.connect();
    rig.agent.send_text(command("claim"));
    ASSERT_TRUE(rig.expect_event("claimed"));
    rig.agent.send_text(command("start_run"));
    // The start passed its lease gate and attached the board; it waits for the firmware now.
    ASSERT_TRUE(eventually([&] { return !log.matching("attaching serial task on demand").empty(); }));
    rig.disconnect(session);
    EXPECT_FALSE(rig.leases->holder("sim"));

    rig.board.board().update_config([](boardsim::BoardConfig& c) { c.answer_from_request = 0; });
    auto failed = [&] {
        for (auto& line : log.matching("command failed"))
            if (line.find("start_run") != std::string::npos) return line;
        return std::string();
    };
    ASSERT_TRUE(eventually([&] { return !failed().empty(); }, 20s));
    EXPECT_NE(failed().find("claim the device before configuring or running it"), std::string::npos) << failed();
    auto handle = rig.pool->registry()->get("sim");
    EXPECT_TRUE(handle->verified.load());
    EXPECT_FALSE(handle->collecting.load());
    // The board got neither start line, and no stop either: the connection had no run.
    for (const auto& line : rig.board.board().received()) {
        EXPECT_NE(line.text, "start");
        EXPECT_NE(line.text, "q");
        EXPECT_FALSE(line.text.starts_with("set-log-mode")) << line.text;
    }
    EXPECT_FALSE(rig.board.board().running());
}

TEST(RunOwnership, TheNextHoldersRunSurvivesTheOldConnectionsTeardown) {
    enum class Window {
        // The old connection had stopped its run; its teardown's stop is held while the next
        // holder's start waits behind it.
        StopHeldUntilTheNewRunGoes,
        // The old connection's run is going; its teardown is still stopping the board when the
        // next holder starts.
        StartWhileTheOldRunIsBeingStopped,
    };
    for (const Window window : {Window::StopHeldUntilTheNewRunGoes, Window::StartWhileTheOldRunIsBeingStopped}) {
        SCOPED_TRACE(window == Window::StopHeldUntilTheNewRunGoes ? "stop held" : "start during the stop");
        Rig rig(quick_board());
        auto old_session = rig.connect();
        rig.agent.send_text(command("claim"));
        ASSERT_TRUE(rig.expect_event("claimed"));
        rig.agent.send_text(command("start_run"));
        ASSERT_TRUE(rig.expect_event("run_started"));
        ASSERT_TRUE(eventually([&] { return rig.board.board().running(); }));
        if (window == Window::StopHeldUntilTheNewRunGoes) {
            rig.agent.send_text(command("stop_run"));
            ASSERT_TRUE(rig.expect_event("run_stopped"));
            rig.steps.hold_stops();
        } else {
            rig.board.board().update_config([](boardsim::BoardConfig& c) { c.ignores_stop = true; });
        }
        const auto stops_before = rig.received("q");
        rig.disconnect(old_session);
        if (window == Window::StopHeldUntilTheNewRunGoes) {
            ASSERT_TRUE(eventually([&] { return rig.steps.held() == 1; }));
        } else {
            ASSERT_TRUE(eventually([&] { return rig.received("q") > stops_before; }));  // the stop is nudging
        }

        // The next connection claims the board, subscribes and starts.
        auto new_session = rig.connect();
        rig.agent.send_text(command("claim"));
        ASSERT_TRUE(rig.expect_event("claimed"));
        rig.agent.send_text(command("subscribe"));
        rig.agent.send_text(command("start_run"));
        if (window == Window::StopHeldUntilTheNewRunGoes) {
            // The old connection's stop lined up first: the start waits for it, and the stop,
            // finding no run of that connection's, leaves the board alone.
            ASSERT_TRUE(eventually([&] { return rig.steps.count("start") == 2; }));
            rig.steps.release_stops();
            ASSERT_TRUE(eventually([&] { return rig.steps.resumed() == 1; }));
            ASSERT_TRUE(rig.expect_event("run_started"));
            ASSERT_TRUE(rig.csi_batches(3));
        } else {
            // Its start waits for the board's turn; the board then heeds the stop.
            ASSERT_TRUE(eventually([&] { return rig.steps.count("start") == 2; }));
            rig.board.board().update_config([](boardsim::BoardConfig& c) { c.ignores_stop = false; });
            ASSERT_TRUE(rig.expect_event("run_started"));
        }
        ASSERT_TRUE(eventually([&] { return rig.received("start") == 2; }));
        const auto lines = rig.board.board().received();
        std::size_t started_at = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].text == "start") started_at = i;
        ASSERT_LT(started_at, lines.size());

        // The new run streams on, and nothing stops it.
        ASSERT_TRUE(rig.csi_batches(40));
        EXPECT_TRUE(rig.board.board().running());
        EXPECT_EQ(rig.received("q", started_at), 0u);
        auto handle = rig.pool->registry()->get("sim");
        EXPECT_TRUE(handle->collecting.load());

        // The new connection's own teardown does stop its run.
        rig.disconnect(new_session);
        ASSERT_TRUE(eventually([&] { return !handle->collecting.load(); }));
        // (the board acts on the stop's "q" on a thread of its own, which a loaded machine may
        // not have run yet)
        EXPECT_TRUE(eventually([&] { return !rig.board.board().running(); }));
    }
}

}  // namespace
