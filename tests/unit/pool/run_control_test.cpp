// Configuration apply and run start/stop: the command lines a board receives, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

#include "boardconfig/command_builder.hpp"
#include "pool/lease.hpp"
#include "pool_harness.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace pooltest;

std::vector<std::string> expected_lines(const boardconfig::DeviceConfigView& view, std::string_view chip) {
    return cantrel::commands_for(view, chip).value();
}

struct RunRig : PoolRig {
    explicit RunRig(ostrel::Timing timing = short_timing()) : PoolRig({}, timing) {
        tasks.setup("b", {true, board_info("esp32c6"), std::nullopt});
        pool->note_detected("b", "/dev/b", std::nullopt, false);
    }
    std::vector<std::string> lines() {
        auto t = tasks.task("b");
        return t ? t->texts() : std::vector<std::string>{};
    }
    // Every line queued so far, once the board has taken them all.
    std::vector<std::string> settled_lines() {
        auto t = tasks.task("b");
        if (!t) return {};
        EXPECT_TRUE(eventually([&] { return t->queued() == 0; }));
        return t->texts();
    }
};

TEST(ApplyConfig, GatesThenComposedLinesThenRemembered) {
    RunRig rig;
    auto view = cantrel::default_view_for_chip("esp32c6");
    // The caller knew no chip: the lines are composed for the chip the board reported.
    auto r = rig.run([&]() { return rig.pool->apply_config("b", std::nullopt, view.clone()); });
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> want{"q", "set-log-mode --mode=text"};
    for (auto& l : expected_lines(view, "esp32c6")) want.push_back(l);
    ASSERT_TRUE(eventually([&] { return rig.lines().size() >= want.size(); }));
    EXPECT_EQ(rig.lines(), want);
    auto remembered = rig.pool->applied("b");
    ASSERT_TRUE(remembered.has_value());
    EXPECT_EQ(remembered->first, "esp32c6");

    // A second apply replaces the entry, which survives re-initialisation and re-detection.
    auto classic = cantrel::default_view_for_chip("esp32");
    ASSERT_TRUE(rig.run([&]() { return rig.pool->apply_config("b", std::string("esp32"), classic.clone()); }).ok());
    rig.pool->reinit();
    rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
    EXPECT_EQ(rig.pool->applied("b")->first, "esp32");
}

TEST(ApplyConfig, ARefusedViewReachesNoBoardAndLeavesItsRunGoing) {
    // A refused view sends the board no line at all, not even the idle gate's: a run the board
    // has keeps going, and nothing is remembered.
    const struct {
        const char* label;
        std::string chip;
        void (*edit)(boardconfig::DeviceConfigView&);
        std::string refusal;
    } cases[] = {
        {"control character in the rate", "esp32c6",
         [](boardconfig::DeviceConfigView& v) { v.collection.phy_rate = std::string("bad\x01rate"); },
         "phy_rate cannot contain control characters"},
        {"control characters in an SSID", "esp32c6",
         [](boardconfig::DeviceConfigView& v) { v.wifi.sta_ssid = "a\x15" "b\x03" "c"; },
         "sta_ssid cannot contain control characters"},
        {"a channel the chip has no band for", "esp32c6",
         [](boardconfig::DeviceConfigView& v) { v.wifi.channel = 36; },
         "channel 36 is outside the bands of this device (esp32c6): 2.4 GHz (channels 1-14)"},
        {"an emitter on the chip's default channel, outside its ZE20 bands", "esp32c5",
         [](boardconfig::DeviceConfigView& v) {
             v.wifi.mode = "ze20-emitter";
             v.wifi.channel.reset();
         },
         "mode 'ze20-emitter' cannot transmit HE frames on channel 149 on esp32c5 with the current firmware "
         "\u2014 use a 2.4 GHz channel for ZE20, or ht40-emitter / ht20-emitter on 5 GHz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RunRig rig;
        ASSERT_TRUE(rig.run([&]() { return rig.pool->start_run("b"); }).ok());
        const std::vector<std::string> running{"set-log-mode --mode=serialized", "start"};
        ASSERT_EQ(rig.settled_lines(), running);
        auto view = cantrel::default_view_for_chip(c.chip);
        c.edit(view);
        auto r = rig.run([&]() { return rig.pool->apply_config("b", c.chip, view.clone()); });
        EXPECT_EQ(r.ok() ? std::string("applied") : r.error().message(), c.refusal);
        EXPECT_EQ(rig.settled_lines(), running);
        EXPECT_TRUE(rig.pool->registry()->get("b")->collecting.load());
        EXPECT_FALSE(rig.pool->applied("b").has_value());
    }

    RunRig rig;
    auto unknown = rig.run([&]() {
        return rig.pool->apply_config("nope", std::nullopt, cantrel::default_view_for_chip(std::nullopt));
    });
    EXPECT_EQ(unknown.error().message(), "no such device 'nope' in the pool");
}

TEST(RunControl, StartSendsTheLogModeThenStartAndIsExclusive) {
    testsupport::LogCapture log;
    RunRig rig;
    ASSERT_TRUE(rig.run([&]() { return rig.pool->start_run("b"); }).ok());
    ASSERT_TRUE(eventually([&] { return rig.lines().size() == 2; }));
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{"set-log-mode --mode=serialized", "start"}));
    auto h = rig.pool->registry()->get("b");
    EXPECT_TRUE(h->collecting.load());
    EXPECT_EQ(log.matching("starting run in the mode this firmware's encoding requires").size(), 1u);

    auto again = rig.run([&]() { return rig.pool->start_run("b"); });
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "collection already running on b");
    // The refused start has returned: a line of its own would be queued by now.
    EXPECT_EQ(rig.settled_lines().size(), 2u);

    // Stop: "q" twice, text mode, flag cleared, nothing logged for an idle board.
    rig.run([&]() { return rig.pool->stop_run("b"); });
    ASSERT_TRUE(eventually([&] { return rig.lines().size() == 5; }));
    const auto all = rig.lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()),
              (std::vector<std::string>{"q", "q", "set-log-mode --mode=text"}));
    EXPECT_FALSE(h->collecting.load());
    EXPECT_TRUE(log.matching("board did not confirm it stopped collecting").empty());
}

