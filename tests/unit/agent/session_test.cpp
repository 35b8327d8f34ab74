// The agent session against the fake agent: the registration handshake and its outcomes,
// the claim-code banner, command traffic, the teardown and TLS.
#include "agent/session.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>

#include "agent/pool_adapters.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/log_capture.hpp"
#include "unit/agent/register_ok.hpp"
#include "unit/runtime/harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ostrel::client;
using testsupport::FakeAgent;
namespace ev = pomerel::events;

// A pool without boards that records stopped runs and, on subscribe, streams one frame.
class StubPool final : public PoolPort {
public:
    // Returns a copy taken under the lock, because stop_run fills the vector on the runtime's
    // threads while a test polls this from its own.
    std::vector<std::string> stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // The empty list is what the tests see as "devices":[] in the registration and as "data":[] in
    // the answer to list_devices.
    asio::awaitable<std::vector<pomerel::PoolDevice>> snapshot_devices() override { co_return std::vector<pomerel::PoolDevice>{}; }
    void reinit() override {}
    asio::awaitable<util::Result<DeviceIdentity>> identify(std::string) override { co_return util::Error("none"); }
    util::Result<void> ensure_attached(const std::string&) override { return util::Error("none"); }
    asio::awaitable<util::Result<void>> recover_wedged(std::string) override { co_return util::Error("none"); }
    asio::awaitable<util::Result<FlashOutcome>> flash(std::string, std::optional<std::uint32_t>, ProgressSink&, bool,
                                                      bool, RunOwner) override {
        co_return util::Error("none");
    }
    asio::awaitable<std::optional<std::string>> chip_of(std::string) override { co_return std::nullopt; }
    asio::awaitable<util::Result<void>> apply_config(std::string, std::optional<std::string>,
                                                     const boardconfig::DeviceConfigView&, RunOwner,
                                                     BoardPlacePtr) override {
        co_return util::Error("none");
    }
    asio::awaitable<util::Result<void>> start_run(std::string, RunOwner, BoardPlacePtr) override {
        co_return util::Error("none");
    }
    // The entry tells a limited stop from an unlimited one: device "a" with a connection is
    // recorded as "a of " plus that connection's label, without one as plain "a". The teardown
    // test relies on the difference.
    asio::awaitable<void> stop_run(std::string d, std::optional<ConnectionId> only_for, BoardPlacePtr) override {
        std::lock_guard lock(mutex_);
        stopped_.push_back(only_for ? d + " of " + session_label(*only_for) : d);
        co_return;
    }
    asio::awaitable<util::Result<void>> send_command(std::string, std::string, RunOwner) override {
        co_return util::Error("none");
    }
    // The frame goes into the lane before the call returns, so one subscribe is enough to make the
    // writer send CSI data, with no board involved.
    asio::awaitable<util::Result<void>> start_csi_stream(std::string d, LaneSender lane, StreamHandle) override {
        pomerel::PoolCsiFrame f;
        f.device = d;
        (void)lane.try_send(ev::CsiFrame{f});
        co_return util::ok();
    }
    util::Result<void> start_raw_stream(std::string, LaneSender, StreamHandle) override { return util::Error("none"); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> stopped_;
};

struct SessionFixture : ::testing::Test {
    // Declared first and so destroyed last, after the members that a session running on it works
    // with. A test therefore takes the session's outcome before it ends.
    runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
    std::shared_ptr<StubPool> pool = std::make_shared<StubPool>();
    // The token is the one the registration message must carry. The broadcast holds 256 events; a
    // receiver that falls further behind loses the oldest ones.
    PoolState state{pool, lease_port(std::make_shared<ostrel::Leases>()), runtime::Broadcast<pomerel::PoolServerMsg>::create(256),
                    std::make_shared<const AccessToken>(AccessToken{"tok-123"})};
    // Both values show up in the registration as data_dir and fresh_identity. The session clears
    // the flag once the agent accepts the registration and leaves it set after a refusal, so a
    // test that runs several sessions has to set it again.
    IdentityReport report{"/data", true};
    std::mutex printed_mutex;
    std::string printed;
    SessionOptions options;

    SessionFixture() {
        // Collects what would go to standard output. The session calls this on a runtime thread,
        // hence the lock shared with printed_text().
        options.print = [this](std::string_view text) {
            std::lock_guard lock(printed_mutex);
            printed += text;
        };
    }

