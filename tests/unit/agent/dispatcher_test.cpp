// The command dispatcher against a recording pool: routing, the lease gate, replies and
// error contexts, lease announcements and stream subscriptions.
#include "agent/dispatcher.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/pool_adapters.hpp"
#include "agent/replies.hpp"
#include "support/log_capture.hpp"
#include "unit/runtime/harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ostrel::client;
using pomerel::PoolClientMsg;
using runtime_test::block_on;
namespace cmds = pomerel::commands;
namespace ev = pomerel::events;

// A pool that records every call. A device named "bad" fails every operation that can fail.
class RecordingPool final : public PoolPort {
public:
    // Returns a copy made under the lock, so a test compares a fixed list and holds no reference
    // into calls_.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<StreamHandle> streams() const {
        std::lock_guard lock(mutex_);
        return streams_;
    }
    std::vector<RunOwner> owners() const {
        std::lock_guard lock(mutex_);
        return owners_;
    }
    // Read by snapshot_devices without taking mutex_, so a test fills it before running a command
    // that lists devices.
    std::vector<pomerel::PoolDevice> devices;

    // Leaves no entry in calls_, unlike the other operations; tests that compare the whole call
    // list depend on that.
    asio::awaitable<std::vector<pomerel::PoolDevice>> snapshot_devices() override { co_return devices; }
    void reinit() override { note("reinit", ""); }
    // The chip here, "esp32c6", differs from the "esp32s3" that chip_of gives, so a test can tell
    // which lookup a value came from.
    asio::awaitable<util::Result<DeviceIdentity>> identify(std::string d) override {
        note("identify", d);
        if (d == "bad") co_return util::Error("no such device 'bad' in the pool");
        co_return DeviceIdentity{"1.2.3", "aa:bb:cc:dd:ee:ff", "esp32c6", 115200, false};
    }
    util::Result<void> ensure_attached(const std::string& d) override {
        note("attach", d);
        return outcome(d);
    }
    asio::awaitable<util::Result<void>> recover_wedged(std::string d) override {
        note("recover", d);
        co_return outcome(d);
    }
    // The requested rate is ignored and the outcome is fixed. A success reports progress twice
    // before finishing, so the dispatcher has two progress events to send ahead of flash_done;
    // "bad" fails before any progress.
    asio::awaitable<util::Result<FlashOutcome>> flash(std::string d, std::optional<std::uint32_t>, ProgressSink& sink, bool,
                                                      bool, RunOwner) override {
        note("flash", d);
        if (d == "bad") co_return util::Error("failed to connect to the bootloader");
        sink.set(0.5f);
        sink.set(1.0f);
        co_return FlashOutcome{"note", 921600u, 115200u, 460800, false};
    }
    asio::awaitable<std::optional<std::string>> chip_of(std::string d) override {
        note("chip_of", d);
        co_return std::optional<std::string>("esp32s3");
    }
    // Records the chip it was handed along with the device, giving "apply_config:d/esp32s3", or
    // "apply_config:d/none" when no chip was passed.
    asio::awaitable<util::Result<void>> apply_config(std::string d, std::optional<std::string> chip,
                                                     const boardconfig::DeviceConfigView&, RunOwner,
                                                     BoardPlacePtr) override {
        note("apply_config", d + "/" + chip.value_or("none"));
        co_return outcome(d);
    }
    // The owner is kept even when the start then fails for "bad". note() takes mutex_ itself, so
    // it has to run before the inner block locks it.
    asio::awaitable<util::Result<void>> start_run(std::string d, RunOwner owner, BoardPlacePtr) override {
        note("start_run", d);
        {
            std::lock_guard lock(mutex_);
            owners_.push_back(std::move(owner));
        }
        co_return outcome(d);
    }
    // Records a stop limited to one connection under a different name from an unconditional one,
    // so a test can see which kind was asked for.
    asio::awaitable<void> stop_run(std::string d, std::optional<ConnectionId> only_for, BoardPlacePtr) override {
        note(only_for ? "stop_own_run" : "stop_run", d);
        co_return;
    }
    asio::awaitable<util::Result<void>> send_command(std::string d, std::string line, RunOwner) override {
        note("send_command", d + "/" + line);
        co_return outcome(d);
    }
    // The handle is stored only once the stream is accepted, so a refused subscription never shows
    // up in streams(). No data is ever sent; a test acts on the stream through its handle alone.
    asio::awaitable<util::Result<void>> start_csi_stream(std::string d, LaneSender, StreamHandle control) override {
        note("csi", d);
        if (d == "bad") co_return util::Error("firmware not verified as morrowfin; identify or flash the device first");
        std::lock_guard lock(mutex_);
        streams_.push_back(control);
        co_return util::ok();
    }
    util::Result<void> start_raw_stream(std::string d, LaneSender, StreamHandle control) override {
        note("raw", d);
        if (d == "bad") return util::Error("port /dev/ttyACM0 is busy (flashing)");
        std::lock_guard lock(mutex_);
        streams_.push_back(control);
        return util::ok();
    }

