// The firmware and idle gates and the pacing of lines, as a board's serial task sees them.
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
    for (bool native : {false, true}) {
        PoolRig rig;
        rig.pool->note_detected("b", "/dev/b", std::nullopt, native);
        auto h = rig.pool->ensure_attached("b").value();
        const auto start = Clock::now();
        auto r = rig.run([&]() -> boost::asio::awaitable<util::Result<void>> {
            for (const char* line : {"one", "two", "three"}) {
                auto sent = co_await rig.pool->send_paced(h, line);
                if (!sent.ok()) co_return sent;
            }
            co_return util::Result<void>{};
        });
        const auto took = Clock::now() - start;
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(eventually([&] { return rig.tasks.task("b")->lines().size() == 3; }));
        auto lines = rig.tasks.task("b")->lines();
        EXPECT_EQ(rig.tasks.task("b")->texts(), (std::vector<std::string>{"one", "two", "three"}));
        if (native) {
            EXPECT_LT(took, 15ms) << "native boards are not paced";
        } else {
            // 20 ms fixed part in the test timing; the pause follows every line, the last too.
            EXPECT_GE(took, 60ms);
            EXPECT_GE(lines[1].at - lines[0].at, 15ms);
            EXPECT_GE(lines[2].at - lines[1].at, 15ms);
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
        PoolRig rig;
        rig.tasks.setup("b", {c.verified, c.cached, std::nullopt});
        rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
        auto h = rig.pool->ensure_attached("b").value();
        const auto start = Clock::now();
        auto r = rig.run([&]() { return rig.pool->await_verified(h); });
        const auto took = Clock::now() - start;
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(r.ok()) << c.name;
        }
        if (c.verified) EXPECT_LT(took, 100ms) << c.name << ": a verified board passes without a sleep";
        else EXPECT_GE(took, 300ms) << c.name << ": the whole wait";
    }
}

TEST(FirmwareGate, PassesOnceTheTaskVerifiesTheBoard) {
    PoolRig rig;
    rig.tasks.setup("b", {false, board_info(), std::nullopt});
    rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
    auto h = rig.pool->ensure_attached("b").value();
    std::thread later([h] {
        std::this_thread::sleep_for(50ms);
        h->verified = true;
    });
    auto r = rig.run([&]() { return rig.pool->await_verified(h); });
    later.join();
    EXPECT_TRUE(r.ok());
}

// Frames arrive on the board's broadcast until the board has been nudged `stop_after` times.
void stream_until_nudged(FakeTask& task, int stop_after, std::chrono::milliseconds every) {
    auto nudges = std::make_shared<std::atomic<int>>(0);
    task.on_line([nudges](const std::string& line) {
        if (line == "q") ++*nudges;
    });
    std::thread([h = task.handle, nudges, stop_after, every] {
        for (int i = 0; i < 1000 && *nudges < stop_after; ++i) {
            h->frame_tx.send(tessaline::state::Frame{1, 2, 3});
            std::this_thread::sleep_for(every);
        }
    }).detach();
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
    PoolRig rig;
    rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
    auto h = rig.pool->ensure_attached("b").value();
    // The board keeps sending a frame every 20 ms (inside the 60 ms window) until its third "q".
    stream_until_nudged(*rig.tasks.task("b"), 3, 20ms);
    auto r = rig.run([&]() { return rig.pool->await_cli_idle(h, "b"); });
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(eventually([&] {
        auto t = rig.tasks.task("b")->texts();
        return !t.empty() && t.back() == "set-log-mode --mode=text";
    }));
    auto texts = rig.tasks.task("b")->texts();
    EXPECT_GE(std::count(texts.begin(), texts.end(), "q"), 3);
    auto debug = log.matching("board stopped collecting");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("\"device\":\"b\""), std::string::npos);
}

TEST(IdleGate, BoardThatNeverStopsFailsWithoutTextMode) {
    PoolRig rig;
    rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
    auto h = rig.pool->ensure_attached("b").value();
    flood_on_nudge(*rig.tasks.task("b"));
    auto r = rig.run([&]() { return rig.pool->await_cli_idle(h, "b"); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "b: still streaming CSI after 600ms — run did not stop");
    std::this_thread::sleep_for(50ms);
    auto texts = rig.tasks.task("b")->texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "set-log-mode --mode=text"), 0);
    EXPECT_EQ(ostrel::duration_text(std::chrono::milliseconds(6000)), "6s");
}

}  // namespace