    // Starts a session in the background; the future holds its outcome.
    std::future<util::Result<void>> start(std::string url) {
        // A promise can only be moved, so it is shared to let the lambda that captures it be
        // copied. The URL is captured by value because the coroutine can outlive this call.
        auto promise = std::make_shared<std::promise<util::Result<void>>>();
        auto future = promise->get_future();
        auto body = [this, url, promise]() -> asio::awaitable<void> {
            promise->set_value(co_await session(url, "pool-1", report, state, options));
        };
        runtime::spawn(rt.executor(), std::move(body));
        return future;
    }

    // Takes the result out of the future, so it can be called once per session. On a timeout there
    // is no result to return, and going on would destroy the fixture under a session that is still
    // running; the process is aborted instead.
    static util::Result<void> outcome(std::future<util::Result<void>>& f) {
        if (f.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the session did not end";
            std::abort();
        }
        return f.get();
    }

    // The session's end: success when `error` is empty, else that error chain.
    static void expect_end(const util::Result<void>& result, const std::optional<std::string>& error) {
        // A failed ASSERT leaves only this helper, not the calling test, so the caller's later
        // checks still run.
        if (error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().chain(), *error);
        } else {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a success.
            EXPECT_TRUE(result.ok()) << result.error().chain();
        }
    }
    std::string printed_text() {
        std::lock_guard lock(printed_mutex);
        return printed;
    }
};

using Session = SessionFixture;

using agenttest::kRegisterOk;

// The token must appear in the registration text and nowhere in the upgrade request, where headers
// could end up in the logs of whatever handles the request.
TEST_F(Session, RegistersWithTheTokenOnlyInsideTheFirstMessage) {
    FakeAgent agent;
    auto done = start(agent.url());
    const auto headers = agent.wait_connected();
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->at(":target"), "/ws/pool");
    for (const char* absent : {"authorization", "sec-websocket-protocol", "user-agent"})
        EXPECT_FALSE(headers->contains(absent)) << absent;
    // The whole text is compared, so the order of the fields and the version and build description
    // count too; a change to any of them has to be made here as well.
    EXPECT_EQ(agent.next_text(),
              R"J({"event":"register","data":{"pool_id":"pool-1","token":"tok-123","pool_version":"0.3.3 (static, )J"
              R"J(features: none, x86_64-pc-windows-gnu, unknown)","devices":[],"fresh_identity":true,"data_dir":"/data"}})J");
    agent.send_text(kRegisterOk);
    // The writer starts only after the registration is accepted and pings first, so this frame
    // also tells the test that the handshake is over. Other tests wait for it for the same reason.
    const auto first = agent.next_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, testsupport::AgentFrame::Kind::Ping);  // the writer pings at once
    agent.close();
    EXPECT_TRUE(outcome(done).ok());
    // Read only after outcome(): the session changes the flag on another thread, and the future
    // orders that change before this read.
    EXPECT_FALSE(report.fresh_identity);
}

TEST_F(Session, HandshakeOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::string> script;  // texts the agent sends; "<close>", "<ping>", "<binary>"
        std::optional<std::string> error;  // none: success
        bool fresh_after;
    };
    // In the first three cases the handshake fails and the identity stays fresh. The last one ends
    // its script with a close because an accepted session otherwise goes on running, and outcome()
    // would time out.
    const Case cases[] = {
        {"refused", {R"({"cmd":"register_err","data":{"reason":"bad token"}})"},
         "agent rejected registration: bad token", true},
        {"closed before the answer", {"<close>"}, "unexpected handshake reply: None", true},
        {"a command instead of the answer", {R"({"cmd":"list_devices"})"},
         "unexpected handshake reply: Some(ListDevices)", true},
        {"pings and binary frames are skipped", {"<ping>", "<binary>", kRegisterOk, "<close>"}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the fixture's report, and a case that registers clears the flag.
        report.fresh_identity = true;
        FakeAgent agent;
        auto done = start(agent.url());
        ASSERT_TRUE(agent.wait_connected());
        // Waits for the registration to arrive before the script plays, so that each step is an
        // answer to it.
        ASSERT_TRUE(agent.next_text());
        for (const auto& step : c.script) {
            if (step == "<close>") {
                agent.close();
            } else if (step == "<ping>") {
                agent.send_ping();
            } else if (step == "<binary>") {
                agent.send_binary("\x01\x02");
            } else {
                agent.send_text(step);
            }
        }
        expect_end(outcome(done), c.error);
        EXPECT_EQ(report.fresh_identity, c.fresh_after);
    }
}