private:
    // Builds entries such as "flash:d", or just "reinit" when the device is empty. It locks
    // mutex_, which is not recursive, so no caller may already hold it.
    void note(const std::string& op, const std::string& d) {
        std::lock_guard lock(mutex_);
        calls_.push_back(d.empty() ? op : op + ":" + d);
    }
    static util::Result<void> outcome(const std::string& d) {
        if (d == "bad") return util::Error("the bad board failed");
        return util::ok();
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    // Sensing and raw streams share this list in the order they were accepted, so an index follows
    // the order of the subscribe commands.
    std::vector<StreamHandle> streams_;
    std::vector<RunOwner> owners_;
};

// One connection: its identity, lanes, record of streams and a view of the event broadcast.
struct Conn {
    // The event subscription is made here, so a connection has to exist before the announcements a
    // test wants it to see. Both lane halves sit in optionals so that a test can destroy the
    // receivers while the sending side stays usable.
    explicit Conn(PoolState& s) : state(s), events(s.events.subscribe()) {
        auto [o, i] = make_lanes();
        out.emplace(std::move(o));
        in.emplace(std::move(i));
    }

    // Calls handle_cmd directly and blocks until it finishes, whatever runs_in_own_task says about
    // the command, so replies and pool calls can be checked as soon as this returns. The lambda
    // captures by reference, which relies on that blocking.
    void run(runtime::Runtime& rt, PoolClientMsg cmd) {
        block_on(rt, [&]() -> asio::awaitable<void> {
            co_await handle_cmd(std::move(cmd), state, label, *out, subs, id);
        });
    }

    // Every reply queued on the control lane since the last call.
    std::vector<pomerel::PoolServerMsg> replies() {
        // Drains without waiting: it takes what is queued and stops at the first empty read, so a
        // second call straight after returns nothing.
        std::vector<pomerel::PoolServerMsg> got;
        while (auto r = in->control_rx.try_recv()) got.push_back(std::move(*r));
        return got;
    }
    // Drains this connection's own subscription. Another Conn reading its announcements does not
    // use up the ones seen here.
    std::vector<pomerel::PoolServerMsg> announced() {
        std::vector<pomerel::PoolServerMsg> got;
        while (auto e = events.try_recv()) got.push_back(*e);
        return got;
    }

    PoolState& state;
    // Has to stay declared above label, which is computed from it during member initialisation.
    ConnectionId id = make_connection_id();
    std::string label = session_label(id);
    std::optional<Outbound> out;
    std::optional<OutboundReceivers> in;
    Subscriptions subs;
    EventReceiver events;
};

// googletest builds a new fixture for each test, so leases, recorded calls and broadcasts start
// empty every time. The order of members matters: state is built from pool, and rt, declared
// first, is destroyed last.
struct Fixture : ::testing::Test {
    runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
    std::shared_ptr<RecordingPool> pool = std::make_shared<RecordingPool>();
    PoolState state{pool, lease_port(std::make_shared<ostrel::Leases>()), runtime::Broadcast<pomerel::PoolServerMsg>::create(256),
                    std::make_shared<const AccessToken>(AccessToken{"secret"})};
};

using Dispatcher = Fixture;

// Turns a reply of another kind into a recognisable placeholder instead of dereferencing null. If
// a run_started arrives where an error was expected, the comparison fails showing "<not an error>"
// and "run_started".
ev::Error as_error(const pomerel::PoolServerMsg& m) {
    const auto* e = m.get_if<ev::Error>();
    return e ? *e : ev::Error{"<not an error>", std::string(m.wire_name())};
}

