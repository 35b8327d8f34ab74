// The port supervisor, one scan at a time, over an in-memory port list.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>

#include "boardconfig/command_builder.hpp"
#include "pool/lease.hpp"
#include "pool/supervisor.hpp"
#include "pool_harness.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace pooltest;
using ostrel::supervisor::device_id;
using ostrel::supervisor::sanitize_id;
using ostrel::supervisor::Supervisor;

TEST(DeviceId, FromMacOrPortName) {
    struct Case {
        std::string port;
        std::optional<std::string> mac;
        std::string id;
    };
    const Case cases[] = {
        {"/dev/ttyACM0", "aa:bb:cc:dd:ee:ff", "aa-bb-cc-dd-ee-ff"},
        {"/dev/ttyACM0", std::nullopt, "ttyACM0"},
        {"COM12", std::nullopt, "COM12"},
        {"/dev/tty.usbserial-0001", std::nullopt, "tty-usbserial-0001"},
        {"\\\\.\\COM3", std::nullopt, "----COM3"},
        {"/dev/tty\xC3\xA9x", std::nullopt, "tty-x"},  // one "-" per character
    };
    for (const auto& c : cases) EXPECT_EQ(device_id(c.port, c.mac), c.id) << c.port;
    EXPECT_EQ(sanitize_id("a_b.c"), "a_b-c");
    // Twelve hex digits without colons are not a MAC: the id comes from the port.
    EXPECT_EQ(device_id("/dev/ttyUSB0", ostrel::config::usb_serial_mac(std::string("AABBCCDDEEFF"))), "ttyUSB0");
}

TEST(ReapVanished, ThirdMissForgetsUnlessTheIdLivesOn) {
    testsupport::LogCapture log;
    std::map<std::string, std::string> known{{"/dev/a", "A"}, {"/dev/b", "B"}, {"/dev/b2", "B"}};
    std::map<std::string, std::uint32_t> misses;
    const std::set<std::string> only_b2{"/dev/b2"};
    EXPECT_TRUE(ostrel::supervisor::reap_vanished(known, misses, only_b2).empty());
    EXPECT_TRUE(ostrel::supervisor::reap_vanished(known, misses, only_b2).empty());
    EXPECT_EQ(misses["/dev/a"], 2u);
    auto gone = ostrel::supervisor::reap_vanished(known, misses, only_b2);
    EXPECT_EQ(gone, (std::vector<std::pair<std::string, std::string>>{{"/dev/a", "A"}}));
    EXPECT_EQ(known, (std::map<std::string, std::string>{{"/dev/b2", "B"}}));
    EXPECT_TRUE(misses.empty());
    EXPECT_EQ(log.matching("stale port of a re-enumerated board dropped; the board stays").size(), 1u);
}