// The same text "hello" is sent in both phases: before register_ok it ends the session with an
// error, after it the session logs the text and goes on serving commands.
TEST_F(Session, TextThatIsNotACommandEndsTheHandshakeButIsOnlyLoggedLater) {
    FakeAgent agent;
    auto done = start(agent.url());
    ASSERT_TRUE(agent.wait_connected());
    ASSERT_TRUE(agent.next_text());
    agent.send_text("hello");
    const auto refused = outcome(done);
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().message().empty());
    EXPECT_EQ(refused.error().messages().size(), 1u);  // the reader's error, without a context

    // Opened after the first session has ended, so that only the second one's log lines are
    // counted.
    testsupport::LogCapture log("debug");
    auto again = start(agent.url());
    ASSERT_TRUE(agent.wait_connected());
    ASSERT_TRUE(agent.next_text());
    agent.send_text(kRegisterOk);
    agent.send_text("hello");
    // This command follows the bad text on the same connection, so its reply shows that the bad
    // text has been dealt with, and the log can be counted without waiting.
    agent.send_text(R"({"cmd":"list_devices"})");
    EXPECT_EQ(agent.next_text(), R"({"event":"devices","data":[]})");
    EXPECT_EQ(log.matching("bad agent message").size(), 1u);
    agent.close();
    EXPECT_TRUE(outcome(again).ok());
}

TEST_F(Session, ClaimCodeBannerAndRegistrationLog) {
    struct Case {
        std::string answer_data;
        std::string banner;  // what standard output gets
        bool warned;
        bool agent_protocol_logged;
    };
    // The banner depends on whether claim_code is present, not on its content: an empty code still
    // prints the banner and warns. The agent's protocol is logged only when the answer has one.
    const Case cases[] = {
        {R"("claim_code":"K7Q2-9XZ","protocol":13)", "\n=== This pool is UNCLAIMED. Claim code: K7Q2-9XZ ===\n\n", true, true},
        {R"("claim_code":"")", "\n=== This pool is UNCLAIMED. Claim code:  ===\n\n", true, false},
        {R"("protocol":9)", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer_data);
        // Done without the lock, as the previous case's session has ended and the next has not
        // started.
        printed.clear();
        testsupport::LogCapture log("debug");
        FakeAgent agent;
        auto done = start(agent.url());
        ASSERT_TRUE(agent.wait_connected());
        ASSERT_TRUE(agent.next_text());
        // The case's fields complete the data object and the two braces close it and the message:
        // "protocol":9 gives
        // {"cmd":"register_ok","data":{"session":"s","pool_id":"pool-1","protocol":9}}.
        agent.send_text(R"({"cmd":"register_ok","data":{"session":"s","pool_id":"pool-1",)" + c.answer_data + "}}");
        ASSERT_TRUE(agent.next_frame());  // the first ping: registration is done
        agent.close();
        ASSERT_TRUE(outcome(done).ok());
        EXPECT_EQ(printed_text(), c.banner);
        const auto warned = log.matching("pool unclaimed");
        EXPECT_EQ(warned.size(), c.warned ? 1u : 0u);
        const auto registered = log.matching("registered with agent");
        ASSERT_EQ(registered.size(), 1u);
        // The pool's own protocol is 13 whatever the agent sends, also in the case where the agent
        // says 9. The opening quote in the search text keeps "agent_protocol":13 from matching.
        EXPECT_NE(registered[0].find("\"protocol\":13"), std::string::npos);
        EXPECT_EQ(registered[0].find("agent_protocol") != std::string::npos, c.agent_protocol_logged);
    }
}