TEST_F(Dispatcher, LongOperationsRunInTasksOfTheirOwn) {
    // Each row pairs a command with whether it should get its own task. Work on a board and the
    // sensor listing do; lease changes, subscriptions, the device list and handshake replies are
    // handled in place.
    const std::pair<PoolClientMsg, bool> cases[] = {
        {cmds::ListSensors{}, true},         {cmds::Identify{"d"}, true},      {cmds::Attach{"d"}, true},
        {cmds::RecoverBoard{"d"}, true},     {cmds::Flash{"d", false, false, std::nullopt}, true},         {cmds::ApplyConfig{"d", {}}, true},
        {cmds::StartRun{"d"}, true},         {cmds::StopRun{"d"}, true},       {cmds::SendCommand{"d", "x"}, true},
        {cmds::ListDevices{}, false},        {cmds::Claim{"d"}, false},        {cmds::Release{"d"}, false},
        {cmds::Reinit{}, false},             {cmds::Subscribe{"d"}, false},    {cmds::UnsubscribeRaw{"d"}, false},
        {cmds::SubscribeCamera{"s", {}}, false}, {cmds::RegisterOk{}, false}, {cmds::RegisterErr{"r"}, false},
    };
    for (const auto& [cmd, own] : cases) EXPECT_EQ(runs_in_own_task(cmd), own) << cmd.wire_name();
}

TEST_F(Dispatcher, LeaseGateGuardsEveryCommandThatChangesABoard) {
    // What one command should produce: the context of its refusals, the wire name of its last
    // reply once allowed, and the last entry it leaves in the pool's call list.
    struct Case {
        PoolClientMsg cmd;
        const char* context;
        const char* reply;
        const char* call;
    };
    const Case cases[] = {
        {cmds::Flash{"d", false, false, std::nullopt}, "flash", "flash_done", "flash:d"},
        {cmds::ApplyConfig{"d", {}}, "apply_config", "config_applied", "apply_config:d/esp32s3"},
        {cmds::StartRun{"d"}, "start_run", "run_started", "start_run:d"},
        {cmds::StopRun{"d"}, "stop_run", "run_stopped", "stop_run:d"},
        {cmds::SendCommand{"d", "info"}, "send_command", "command_sent", "send_command:d/info"},
    };
    Conn me(state), other(state);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        // The previous round ends with this connection holding "d". Both releases put the board
        // back to unheld, and releasing a lease one does not hold changes nothing.
        state.leases->release("d", other.id);
        state.leases->release("d", me.id);
        // Taken before both refused attempts, so the single comparison below covers the unheld
        // case and the case of another holder.
        const auto calls_before = pool->calls().size();

        me.run(rt, c.cmd);  // nobody holds the board
        auto replies = me.replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(as_error(replies[0]), (ev::Error{c.context, "claim the device before configuring or running it"}));

        // try_claim returns the current holder when it refuses and nothing when it succeeds, so a
        // false result means the claim went through.
        ASSERT_FALSE(state.leases->try_claim("d", other.id, other.label));
        me.run(rt, c.cmd);  // another connection holds it
        replies = me.replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(as_error(replies[0]), (ev::Error{c.context, "device is leased by " + other.label}));
        EXPECT_EQ(pool->calls().size(), calls_before) << "the pool was touched without the lease";

        state.leases->release("d", other.id);
        ASSERT_FALSE(state.leases->try_claim("d", me.id, me.label));
        me.run(rt, c.cmd);
        replies = me.replies();
        ASSERT_FALSE(replies.empty());
        // Only the last reply is compared because flash sends two progress events before
        // flash_done.
        EXPECT_EQ(replies.back().wire_name(), c.reply);
        // The last entry is the one that counts: apply_config needs the chip first, so "chip_of:d"
        // is recorded ahead of "apply_config:d/esp32s3".
        EXPECT_EQ(pool->calls().back(), c.call);
    }

    // The start hands the pool this connection as the run's owner, with the gate to pass again
    // after the start's waits: it refuses once the lease is gone.
    const auto owners = pool->owners();
    // Of all the rounds, only the permitted StartRun reaches start_run, so exactly one owner was
    // recorded.
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners[0].connection, me.id);
    EXPECT_TRUE(owners[0].holds().ok());
    // The owner object stays the same while the lease goes, which shows that holds() consults the
    // lease table on each call and does not remember its first answer.
    state.leases->release("d", me.id);
    EXPECT_EQ(owners[0].holds().error().message(), "claim the device before configuring or running it");
    // A run that ends later without a stop is reported on the connection that started it.
    owners[0].run_lost("d: the run is over");
    const auto told = me.replies();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(as_error(told[0]), (ev::Error{"start_run", "d: the run is over"}));
}