struct SupervisorRig : PoolRig {
    explicit SupervisorRig(ostrel::Timing timing = short_timing())
        : PoolRig({}, timing), events(runtime::Broadcast<pomerel::PoolServerMsg>::create(256)), rx(events.subscribe()) {
        supervisor = std::make_unique<Supervisor>(pool, events);
    }
    void scan() {
        run([&]() { return supervisor->scan_once(); });
    }
    // A scan, and the re-arms it started, each in a task of its own, once they have finished.
    void scan_and_rearm() {
        scan();
        EXPECT_TRUE(eventually([&] { return supervisor->rearms_in_flight() == 0; }));
    }
    // The events sent since the last call, as "name:id".
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        for (;;) {
            auto got = rx.try_recv();
            if (!got) break;
            const pomerel::PoolServerMsg& msg = *got.value();
            std::string id;
            if (auto* a = msg.template get_if<pomerel::events::DeviceAttached>()) id = a->device.id;
            if (auto* v = msg.template get_if<pomerel::events::DeviceVerified>()) id = v->device.id;
            if (auto* d = msg.template get_if<pomerel::events::DeviceDetached>()) id = d->device;
            out.push_back(std::string(msg.wire_name()) + ":" + id);
        }
        return out;
    }

    // A native board, detected and attached (not verified yet): its handle.
    static constexpr const char* kNative = "F0-F5-BD-01-02-03";
    std::shared_ptr<tessaline::state::DeviceHandle> attached_native_board() {
        tasks.setup(kNative, {false, board_info(), std::nullopt});
        ports->set({FakePorts::native("/dev/ttyACM0", "F0:F5:BD:01:02:03")});
        scan();
        drain();
        return pool->ensure_attached(kNative).value();
    }

    // The native board, verified, with the default configuration applied and a run started,
    // both for `owner`, and seen by a scan: its handle.
    std::shared_ptr<tessaline::state::DeviceHandle> board_running_for(const ostrel::RunOwner& owner) {
        auto h = attached_native_board();
        h->verified = true;
        auto view = cantrel::default_view_for_chip("esp32c6");
        EXPECT_TRUE(run([&]() { return pool->apply_config(kNative, std::string("esp32c6"), view.clone(), owner); }).ok());
        EXPECT_TRUE(run([&]() { return pool->start_run(kNative, owner); }).ok());
        scan_and_rearm();
        drain();
        return h;
    }

    // The board's link ends (its serial task clears the board's flags) and the board comes back
    // verified on a new connection, with `info` when given, between two scans; then a scan.
    void cut_and_back(tessaline::state::DeviceHandle& h, std::optional<tessaline::DeviceInfo> info = std::nullopt) {
        h.verified = false;
        h.collecting = false;
        h.connections.fetch_add(1);
        if (info) h.info.with([&](std::optional<tessaline::DeviceInfo>& held) { held = *info; });
        h.verified = true;
        scan_and_rearm();
    }

    runtime::Broadcast<pomerel::PoolServerMsg>::Sender events;
    runtime::Broadcast<pomerel::PoolServerMsg>::Receiver rx;
    std::unique_ptr<Supervisor> supervisor;
};

TEST(Supervisor, DetectsForgetsAndStartsAfreshOnANewGeneration) {
    testsupport::LogCapture log;
    SupervisorRig rig;
    rig.ports->set({FakePorts::native("/dev/ttyACM1", "F0:F5:BD:01:02:04"),
                    FakePorts::native("/dev/ttyACM0", "F0:F5:BD:01:02:03")});
    rig.scan();
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_attached:F0-F5-BD-01-02-03",
                                                     "device_attached:F0-F5-BD-01-02-04"}));
    EXPECT_TRUE(log.matching("re-enumerating from scratch").empty());
    EXPECT_EQ(rig.pool->detected("F0-F5-BD-01-02-03")->port, "/dev/ttyACM0");
    EXPECT_TRUE(rig.pool->detected("F0-F5-BD-01-02-03")->native_usb_jtag);

    // Gone for two scans and back: nothing is announced.
    rig.ports->remove("/dev/ttyACM0");
    rig.scan();
    rig.scan();
    rig.ports->add(FakePorts::native("/dev/ttyACM0", "F0:F5:BD:01:02:03"));
    rig.scan();
    EXPECT_TRUE(rig.drain().empty());

    // Gone for three scans: forgotten, its serial task stopped.
    auto handle = rig.pool->ensure_attached("F0-F5-BD-01-02-03").value();
    rig.ports->remove("/dev/ttyACM0");
    for (int i = 0; i < 3; ++i) rig.scan();
    // The attached board was verified at the first of those scans, then forgotten.
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_verified:F0-F5-BD-01-02-03",
                                                     "device_detached:F0-F5-BD-01-02-03"}));
    EXPECT_TRUE(handle->cancel.is_cancelled());
    EXPECT_FALSE(rig.pool->detected("F0-F5-BD-01-02-03").has_value());
    EXPECT_EQ(log.matching("esp board removed from pool").size(), 1u);

    // A re-initialisation makes every present board new again.
    rig.pool->reinit();
    rig.scan();
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_attached:F0-F5-BD-01-02-04"}));
    EXPECT_EQ(log.matching("pool re-initialised — re-enumerating from scratch").size(), 1u);
}