TEST(RunControl, StopOfAnUnattachedBoardDoesNothing) {
    RunRig rig;
    rig.run([&]() { return rig.pool->stop_run("b"); });
    rig.run([&]() { return rig.pool->stop_run("never-seen"); });
    EXPECT_EQ(rig.pool->registry()->get("b"), nullptr);
    EXPECT_TRUE(rig.tasks.specs().empty());
}

TEST(RunControl, StopWarnsButClearsTheFlagWhenTheBoardKeepsStreaming) {
    testsupport::LogCapture log;
    RunRig rig(patient_idle_gate());
    ASSERT_TRUE(rig.run([&]() { return rig.pool->start_run("b"); }).ok());
    auto h = rig.pool->registry()->get("b");
    // The board answers every "q" with more frames than the gate reads.
    rig.tasks.task("b")->on_line([h](const std::string& line) {
        if (line != "q") return;
        for (int i = 0; i < 3; ++i) h->frame_tx.send(tessaline::state::Frame{9});
    });
    rig.run([&]() { return rig.pool->stop_run("b"); });
    EXPECT_FALSE(h->collecting.load());
    auto warn = log.matching("board did not confirm it stopped collecting");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("still streaming CSI after"), std::string::npos);
}

TEST(RunControl, FailedStartLineLeavesTheFlagSet) {
    RunRig rig;
    auto h = rig.pool->ensure_attached("b").value();
    rig.tasks.task("b")->end();
    auto r = rig.run([&]() { return rig.pool->start_run("b"); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "serial task is shutting down");
    EXPECT_TRUE(h->collecting.load());
}

// The board's serial task takes no line (its board is gone) and its command channel is full:
// a run start or a stop holding the board's turn waits for room only until the serial task
// ends or the limit passes, and the command lined up behind it then has its turn.
TEST(RunControl, ALineWaitsForRoomOnlyUntilTheSerialTaskEndsOrItsLimit) {
    struct Case {
        const char* name;
        bool stop;      // else a run start
        bool task_ends;  // else the limit passes
        std::string error;
    };
    const std::string link_down = "b: the board took no command line for 300ms; its serial link is down";
    const Case cases[] = {
        {"a start, the link down", false, false, link_down},
        {"a start, the serial task ended", false, true, "serial task is shutting down"},
        {"a stop, the link down", true, false, link_down},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        auto timing = short_timing();
        timing.command_room = c.task_ends ? 600s : 300ms;
        RunRig rig(timing);
        auto h = rig.pool->ensure_attached("b").value();
        if (c.stop) {
            ASSERT_TRUE(rig.run([&]() { return rig.pool->start_run("b"); }).ok());
        }
        auto task = rig.tasks.task("b");
        ASSERT_TRUE(eventually([&] { return task->queued() == 0; }));
        task->hold_commands(true);
        while (h->command_tx.try_send("x") == runtime::SendStatus::Sent) {
        }

        std::atomic<bool> done{false};
        std::optional<util::Result<void>> outcome;
        auto first = rig.pool->line_up("b");
        auto change = runtime::spawn(rig.rt.executor(), [&, first = std::move(first)]() mutable -> boost::asio::awaitable<void> {
            if (c.stop) {
                co_await rig.pool->stop_run("b", std::nullopt, std::move(first));
                outcome = util::Result<void>{};
            } else {
                outcome = co_await rig.pool->start_run("b", std::nullopt, std::move(first));
            }
            done = true;
        });
        std::atomic<bool> next_done{false};
        auto next = runtime::spawn(rig.rt.executor(), [&]() -> boost::asio::awaitable<void> {
            co_await rig.pool->stop_run("b");
            next_done = true;
        });
        const EndsWithScope change_ends(change), next_ends(next);
        if (c.task_ends) task->end();
        ASSERT_TRUE(eventually([&] { return done.load() && next_done.load(); }, 30s));
        if (c.stop) {
            const auto warned = log.matching("board did not confirm it stopped collecting");
            ASSERT_FALSE(warned.empty());
            EXPECT_NE(warned[0].find(c.error), std::string::npos) << warned[0];
            EXPECT_FALSE(h->collecting.load());
        } else {
            ASSERT_FALSE(outcome->ok());
            EXPECT_EQ(outcome->error().message(), c.error);
        }
    }
}

TEST(RunControl, ReplayActsOnlyOnARunFromAnEarlierConnection) {
    testsupport::LogCapture log;
    RunRig rig;
    auto view = cantrel::default_view_for_chip("esp32c6");
    ASSERT_TRUE(rig.run([&]() { return rig.pool->apply_config("b", std::string("esp32c6"), view.clone()); }).ok());
    auto h = rig.pool->registry()->get("b");

    // Not collecting: nothing to do.
    auto idle = rig.run([&]() { return rig.pool->rearm_after_reconnect("b"); });
    EXPECT_EQ(idle.value(), ostrel::Pool::Rearm::Nothing);

    // A run started on the board's current connection is a client's own: left alone.
    ASSERT_TRUE(rig.run([&]() { return rig.pool->start_run("b"); }).ok());
    ASSERT_TRUE(eventually([&] { return !rig.lines().empty() && rig.lines().back() == "start"; }));
    const auto before = rig.lines().size();
    auto fresh = rig.run([&]() { return rig.pool->rearm_after_reconnect("b"); });
    EXPECT_EQ(fresh.value(), ostrel::Pool::Rearm::Nothing);
    EXPECT_TRUE(h->collecting.load());

    // The same run, still flagged while the board is on a later connection: replayed.
    h->connections.fetch_add(1);
    auto rearmed = rig.run([&]() { return rig.pool->rearm_after_reconnect("b"); });
    ASSERT_TRUE(rearmed.ok());
    EXPECT_EQ(rearmed.value(), ostrel::Pool::Rearm::Rearmed);
    std::vector<std::string> want{"q", "set-log-mode --mode=text"};
    for (auto& l : expected_lines(view, "esp32c6")) want.push_back(l);
    want.push_back("set-log-mode --mode=serialized");
    want.push_back("start");
    ASSERT_TRUE(eventually([&] { return rig.lines().size() == before + want.size(); }));
    const auto all = rig.lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), want);
    EXPECT_TRUE(h->collecting.load());

    // Without a remembered configuration: the warning, then the run.
    rig.tasks.setup("c", {true, board_info(), std::nullopt});
    rig.pool->note_detected("c", "/dev/c", std::nullopt, false);
    ASSERT_TRUE(rig.run([&]() { return rig.pool->start_run("c"); }).ok());
    rig.pool->registry()->get("c")->connections.fetch_add(1);
    ASSERT_EQ(rig.run([&]() { return rig.pool->rearm_after_reconnect("c"); }).value(), ostrel::Pool::Rearm::Rearmed);
    EXPECT_EQ(log.matching("re-arming a board with no remembered config").size(), 1u);
}