// The cases sit on both sides of the threshold: 9 gets single frames, 10 gets batches, and an
// agent that names no protocol is treated like an older one.
TEST_F(Session, AgentProtocolTenOrLaterGetsCsiInBatches) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(,"protocol":9)", "csi_frame"}, {R"(,"protocol":10)", "csi_batch"}, {"", "csi_frame"}};
    for (const auto& [protocol, expected] : cases) {
        SCOPED_TRACE(protocol);
        FakeAgent agent;
        auto done = start(agent.url());
        ASSERT_TRUE(agent.wait_connected());
        ASSERT_TRUE(agent.next_text());
        // Here each case brings its own leading comma, so that the empty case still gives valid
        // JSON.
        agent.send_text(R"({"cmd":"register_ok","data":{"session":"s","pool_id":"p")" + protocol + "}}");
        agent.send_text(R"({"cmd":"subscribe","data":{"device":"d"}})");
        const auto text = agent.next_text();
        ASSERT_TRUE(text);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The closing quote pins the full event name.
        EXPECT_EQ(text->rfind(R"({"event":")" + expected + "\"", 0), 0u) << *text;
        agent.close();
        EXPECT_TRUE(outcome(done).ok());
    }
}

TEST_F(Session, TeardownReleasesTheConnectionsLeasesAndAnnouncesThem) {
    // Subscribed before the session starts, so that no release can be announced unseen.
    auto watcher = state.events.subscribe();
    FakeAgent agent;
    auto done = start(agent.url());
    ASSERT_TRUE(agent.wait_connected());
    ASSERT_TRUE(agent.next_text());
    agent.send_text(kRegisterOk);
    agent.send_text(R"({"cmd":"claim","data":{"device":"a"}})");
    agent.send_text(R"({"cmd":"claim","data":{"device":"b"}})");
    std::string label;
    // Passes over other events until both claims are confirmed. The label is cut out of the text
    // as 14 characters, the 6 of "agent-" and the 8 after it; both claims come from one
    // connection, so it does not matter which one sets it.
    for (int claimed = 0; claimed < 2;) {
        auto text = agent.next_text();
        ASSERT_TRUE(text);
        if (text->find("\"claimed\"") != std::string::npos) {
            ++claimed;
            label = text->substr(text->find("agent-"), 14);
        }
    }
    const auto other = make_connection_id();
    // A false result means the claim was granted, as the later check of the holder of "c"
    // confirms.
    ASSERT_FALSE(state.leases->try_claim("c", other, "agent-other"));
    agent.close();
    ASSERT_TRUE(outcome(done).ok());

    // Checked without waiting: the leases must be free by the time the session reports its end.
    EXPECT_FALSE(state.leases->holder("a"));
    EXPECT_FALSE(state.leases->holder("b"));
    EXPECT_TRUE(state.leases->holder("c"));  // another connection's lease stays
    std::vector<std::string> released;
    // Empties the receiver. Other events, such as those for the claims, give a null pointer here
    // and are skipped.
    while (auto e = watcher.try_recv()) {
        if (const auto* r = e->get_if<ev::Released>()) released.push_back(r->device);
    }
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::string>{"a", "b"}));
    // Unlike the leases, the stops may still be under way when the session has ended, so they are
    // waited for.
    ASSERT_TRUE(runtime_test::eventually([&] { return pool->stopped().size() == 2; }));
    auto stopped = pool->stopped();
    std::sort(stopped.begin(), stopped.end());
    // Each stop is limited to a run this connection started.
    EXPECT_EQ(stopped, (std::vector<std::string>{"a of " + label, "b of " + label}));
}