TEST_F(Dispatcher, FailuresAreAnsweredUnderTheCommandsContext) {
    struct Case {
        PoolClientMsg cmd;
        std::optional<ev::Error> expected;  // none: nothing is answered
    };
    Conn me(state);
    // With the lease held, the gated commands pass the gate and fail in the pool. Without it,
    // flash, apply_config, start_run and send_command would be answered with the lease refusal
    // instead.
    ASSERT_FALSE(state.leases->try_claim("bad", me.id, me.label));
    const Case cases[] = {
        {cmds::Identify{"bad"}, ev::Error{"identify", "no such device 'bad' in the pool"}},
        {cmds::RecoverBoard{"bad"}, ev::Error{"recover", "the bad board failed"}},
        {cmds::Flash{"bad", false, false, std::nullopt}, ev::Error{"flash", "failed to connect to the bootloader"}},
        {cmds::ApplyConfig{"bad", {}}, ev::Error{"apply_config", "the bad board failed"}},
        {cmds::StartRun{"bad"}, ev::Error{"start_run", "the bad board failed"}},
        {cmds::SendCommand{"bad", "x"}, ev::Error{"send_command", "the bad board failed"}},
        {cmds::Subscribe{"bad"},
         ev::Error{"subscribe", "firmware not verified as morrowfin; identify or flash the device first"}},
        {cmds::SubscribeRaw{"bad"}, ev::Error{"subscribe_raw", "port /dev/ttyACM0 is busy (flashing)"}},
        {cmds::Attach{"bad"}, std::nullopt},
        {cmds::RecoverBoard{"good"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd.wire_name()));
        // A new capture for each row keeps earlier warnings out of the count, so exactly one
        // "command failed" line has to come from this command.
        testsupport::LogCapture log;
        me.run(rt, c.cmd);
        const auto replies = me.replies();
        // Two rows expect silence for opposite reasons: attaching "bad" fails but is only logged,
        // while recovering "good" succeeds and has no reply of its own.
        if (!c.expected) {
            EXPECT_TRUE(replies.empty());
            continue;
        }
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(as_error(replies[0]), *c.expected);
        const auto warned = log.matching("command failed");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(warned[0].find(c.expected->context), std::string::npos);
    }
    testsupport::LogCapture log;
    me.run(rt, cmds::Attach{"bad"});
    const auto lines = log.matching("attach: could not start serial task");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"device\":\"bad\""), std::string::npos);
    EXPECT_NE(lines[0].find("the bad board failed"), std::string::npos);
}

TEST_F(Dispatcher, DeviceOperationsAnswerWithTheirEvents) {
    Conn me(state);
    ASSERT_FALSE(state.leases->try_claim("d", me.id, me.label));

    me.run(rt, cmds::Identify{"d"});
    auto replies = me.replies();
    ASSERT_EQ(replies.size(), 1u);
    // The rate and the flag change places on the way: DeviceIdentity ends with 115200, false and
    // the event with false, 115200.
    EXPECT_EQ(*replies[0].get_if<ev::Identified>(),
              (ev::Identified{"d", "1.2.3", "aa:bb:cc:dd:ee:ff", "esp32c6", false, 115200u}));

    me.run(rt, cmds::Flash{"d", false, false, 921600u});
    replies = me.replies();
    // Two progress events and then the result, read in the order they were queued on the control
    // lane.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(*replies[0].get_if<ev::FlashProgress>(), (ev::FlashProgress{"d", 0.5f}));
    EXPECT_EQ(*replies[1].get_if<ev::FlashProgress>(), (ev::FlashProgress{"d", 1.0f}));
    const auto done = *replies[2].get_if<ev::FlashDone>();
    ASSERT_TRUE(done.flash_rate);
    // Built from the pool's outcome: 460800 and the note are carried over, while the outcome's
    // 115200 does not appear in the report.
    EXPECT_EQ(*done.flash_rate, (pomerel::FlashRateReport{460800, 921600u, true, "note"}));

    me.run(rt, cmds::ListSensors{});
    replies = me.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(*replies[0].get_if<ev::Sensors>(), ev::Sensors{});
}