// The owner's hold is asked once the gates have passed and again after the first line's pace.
TEST(RunOwnership, StartChecksItsOwnersHoldAgainAfterEveryWait) {
    struct Case {
        const char* name;
        int fails_at_check;  // 0: never
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"held throughout", 0, {"set-log-mode --mode=serialized", "start"}},
        {"let go before the start lines", 1, {}},
        {"let go while the first line is paced", 2, {"set-log-mode --mode=serialized"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunRig rig;
        int checks = 0;
        ostrel::RunOwner owner{ostrel::ClientId{1}, [&]() -> util::Result<void> {
                                   if (++checks == c.fails_at_check)
                                       return util::Error("claim the device before configuring or running it");
                                   return {};
                               },
                               {}};
        auto r = rig.run([&]() { return rig.pool->start_run("b", owner); });
        auto h = rig.pool->registry()->get("b");
        if (c.fails_at_check == 0) {
            ASSERT_TRUE(r.ok());
            EXPECT_TRUE(h->collecting.load());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), "claim the device before configuring or running it");
            EXPECT_FALSE(h->collecting.load());  // a later start is not refused as running
        }
        EXPECT_EQ(rig.settled_lines(), c.lines);
    }
}

// The holder's connection ends while the board is being verified; by the time it is, another
// connection holds the board and its run is collecting. The stale configuration fails with
// the lease gate's text, nothing of it reaches the board, and the other holder's run goes on.
TEST(RunOwnership, AnApplyWhoseHolderLeftDuringVerificationSendsNothing) {
    auto timing = short_timing();
    timing.verify_wait = 60s;  // the gate outwaits this test on any machine
    RunRig rig(timing);
    rig.tasks.setup("b", {false, board_info("esp32c6"), std::nullopt});
    ostrel::Leases leases;
    const ostrel::ClientId first{1}, second{2};
    ASSERT_FALSE(leases.try_claim("b", first, "agent-first").has_value());
    const ostrel::RunOwner holder{first, [&leases, first] { return leases.require("b", first); }, {}};
    auto h = rig.pool->ensure_attached("b").value();
    const auto view = cantrel::default_view_for_chip("esp32c6");
    auto applied = start_until_suspended(rig.rt, [&]() {
        return rig.pool->apply_config("b", std::string("esp32c6"), view.clone(), holder);
    });
    ASSERT_EQ(applied.wait_for(0s), std::future_status::timeout);  // waiting for the board

    leases.release_all(first);
    ASSERT_FALSE(leases.try_claim("b", second, "agent-second").has_value());
    h->collecting = true;
    h->verified = true;
    auto r = applied.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "device is leased by agent-second");
    // The apply has returned: a line of its own would be queued by now.
    EXPECT_TRUE(rig.settled_lines().empty());
    EXPECT_TRUE(h->collecting.load());
    EXPECT_FALSE(rig.pool->applied("b").has_value());
}

