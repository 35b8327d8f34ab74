// The firmware and idle gates and the pacing of lines, as a board's serial task sees them.
#include <future>

#include <gtest/gtest.h>

#include "pool_harness.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace pooltest;
using std::chrono::microseconds;

TEST(Pacing, BridgePaceTable) {
    struct Case {
        bool native;
        std::uint32_t rate;
        std::string line;
        std::optional<microseconds> pause;
    };
    const Case cases[] = {
        {false, 115200, "start", microseconds(100607)},
        {false, 115200, "set-log-mode --mode=serialized", microseconds(102777)},
        {true, 115200, "start", std::nullopt},
        {false, 0, "start", microseconds(70'000'000 + 100'000)},  // rate 0 counts as 1
        {false, 921600, "", microseconds(21 + 100'000)},
    };
    for (const auto& c : cases) EXPECT_EQ(ostrel::bridge_pace(c.native, c.rate, c.line), c.pause) << c.line;
}

TEST(Pacing, EachLineIsFollowedByItsPauseOnBridgeBoardsOnly) {
    // Measured where the lines are sent, not where the task takes them: a task that is
    // scheduled late takes two lines in one go.
    for (bool native : {false, true}) {
        SCOPED_TRACE(native ? "native" : "bridge");
        auto timing = short_timing();
        // A native board gets no pause at all: were it paced, the run would never end.
        if (native) timing.pace_fixed = 24h;
        PoolRig rig({}, timing);
        rig.pool->note_detected("b", "/dev/b", std::nullopt, native);
        auto h = rig.pool->ensure_attached("b").value();
        const std::vector<std::string> lines = {"one", "two", "three"};
        std::vector<Clock::time_point> sent;  // when each line was handed over, then the end
        auto r = rig.run([&]() -> boost::asio::awaitable<util::Result<void>> {
            for (const auto& line : lines) {
                sent.push_back(Clock::now());
                auto result = co_await rig.pool->send_paced(h, line);
                if (!result.ok()) co_return result;
            }
            sent.push_back(Clock::now());
            co_return util::Result<void>{};
        });
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(eventually([&] { return rig.tasks.task("b")->lines().size() == 3; }));
        EXPECT_EQ(rig.tasks.task("b")->texts(), lines);
        if (native) continue;
        // The pause follows every line, the last too.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto pause = ostrel::bridge_pace(false, h->baud, lines[i], timing.pace_fixed);
            ASSERT_TRUE(pause.has_value());
            EXPECT_GE(sent[i + 1] - sent[i], *pause) << lines[i];
        }
    }
}

TEST(Sending, ClosedQueueAndUnverifiedRawCommand) {
    PoolRig rig;
    rig.tasks.setup("b", {false, std::nullopt, std::nullopt});
    rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
    // A raw command needs no verified firmware and is queued at once.
    auto sent = rig.run([&]() { return rig.pool->send_command("b", "help"); });
    ASSERT_TRUE(sent.ok());
    ASSERT_TRUE(eventually([&] { return rig.tasks.task("b")->texts() == std::vector<std::string>{"help"}; }));
    auto unknown = rig.run([&]() { return rig.pool->send_command("zz", "help"); });
    EXPECT_EQ(unknown.error().message(), "no such device 'zz' in the pool");

    rig.tasks.task("b")->end();
    auto h = rig.pool->registry()->get("b");
    auto raw = rig.run([&]() { return rig.pool->send_command("b", "help"); });
    EXPECT_EQ(raw.error().message(), "serial task is shutting down");
    auto paced = rig.run([&]() { return rig.pool->send_paced(h, "start"); });
    EXPECT_EQ(paced.error().message(), "serial task is shutting down");
}

TEST(FirmwareGate, Outcomes) {
    struct Case {
        const char* name;
        bool verified;
        std::optional<tessaline::DeviceInfo> cached;
        std::optional<std::string> error;
    };
    const std::string refused_3 =
        "firmware speaks CLI protocol 3; this host requires 4..=4 — reflash the board with current firmware";
    const std::string refused_none =
        "firmware speaks CLI protocol <none: pre-2 build>; this host requires 4..=4 — reflash the board with current "
        "firmware";
    const Case cases[] = {
        {"protocol 4", true, board_info(), std::nullopt},
        {"nothing cached", true, std::nullopt, std::nullopt},
        {"protocol 3", true, board_info("esp32c6", 3), refused_3},
        {"no protocol", true, board_info("esp32c6", std::nullopt), refused_none},
        {"never verified", false, board_info(),
         std::string("firmware not verified as morrowfin; identify or flash the device first")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto timing = short_timing();
        // A verified board is decided without a poll: were it polled, the gate would never end.
        if (c.verified) timing.verify_poll = 24h;
        PoolRig rig({}, timing);
        rig.tasks.setup("b", {c.verified, c.cached, std::nullopt});
        rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
        auto h = rig.pool->ensure_attached("b").value();
        const auto start = Clock::now();
        auto r = rig.run([&]() { return rig.pool->await_verified(h); });
        const auto took = Clock::now() - start;
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), *c.error);
        } else {
            EXPECT_TRUE(r.ok());
        }
        if (!c.verified) {
            EXPECT_GE(took, timing.verify_wait) << "the whole wait";
        }
    }
}

TEST(FirmwareGate, PassesOnceTheTaskVerifiesTheBoard) {
    auto timing = short_timing();
    timing.verify_wait = 60s;  // the gate outwaits this test on any machine
    PoolRig rig({}, timing);
    rig.tasks.setup("b", {false, board_info(), std::nullopt});
    rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
    auto h = rig.pool->ensure_attached("b").value();
    // The gate has looked at the board and waits before the task verifies it.
    auto gate = start_until_suspended(rig.rt, [&]() { return rig.pool->await_verified(h); });
    ASSERT_EQ(gate.wait_for(0s), std::future_status::timeout);
    h->verified = true;
    EXPECT_TRUE(gate.get().ok());
}

// A board the pool has let go of (forgotten when it left for good, re-initialised, its port
// taken) is never verified on that handle again: a gate on it fails at once rather than wait its
// whole limit, as would every operation queued behind it on that board, one after another.
TEST(FirmwareGate, FailsAtOnceOnABoardThePoolLetGo) {
    struct Case {
        const char* name;
        bool let_go_first;  // before the gate begins, else while it waits
        bool through_start;  // a run start waiting in its gate, else the gate itself
    };
    const Case cases[] = {
        {"let go before the gate", true, false},
        {"let go while the gate waits", false, false},
        {"let go while a run start waits in its gate", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto timing = short_timing();
        timing.verify_wait = 24h;  // never reached: waiting it out is the fault
        PoolRig rig({}, timing);
        rig.tasks.setup("b", {false, board_info(), std::nullopt});
        rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
        auto h = rig.pool->ensure_attached("b").value();
        if (c.let_go_first) rig.pool->detach_and_forget("b");
        auto gate = start_until_suspended(rig.rt, [&]() -> boost::asio::awaitable<util::Result<void>> {
            if (c.through_start) co_return co_await rig.pool->start_run("b");
            co_return co_await rig.pool->await_verified(h);
        });
        if (!c.let_go_first) {
            ASSERT_EQ(gate.wait_for(0s), std::future_status::timeout);
            rig.pool->detach_and_forget("b");
        }
        // Far below the gate's limit, and far above what ending the wait takes on any machine.
        ASSERT_EQ(gate.wait_for(60s), std::future_status::ready);
        auto r = gate.get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "serial task is shutting down");
    }
}

// A board that answers the gate's first "q" with `frames` frames and then falls silent.
void stream_on_first_nudge(FakeTask& task, int frames) {
    auto nudged = std::make_shared<std::atomic<bool>>(false);
    task.on_line([h = task.handle, nudged, frames](const std::string& line) {
        if (line != "q" || nudged->exchange(true)) return;
        for (int i = 0; i < frames; ++i) h->frame_tx.send(tessaline::state::Frame{1, 2, 3});
    });
}

// A board that answers every "q" with more frames than the gate reads: it never falls silent.
void flood_on_nudge(FakeTask& task) {
    task.on_line([h = task.handle](const std::string& line) {
        if (line != "q") return;
        for (int i = 0; i < 3; ++i) h->frame_tx.send(tessaline::state::Frame{7});
    });
}

TEST(IdleGate, IdleBoardGetsOneNudgeAndTextMode) {
    testsupport::LogCapture log;
    PoolRig rig;
    rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
    auto h = rig.pool->ensure_attached("b").value();
    auto r = rig.run([&]() { return rig.pool->await_cli_idle(h, "b"); });
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(eventually([&] { return rig.tasks.task("b")->lines().size() == 2; }));
    EXPECT_EQ(rig.tasks.task("b")->texts(), (std::vector<std::string>{"q", "set-log-mode --mode=text"}));
    EXPECT_TRUE(log.matching("board stopped collecting").empty());
}

TEST(IdleGate, OneNudgePerFrameUntilSilent) {
    testsupport::LogCapture log;
    auto timing = patient_idle_gate();
    timing.idle_limit = 60s;
    PoolRig rig({}, timing);
    rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
    auto h = rig.pool->ensure_attached("b").value();
    // Two frames after the first "q": the gate reads one per nudge, and the third finds silence.
    stream_on_first_nudge(*rig.tasks.task("b"), 2);
    auto r = rig.run([&]() { return rig.pool->await_cli_idle(h, "b"); });
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(eventually([&] {
        auto t = rig.tasks.task("b")->texts();
        return !t.empty() && t.back() == "set-log-mode --mode=text";
    }));
    EXPECT_EQ(rig.tasks.task("b")->texts(), (std::vector<std::string>{"q", "q", "q", "set-log-mode --mode=text"}));
    auto debug = log.matching("board stopped collecting");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("\"device\":\"b\""), std::string::npos);
}

TEST(IdleGate, BoardThatNeverStopsFailsWithoutTextMode) {
    PoolRig rig({}, patient_idle_gate());
    rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
    auto h = rig.pool->ensure_attached("b").value();
    flood_on_nudge(*rig.tasks.task("b"));
    auto r = rig.run([&]() { return rig.pool->await_cli_idle(h, "b"); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "b: still streaming CSI after 2s — run did not stop");
    // Every line the gate sent has been taken: none of them switched to text mode.
    ASSERT_TRUE(eventually([&] { return rig.tasks.task("b")->queued() == 0; }));
    auto texts = rig.tasks.task("b")->texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "set-log-mode --mode=text"), 0);
    EXPECT_EQ(ostrel::duration_text(std::chrono::milliseconds(600)), "600ms");
}

}  // namespace