TEST(Supervisor, SuspendedPortCountsAsMissing) {
    SupervisorRig rig;
    rig.ports->set({FakePorts::native("/dev/ttyACM0", "F0:F5:BD:01:02:03")});
    rig.scan();
    rig.drain();
    auto hold = rig.run([&]() { return rig.pool->suspend_and_detach("/dev/ttyACM0"); });
    ASSERT_TRUE(hold.ok());
    for (int i = 0; i < 3; ++i) rig.scan();
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_detached:F0-F5-BD-01-02-03"}));
    hold.value().reset();  // the port is given back
    rig.scan();
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_attached:F0-F5-BD-01-02-03"}));
}

TEST(Supervisor, MacBoardUnderANewPortNameKeepsItsId) {
    testsupport::LogCapture log;
    SupervisorRig rig;
    rig.ports->set({FakePorts::native("/dev/ttyACM0", "F0:F5:BD:01:02:03")});
    rig.scan();
    rig.drain();
    rig.ports->set({FakePorts::native("/dev/ttyACM1", "F0:F5:BD:01:02:03")});
    rig.scan();
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_attached:F0-F5-BD-01-02-03"}));
    EXPECT_EQ(rig.pool->detected("F0-F5-BD-01-02-03")->port, "/dev/ttyACM1");
    rig.scan();
    rig.scan();
    EXPECT_TRUE(rig.drain().empty());
    EXPECT_EQ(log.matching("stale port of a re-enumerated board dropped").size(), 1u);
    EXPECT_TRUE(rig.pool->detected("F0-F5-BD-01-02-03").has_value());
}