TEST(RunOwnership, AStopForAConnectionStopsOnlyARunItStarted) {
    const ostrel::ClientId a{0xA}, b{0xB};
    struct Case {
        const char* name;
        std::optional<ostrel::ClientId> started_for;  // none: no run
        std::optional<ostrel::ClientId> stop_for;     // none: the holder's own stop
        bool stopped;
    };
    const Case cases[] = {
        {"another connection's run", a, b, false},
        {"its own run", a, a, true},
        {"no run at all", std::nullopt, a, false},
        {"the holder stops whatever runs", a, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunRig rig;
        auto h = rig.pool->ensure_attached("b").value();
        if (c.started_for) {
            ostrel::RunOwner owner{*c.started_for, [] { return util::Result<void>{}; }, {}};
            ASSERT_TRUE(rig.run([&]() { return rig.pool->start_run("b", owner); }).ok());
        }
        const auto before = rig.settled_lines().size();
        rig.run([&]() { return rig.pool->stop_run("b", c.stop_for); });
        const auto all = rig.settled_lines();
        const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        if (c.stopped) {
            EXPECT_EQ(sent, (std::vector<std::string>{"q", "q", "set-log-mode --mode=text"}));
            EXPECT_FALSE(h->collecting.load());
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(h->collecting.load(), c.started_for.has_value());
        }
    }
}

}  // namespace