// With 200 ms between pings, the first one is answered at 0 ms, those at about 200 and 400 ms are
// not, and the tick at about 600 ms finds two unanswered and sends the close. What the agent does
// with that close decides between a normal end and an error.
TEST_F(Session, AnAgentThatStopsAnsweringPingsGetsTheCloseFrameAndItsAnswerDecidesTheOutcome) {
    options.writer.keepalive = 200ms;
    options.ws.timing.close = 500ms;
    struct Case {
        const char* name;
        bool frozen;  // false: it only withholds its pongs
        std::optional<std::string> error;  // none: the session ends as closed
    };
    const Case cases[] = {
        {"pongs withheld, close answered", false, std::nullopt},
        {"frozen", true, "the closing handshake with the agent did not finish within 500 ms; the connection was dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent;
        auto done = start(agent.url());
        ASSERT_TRUE(agent.wait_connected());
        ASSERT_TRUE(agent.next_text());
        agent.send_text(kRegisterOk);
        // Pongs are withheld only after this ping has arrived; turned off sooner, it could count
        // as unanswered and the close would come one ping earlier.
        const auto first = agent.next_frame();  // the first ping, answered
        ASSERT_TRUE(first);
        ASSERT_EQ(first->kind, testsupport::AgentFrame::Kind::Ping);
        if (c.frozen) {
            agent.set_reading(false);
        } else {
            agent.set_auto_pong(false);
        }
        expect_end(outcome(done), c.error);
        // The frames sent while the agent was frozen are still in its socket and can be read once
        // it reads again, although the connection has been dropped.
        if (c.frozen) agent.set_reading(true);
        std::vector<testsupport::AgentFrame::Kind> kinds;
        while (auto f = agent.next_frame(500ms)) kinds.push_back(f->kind);
        using K = testsupport::AgentFrame::Kind;
        EXPECT_EQ(kinds, (std::vector<K>{K::Ping, K::Ping, K::Close}));  // two unanswered pings, then the close
    }
}

TEST_F(Session, AFrozenAgentIsDroppedOnceAWriteMakesNoProgress) {
    options.ws.timing.write_progress = 1s;
    FakeAgent agent;
    auto done = start(agent.url());
    ASSERT_TRUE(agent.wait_connected());
    ASSERT_TRUE(agent.next_text());
    agent.send_text(kRegisterOk);
    // Freezing the agent only after this frame keeps the test on the running session rather than
    // on the handshake.
    ASSERT_TRUE(agent.next_frame());
    agent.set_reading(false);
    // Pool events pile up faster than a frozen agent takes them.
    std::atomic<bool> stop{false};
    // Each event carries 64 KiB, so the socket buffers soon fill and a write stalls. The broadcast
    // keeps at most 256 of them, about 16 MiB, and a receiver that lags skips the lost ones, so
    // the flood does not grow without bound.
    std::thread flood([&] {
        const std::string big(64 * 1024, 'x');
        while (!stop.load()) {
            (void)state.events.send(ev::Released{big});
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto result = outcome(done);
    // The thread is joined before the first ASSERT, since returning from the test with a joinable
    // thread would terminate the process.
    stop.store(true);
    flood.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), "the agent's connection accepted no data for 1 s");
}

// The agent accepts the connection but sends nothing, so only the answer timeout can end the
// session.
TEST_F(Session, AnAgentThatNeverAnswersIsGivenUpOn) {
    options.answer_timeout = 300ms;
    FakeAgent agent;
    auto done = start(agent.url());
    ASSERT_TRUE(agent.wait_connected());
    const auto result = outcome(done);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "the agent did not answer the registration in time");
}

TEST_F(Session, ConnectFailuresNameTheUrl) {
    // One address where the connection itself fails, one with a scheme other than WebSocket's, and
    // one that does not parse; each must fail with the same context.
    const std::string cases[] = {"ws://127.0.0.1:1/ws/pool", "http://127.0.0.1/ws/pool", "not a url"};
    for (const auto& url : cases) {
        const auto result = [&] {
            auto f = start(url);
            return outcome(f);
        }();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "connecting to agent at " + url);
        // Two messages: the context with the URL and the cause beneath it.
        EXPECT_EQ(result.error().messages().size(), 2u);
    }
}

TEST_F(Session, TlsChecksTheCertificateChainAndTheHostName) {
    FakeAgent agent(FakeAgent::Options{true, "localhost"});
    options.ws.extra_ca_file = agent.ca_file();
    auto done = start(agent.url("localhost"));
    ASSERT_TRUE(agent.wait_connected());
    ASSERT_TRUE(agent.next_text());
    agent.send_text(kRegisterOk);
    // Sent without waiting for the first ping: the session reads register_ok before the close, so
    // it still ends as a registered session would.
    agent.close();
    EXPECT_TRUE(outcome(done).ok());

    // This agent's CA is accepted, so the one thing wrong is the name: the certificate is for
    // other.example and the URL says localhost.
    FakeAgent elsewhere(FakeAgent::Options{true, "other.example"});
    options.ws.extra_ca_file = elsewhere.ca_file();
    auto wrong_host = start(elsewhere.url("localhost"));
    auto refused = outcome(wrong_host);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "connecting to agent at " + elsewhere.url("localhost"));

    options.ws.extra_ca_file.reset();  // the test CA is not among the system's roots
    // The agent and host name are those that succeeded at the start of the test; only the CA
    // setting differs, so the failure comes from the chain check.
    auto untrusted = start(agent.url("localhost"));
    refused = outcome(untrusted);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().chain().find("certificate verify failed"), std::string::npos) << refused.error().chain();
}

}  // namespace