// A port whose listing names another board than the one recorded there: the board there now is
// detected and announced, and the one that was there is forgotten like an unplugged one unless it
// lives on under another port. Nothing is done to a board under the id of the one that left.
TEST(Supervisor, APortThatNowCarriesAnotherBoardIsANewDetection) {
    using tessaline::serial::PortEntry;
    const std::string m1 = "F0-F5-BD-01-02-03", m2 = "F0-F5-BD-01-02-04";
    const auto m1_on = [](const char* port) { return FakePorts::native(port, "F0:F5:BD:01:02:03"); };
    const auto m2_on = [](const char* port) { return FakePorts::native(port, "F0:F5:BD:01:02:04"); };
    const auto bridge_on = [](const char* port) { return FakePorts::bridge(port); };
    const std::string gone_from_acm0 = "device 'F0-F5-BD-01-02-03' is on no port now: no port lists its USB serial number";
    const std::string com3_taken = "device 'COM3' is no longer on port COM3: another board is there now";
    // What the pool answers for an operation under a board's id: "ok" or the error's message.
    const auto outcome = [](const auto& result) { return result.ok() ? std::string("ok") : result.error().message(); };

    struct Step {
        std::vector<PortEntry> ports;
        std::vector<std::string> events;                   // what the scan announces, in order
        std::function<void(SupervisorRig&)> before = {};  // what happens before the scan
        std::function<void(SupervisorRig&)> after = {};   // what holds after it
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::map<std::string, std::string> records;  // the pool's boards at the end: id -> port
    };
    const std::vector<Case> cases = {
        {"a board swapped in place",
         {{{m1_on("/dev/ttyACM0")}, {"device_attached:" + m1}},
          {{}, {}},  // M1 out
          {{m2_on("/dev/ttyACM0")}, {"device_attached:" + m2}},
          {{m2_on("/dev/ttyACM0")}, {"device_detached:" + m1}}},
         {{m2, "/dev/ttyACM0"}}},
        {"a hub reset reorders two boards, then one of them leaves",
         {{{m1_on("/dev/ttyACM0"), m2_on("/dev/ttyACM1")}, {"device_attached:" + m1, "device_attached:" + m2}},
          {{m2_on("/dev/ttyACM0"), m1_on("/dev/ttyACM1")}, {"device_attached:" + m2, "device_attached:" + m1}},
          {{m2_on("/dev/ttyACM0")}, {}},
          {{m2_on("/dev/ttyACM0")}, {}},
          {{m2_on("/dev/ttyACM0")}, {"device_detached:" + m1}}},
         {{m2, "/dev/ttyACM0"}}},
        {"a native and a bridge board trade names, and trade them back",
         {{{m1_on("COM3"), bridge_on("COM4")}, {"device_attached:" + m1, "device_attached:COM4"}},
          {{bridge_on("COM3"), m1_on("COM4")}, {"device_attached:COM3", "device_attached:" + m1}},
          {{bridge_on("COM3"), m1_on("COM4")}, {}},
          {{bridge_on("COM3"), m1_on("COM4")}, {"device_detached:COM4"}},
          {{m1_on("COM3"), bridge_on("COM4")}, {"device_attached:" + m1, "device_attached:COM4"}},
          {{m1_on("COM3"), bridge_on("COM4")}, {}},
          {{m1_on("COM3"), bridge_on("COM4")}, {"device_detached:COM3"}}},
         {{m1, "COM3"}, {"COM4", "COM4"}}},
        {"a board swapped in place while attached",
         {{{m1_on("/dev/ttyACM0")}, {"device_attached:" + m1}},
          {{m1_on("/dev/ttyACM0")},
           {"device_verified:" + m1},
           [&](SupervisorRig& rig) {
               rig.tasks.setup(m1, {true, board_info(), board_info()});
               (void)rig.pool->ensure_attached(m1);
           }},
          {{m2_on("/dev/ttyACM0")},
           {"device_attached:" + m2},
           [&](SupervisorRig& rig) { rig.pool->registry()->get(m1)->verified = false; },  // its link ended
           [&](SupervisorRig& rig) {
               EXPECT_EQ(outcome(rig.run([&]() { return rig.pool->identify(m1); })), gone_from_acm0);
               EXPECT_EQ(outcome(rig.run([&]() { return rig.pool->take_board_port(m1); })), gone_from_acm0);
           }},
          {{m2_on("/dev/ttyACM0")}, {}},
          {{m2_on("/dev/ttyACM0")},
           {"device_detached:" + m1},
           {},
           [&](SupervisorRig& rig) { EXPECT_EQ(rig.pool->registry()->get(m1), nullptr); }}},
         {{m2, "/dev/ttyACM0"}}},
        {"an attached bridge board whose port now carries a native board",
         {{{bridge_on("COM3")}, {"device_attached:COM3"}},
          {{bridge_on("COM3")},
           {"device_verified:COM3"},
           [](SupervisorRig& rig) { (void)rig.pool->ensure_attached("COM3"); }},
          {{m1_on("COM3")},
           {"device_attached:" + m1},
           {},
           [&](SupervisorRig& rig) {
               // Its serial task stops rather than take the native board for its own.
               EXPECT_EQ(rig.pool->registry()->get("COM3"), nullptr);
               EXPECT_TRUE(rig.tasks.task("COM3")->handle->cancel.is_cancelled());
               EXPECT_EQ(outcome(rig.pool->ensure_attached("COM3")), com3_taken);
               EXPECT_EQ(outcome(rig.run([&]() { return rig.pool->identify("COM3"); })), com3_taken);
               EXPECT_EQ(outcome(rig.run([&]() { return rig.pool->take_board_port("COM3"); })), com3_taken);
           }},
          {{m1_on("COM3")}, {}},
          {{m1_on("COM3")}, {"device_detached:COM3"}}},
         {{m1, "COM3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRig rig;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("scan " + std::to_string(i + 1));
            const Step& step = c.steps[i];
            if (step.before) step.before(rig);
            rig.ports->set(step.ports);
            rig.scan();
            // The identify task of a bridge board may announce nothing more: its port opens nowhere.
            EXPECT_EQ(rig.drain(), step.events);
            if (step.after) step.after(rig);
        }
        std::map<std::string, std::string> records;
        for (const auto& device : rig.pool->snapshot_devices()) records[device.id] = device.port;
        EXPECT_EQ(records, c.records);
    }
}

// The board's identification says it logs in the deferred encoding; it moves to another port
// while its serial task runs, and back before the scans forget the port it left.
TEST(Supervisor, AnAttachedBoardThatMovesKeepsItsIdentificationAndItsRecordFollowsItBack) {
    testsupport::LogCapture log;
    SupervisorRig rig;
    const std::string id = SupervisorRig::kNative;
    const std::vector<std::string> deferred{"csi", "uart", "defmt"};
    rig.tasks.setup(id, {true, board_info("esp32c6", 4, deferred), std::nullopt});
    rig.ports->set({FakePorts::native("/dev/ttyACM0", "F0:F5:BD:01:02:03")});
    rig.scan();
    auto h = rig.pool->ensure_attached(id).value();
    ASSERT_TRUE(rig.run([&]() { return rig.pool->identify(id); }).ok());
    ASSERT_EQ(rig.pool->log_mode_for(id), "array-list");
    rig.scan();
    rig.drain();

    // Re-enumerated under a new name: announced there, still the board it was.
    rig.ports->set({FakePorts::native("/dev/ttyACM1", "F0:F5:BD:01:02:03")});
    rig.scan();
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_attached:" + id}));
    EXPECT_EQ(rig.pool->detected(id)->port, "/dev/ttyACM1");
    EXPECT_EQ(rig.pool->log_mode_for(id), "array-list");
    EXPECT_EQ(rig.pool->detected_view_of(id)->log_encoding, "defmt");

    // Back on its first port before that port's third missed scan: recorded and announced there,
    // and the port it left is dropped as stale.
    rig.ports->set({FakePorts::native("/dev/ttyACM0", "F0:F5:BD:01:02:03")});
    rig.scan();
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_attached:" + id}));
    EXPECT_EQ(rig.pool->detected(id)->port, "/dev/ttyACM0");
    for (int i = 0; i < 3; ++i) rig.scan();
    EXPECT_TRUE(rig.drain().empty());
    EXPECT_EQ(log.matching("stale port of a re-enumerated board dropped").size(), 1u);
    EXPECT_EQ(rig.pool->detected(id)->port, "/dev/ttyACM0");
    EXPECT_EQ(rig.pool->log_mode_for(id), "array-list");

    // The same firmware verified again changes nothing; other firmware, in the text encoding,
    // verified on a new connection replaces the identification.
    h->connections.fetch_add(1);
    rig.scan();
    EXPECT_EQ(rig.pool->log_mode_for(id), "array-list");
    h->verified = false;
    h->connections.fetch_add(1);
    auto other = board_info("esp32c6", 4);
    other.firmware_version = "0.6.0";
    h->info.with([&](std::optional<tessaline::DeviceInfo>& info) { info = other; });
    h->verified = true;
    rig.scan();
    EXPECT_EQ(rig.pool->log_mode_for(id), "serialized");
    EXPECT_EQ(rig.pool->detected_view_of(id)->firmware, "0.6.0");

    // A board whose serial task no longer runs (its port taken, say) reads as unidentified
    // after a detection, as ever.
    ASSERT_TRUE(rig.pool->detected(id)->info.has_value());
    rig.pool->registry()->remove(id)->cancel.cancel();
    rig.pool->note_detected(id, "/dev/ttyACM1", "F0:F5:BD:01:02:03", true);
    EXPECT_FALSE(rig.pool->detected(id)->info.has_value());
}

// One board's commands hold its turn, the first of them stuck on a command channel its serial
// task takes nothing from (the board is gone); the board comes back verified on a new
// connection and is gone again. The scans go on (no board's turn is waited for), forget the
// board, and with its serial task stopped the stuck command ends.
TEST(Supervisor, TheScansNeverWaitForABoardsTurn) {
    auto timing = short_timing();
    timing.command_room = 600s;  // only the board's end frees the stuck line
    SupervisorRig rig(timing);
    const std::string id = SupervisorRig::kNative;
    auto h = rig.attached_native_board();
    h->verified = true;
    rig.scan();
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_verified:" + id}));

    auto task = rig.tasks.task(id);
    task->hold_commands(true);
    while (h->command_tx.try_send("x") == runtime::SendStatus::Sent) {
    }
    std::atomic<bool> stuck_done{false};
    std::optional<util::Result<void>> stuck;
    auto first = rig.pool->line_up(id);
    auto holder = runtime::spawn(rig.rt.executor(), [&, first = std::move(first)]() mutable -> boost::asio::awaitable<void> {
        auto view = cantrel::default_view_for_chip("esp32c6");
        stuck = co_await rig.pool->apply_config(id, std::string("esp32c6"), std::move(view), std::nullopt,
                                                std::move(first));
        stuck_done = true;
    });
    const EndsWithScope holder_ends(holder);
    // Its idle gate watches the board's frames: it holds the turn, and its first nudge waits.
    ASSERT_TRUE(eventually([&] { return h->frame_tx.receiver_count() > 0; }));

    h->connections.fetch_add(1);  // back, verified on a new connection
    rig.ports->set({});           // and gone
    std::atomic<int> scans{0};
    auto scanner = runtime::spawn(rig.rt.executor(), [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            co_await rig.supervisor->scan_once();
            ++scans;
        }
    });
    const EndsWithScope scans_end(scanner);
    ASSERT_TRUE(eventually([&] { return scans.load() == 3; }, 30s));
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_verified:" + id, "device_detached:" + id}));
    EXPECT_TRUE(h->cancel.is_cancelled());
    ASSERT_TRUE(eventually([&] { return stuck_done.load(); }, 30s));
    ASSERT_TRUE(stuck.has_value());
    ASSERT_FALSE(stuck->ok());
    EXPECT_EQ(stuck->error().message(), "serial task is shutting down");
    EXPECT_EQ(rig.supervisor->rearms_in_flight(), 0u);
}

// Between two scans the board's serial task is replaced (its port was taken and given back, say),
// and the new task verifies the board on its first connection, as the old one had: a new
// verification, announced once.
TEST(Supervisor, ABoardWhoseSerialTaskWasReplacedIsAnnouncedVerifiedAgain) {
    SupervisorRig rig;
    const std::string id = SupervisorRig::kNative;
    auto first = rig.attached_native_board();
    first->verified = true;
    rig.scan();
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_verified:" + id}));

    rig.pool->registry()->remove(id)->cancel.cancel();
    auto second = rig.pool->ensure_attached(id).value();
    ASSERT_NE(second, first);
    ASSERT_EQ(second->connections.load(), first->connections.load());
    second->verified = true;
    rig.scan();
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_verified:" + id}));
    rig.scan();
    EXPECT_TRUE(rig.drain().empty());
}

TEST(Supervisor, BridgeBoardWithoutMacIsIdentifiedInTheBackground) {
    testsupport::LogCapture log;
    SupervisorRig rig;
    rig.ports->set({FakePorts::bridge("/dev/ttyUSB7", "0001")});  // its port cannot be opened here
    rig.scan();
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_attached:ttyUSB7"}));
    ASSERT_TRUE(eventually(
        [&] { return !log.matching("bridge board did not identify on detect").empty(); }, 10s));
    EXPECT_NE(log.matching("bridge board did not identify on detect")[0].find("unknown (no response)"),
              std::string::npos);
}

TEST(Supervisor, VerifiedBoardsAreAnnouncedAndOnlyRunsOfAnEarlierConnectionReplayed) {
    testsupport::LogCapture log;
    SupervisorRig rig;
    const std::string id = SupervisorRig::kNative;
    auto h = rig.attached_native_board();
    rig.scan();
    EXPECT_TRUE(rig.drain().empty());

    // Verified, and a client's run started before the next scan: announced, not restarted.
    h->verified = true;
    ASSERT_TRUE(rig.run([&]() { return rig.pool->start_run(id); }).ok());
    rig.scan_and_rearm();
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_verified:" + id}));
    EXPECT_TRUE(h->collecting.load());
    ASSERT_TRUE(eventually([&] { return rig.tasks.task(id)->queued() == 0; }));
    EXPECT_EQ(rig.tasks.task(id)->texts(), (std::vector<std::string>{"set-log-mode --mode=serialized", "start"}));
    EXPECT_TRUE(log.matching("re-arming").empty());
    EXPECT_TRUE(log.matching("config replayed and run restarted").empty());

    // A configuration ends that run (its idle gate stops the board); a new run with it goes.
    auto view = cantrel::default_view_for_chip("esp32c6");
    ASSERT_TRUE(rig.run([&]() { return rig.pool->apply_config(id, std::string("esp32c6"), view.clone()); }).ok());
    EXPECT_FALSE(h->collecting.load());
    ASSERT_TRUE(rig.run([&]() { return rig.pool->start_run(id); }).ok());
    const auto composed = cantrel::commands_for(view, "esp32c6").value();
    ASSERT_TRUE(eventually([&] { return rig.tasks.task(id)->texts().size() == 6 + composed.size(); }));
    const auto sent_before = rig.tasks.task(id)->texts().size();

    // The link ends (the serial task clears the board's flags) and the board comes back on a
    // new connection, between two scans: the run it cut is replayed and restarted.
    rig.cut_and_back(*h);
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_verified:" + id}));
    EXPECT_EQ(log.matching("board re-enumerated mid-run — config replayed and run restarted").size(), 1u);
    ASSERT_TRUE(eventually([&] {
        auto t = rig.tasks.task(id)->texts();
        return !t.empty() && t.back() == "start";
    }));
    const auto texts = rig.tasks.task(id)->texts();
    std::vector<std::string> replay(texts.begin() + static_cast<std::ptrdiff_t>(sent_before), texts.end());
    std::vector<std::string> want{"q", "set-log-mode --mode=text"};
    want.insert(want.end(), composed.begin(), composed.end());
    want.push_back("set-log-mode --mode=serialized");
    want.push_back("start");
    EXPECT_EQ(replay, want);
    EXPECT_TRUE(h->collecting.load());
}

// A run cut by a re-enumeration after its owner released the board: that run is over.
// Nothing is started again, nothing reaches the board, and the former owner hears nothing.
TEST(Supervisor, ARunWhoseOwnerReleasedTheBoardIsNotRestarted) {
    testsupport::LogCapture log;
    SupervisorRig rig;
    const std::string id = SupervisorRig::kNative;
    LeaseHolder holder(id, ostrel::ClientId{4});
    auto h = rig.board_running_for(holder.owner());
    ASSERT_TRUE(eventually([&] { return rig.tasks.task(id)->queued() == 0; }));
    const auto sent = rig.tasks.task(id)->texts();

    // Released (the run goes on), then the link ends and the board comes back.
    ASSERT_TRUE(holder.release());
    rig.cut_and_back(*h);
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_verified:" + id}));
    // The re-arm has finished: a line of it would be queued by now.
    ASSERT_TRUE(eventually([&] { return rig.tasks.task(id)->queued() == 0; }));
    EXPECT_EQ(rig.tasks.task(id)->texts(), sent);
    EXPECT_FALSE(h->collecting.load());
    EXPECT_EQ(holder.told.load(), 0);
    EXPECT_TRUE(log.matching("config replayed and run restarted").empty());
    EXPECT_TRUE(log.matching("could NOT be re-armed").empty());
    EXPECT_TRUE(rig.pool->runs_of(holder.client).empty());
}

// A run the link cut that cannot be started again: logged as an error, and its owner is told
// that the run has ended, since no stop ever will.
TEST(Supervisor, ARunThatCannotBeRestartedIsReportedToItsOwner) {
    testsupport::LogCapture log;
    SupervisorRig rig;
    const std::string id = SupervisorRig::kNative;
    std::mutex mutex;
    std::vector<std::string> told;
    ostrel::RunOwner owner{ostrel::ClientId{3}, [] { return util::Result<void>{}; },
                           [&](std::string reason) {
                               std::lock_guard lock(mutex);
                               told.push_back(std::move(reason));
                           }};
    auto h = rig.board_running_for(owner);

    // The board comes back with firmware this host cannot configure.
    rig.cut_and_back(*h, board_info("esp32c6", 3));
    EXPECT_EQ(rig.drain(), (std::vector<std::string>{"device_verified:" + id}));
    const auto errors = log.matching("could NOT be re-armed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("firmware speaks CLI protocol 3"), std::string::npos) << errors[0];
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_TRUE(told[0].starts_with(id + ": " + std::string(ostrel::kRearmFailed) + ": firmware speaks CLI protocol 3"))
            << told[0];
    }
    EXPECT_FALSE(h->collecting.load());
    EXPECT_TRUE(rig.pool->runs_of(ostrel::ClientId{3}).empty());
    rig.scan_and_rearm();  // nothing more
    EXPECT_EQ(log.matching("could NOT be re-armed").size(), 1u);
}

}  // namespace