TEST_F(Dispatcher, ClaimsAndReleasesAreAnnouncedOnTheBroadcast) {
    Conn first(state), second(state);
    first.run(rt, cmds::Claim{"d"});
    first.run(rt, cmds::Claim{"d"});  // again by the holder: announced again
    auto seen = first.announced();
    // A successful claim is told through the broadcast alone, so the holder sees two announcements
    // and, below, no direct reply.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(*seen[1].get_if<ev::Claimed>(), (ev::Claimed{"d", first.label}));
    EXPECT_TRUE(first.replies().empty());

    second.run(rt, cmds::Claim{"d"});
    auto replies = second.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(as_error(replies[0]), (ev::Error{"claim", "device is leased by " + first.label}));
    second.run(rt, cmds::Release{"d"});  // not the holder: nothing at all
    EXPECT_TRUE(second.replies().empty());
    // Covers both of the second connection's attempts: neither the refused claim nor the release
    // by a non-holder was broadcast.
    EXPECT_TRUE(first.announced().empty());
    EXPECT_EQ(state.leases->holder("d")->client_id, first.id);

    first.run(rt, cmds::Release{"d"});
    seen = first.announced();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen[0].get_if<ev::Released>(), ev::Released{"d"});
    EXPECT_FALSE(state.leases->holder("d"));
}

TEST_F(Dispatcher, DeviceListCarriesLeaseHolders) {
    pomerel::PoolDevice a, b;
    a.id = "a";
    b.id = "b";
    // A value the pool should not be able to pass on: the holder in the reply comes from the lease
    // table, so this one has to be gone from the list.
    b.claimed_by = "stale";
    pool->devices = {a, b};
    Conn me(state), other(state);
    ASSERT_FALSE(state.leases->try_claim("a", other.id, other.label));
    ASSERT_FALSE(state.leases->try_claim("ghost", me.id, me.label));  // no board: no record
    me.run(rt, cmds::ListDevices{});
    const auto replies = me.replies();
    ASSERT_EQ(replies.size(), 1u);
    // Refers into replies, which therefore has to outlive it.
    const auto& listed = replies[0].get_if<ev::Devices>()->devices;
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].claimed_by, other.label);
    EXPECT_EQ(listed[1].claimed_by, std::nullopt);
}

TEST_F(Dispatcher, SubscriptionsStartOnceAndStopOnRequestOrAtTheEnd) {
    Conn me(state);
    me.run(rt, cmds::Subscribe{"d"});
    me.run(rt, cmds::Subscribe{"d"});  // already streaming: nothing
    me.run(rt, cmds::SubscribeRaw{"d"});
    EXPECT_TRUE(me.replies().empty());
    auto streams = pool->streams();
    // One sensing and one raw stream for the same device. The two kinds are tracked separately, so
    // the raw subscription is not taken for a repeat of the first.
    ASSERT_EQ(streams.size(), 2u);

    me.run(rt, cmds::Unsubscribe{"d"});
    // The pool's copy of the handle sees the cancellation because it shares its state with the one
    // the connection kept.
    EXPECT_TRUE(streams[0]->stop.is_cancelled());
    EXPECT_FALSE(me.subs.csi_stops.contains("d"));
    me.run(rt, cmds::Unsubscribe{"never"});  // no entry: nothing
    EXPECT_TRUE(me.replies().empty());

    // Only the raw stream is left at this point; stopping everything cancels it and also clears
    // its entry.
    me.subs.stop_all();
    EXPECT_TRUE(streams[1]->stop.is_cancelled());
    EXPECT_TRUE(me.subs.raw_stops.empty());
    me.subs.stop_all();  // a second time does nothing
}

TEST_F(Dispatcher, StreamThatEndedByItselfCanBeSubscribedAgain) {
    Conn me(state);
    me.run(rt, cmds::Subscribe{"d"});
    ASSERT_EQ(pool->streams().size(), 1u);
    // The connection's entry is still in csi_stops here. The finished flag is what lets the next
    // subscribe replace it rather than treat the device as already streaming.
    pool->streams()[0]->finished.store(true);  // the board went away and the producer ended
    me.run(rt, cmds::Subscribe{"d"});
    ASSERT_EQ(pool->streams().size(), 2u);
    // The entry has to point at the new stream, or a later unsubscribe would cancel the one that
    // already ended.
    EXPECT_EQ(me.subs.csi_stops.at("d"), pool->streams()[1]);
}

TEST_F(Dispatcher, CameraAndMicrophoneAreRefusedInThisBuild) {
    Conn me(state);
    me.run(rt, cmds::SubscribeCamera{"cam0", {}});
    me.run(rt, cmds::SubscribeMic{"mic0", {}});
    me.run(rt, cmds::UnsubscribeCamera{"cam0"});
    me.run(rt, cmds::UnsubscribeMic{"mic0"});
    const auto replies = me.replies();
    // Only the two subscribe commands are answered; unsubscribing from something that never
    // started stays silent.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(as_error(replies[0]).context, "subscribe_camera");
    EXPECT_NE(as_error(replies[0]).message.find("no camera support"), std::string::npos);
    EXPECT_EQ(as_error(replies[1]).context, "subscribe_mic");
    EXPECT_NE(as_error(replies[1]).message.find("no microphone support"), std::string::npos);
    // A refused subscription leaves no entry behind that would make a later one look active.
    EXPECT_TRUE(me.subs.camera_stops.empty());
    EXPECT_TRUE(me.subs.mic_stops.empty());
}

TEST_F(Dispatcher, ReinitAndLateHandshakeRepliesSendNothing) {
    Conn me(state);
    ASSERT_FALSE(state.leases->try_claim("d", me.id, me.label));
    testsupport::LogCapture log;
    me.run(rt, cmds::Reinit{});
    me.run(rt, cmds::RegisterOk{});
    me.run(rt, cmds::RegisterErr{"late"});
    EXPECT_TRUE(me.replies().empty());
    // Comparing the whole list also shows that neither handshake reply reached the pool.
    EXPECT_EQ(pool->calls(), (std::vector<std::string>{"reinit"}));
    EXPECT_EQ(log.matching("re-initialising pool on operator request").size(), 1u);
    EXPECT_TRUE(state.leases->holder("d"));  // leases survive
}

TEST_F(Dispatcher, RepliesAfterTheWriterEndedAreDroppedQuietly) {
    Conn me(state);
    // Only the receivers are destroyed. The sending half stays in place because run() dereferences
    // it for every command.
    me.in.reset();  // the writer is gone with its receivers
    me.run(rt, cmds::Identify{"bad"});
    me.run(rt, cmds::ListDevices{});
    // Identify still reached the pool although its error had nowhere to go. The device list that
    // followed leaves no entry, since snapshot_devices is not recorded.
    EXPECT_EQ(pool->calls(), (std::vector<std::string>{"identify:bad"}));
}

TEST(ConnectionValues, LabelIsAgentAndTheIdentifiersFirstEightHexDigits) {
    const auto a = make_connection_id();
    const auto b = make_connection_id();
    EXPECT_NE(a, b);
    for (const auto& id : {a, b}) {
        const auto label = session_label(id);
        EXPECT_EQ(label, "agent-" + id.to_string().substr(0, 8));
        // The offset 6 skips "agent-", leaving the eight identifier characters, which must be
        // lowercase hex.
        EXPECT_TRUE(std::all_of(label.begin() + 6, label.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }));
    }
}

TEST(Leases, OwnershipIsDecidedByTheClientNotTheLabel) {
    const auto leases = lease_port(std::make_shared<ostrel::Leases>());
    const auto a = make_connection_id();
    const auto b = make_connection_id();
    EXPECT_FALSE(leases->try_claim("x", a, "same"));
    // Both clients use the label "same", so only the identifier can tell them apart; the refusal
    // hands back the current holder.
    EXPECT_EQ(leases->try_claim("x", b, "same"), (LeaseHolder{"same", a}));
    EXPECT_TRUE(leases->require("x", a).ok());
    EXPECT_EQ(leases->require("x", b).error().message(), "device is leased by same");
    EXPECT_FALSE(leases->try_claim("y", a, "renamed"));
    // A holder claiming again succeeds and replaces the label on its lease, as the next check
    // shows.
    EXPECT_FALSE(leases->try_claim("x", a, "renamed"));
    EXPECT_EQ(leases->holder("x")->name, "renamed");
    auto released = leases->release_all(a);
    // Sorted first so that the comparison does not depend on the order in which release_all
    // returns the names.
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(leases->release_all(a).empty());
}

}  // namespace
