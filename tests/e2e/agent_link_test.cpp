// The daemon and its agent as a user meets them: the real binary, dialling out to the fake
// agent, with a simulated board in the test port list. Registration and the claim code,
// listing, leases, configuration, runs and CSI, the teardown of a lost connection and the
// reconnect back-off, the same over TLS with an agent the system's trust store vouches for,
// message sizes, the agent faults the link must outlive (pongs withheld, a frozen agent while
// idle and while CSI streams), and board state that follows what the agent asked for. The
// keep-alive and frozen-agent scenarios run on the production time limits, so they take tens
// of seconds each.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/binary.hpp"
#include "support/file_io.hpp"
#include "support/scenario/pool_scenario.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace scenario;
using testsupport::AgentFrame;
using testsupport::FakeAgent;
using Clock = std::chrono::steady_clock;

namespace {

using e2e::kBinary;
const std::string kPoolVersion = "0.3.3 (static, features: none, x86_64-pc-windows-gnu, unknown)";

// One pool: the daemon, the fake agent it dials (over TLS when the agent speaks it, with the
// agent's test authority as the system's trust store), and one simulated native board.
class AgentLink : public PoolScenario {
protected:
    explicit AgentLink(FakeAgent::Options agent_options = {}, double frames_per_second = 200)
        : AgentLink(agent_options, native_board(frames_per_second)) {}
    // `listed_as`: the board's port is listed under this name in the test folder, a symbolic link
    // to its pseudo-terminal, as a hub names its ports.
    AgentLink(FakeAgent::Options agent_options, boardsim::BoardConfig board,
              std::optional<std::string> listed_as = std::nullopt)
        : PoolScenario(agent_options) {
        plug_in(std::move(board), listed(listed_as));
        fs::create_directories(tmp_.path() / "home");
        fs::create_directories(tmp_.path() / "firmware");

        testsupport::ProcessOptions o;
        o.argv = {kBinary.string(), "--agent-url", agent_.url(agent_options.tls ? "localhost" : "127.0.0.1"),
                  "--firmware-dir", (tmp_.path() / "firmware").string()};
        if (!agent_options.tls) o.argv.push_back("--insecure");
        o.env = {{"HOME", (tmp_.path() / "home").string()},
                 {"PATH", "/usr/bin:/bin"},
                 {"CSI_DATA_DIR", data_dir().string()},
                 {"OSTREL_TEST_PORTS", ports()->path().string()}};
        if (agent_options.tls) o.env["SSL_CERT_FILE"] = agent_.ca_file().string();
        o.cwd = tmp_.path();
        launch(o);
    }

    fs::path data_dir() const { return tmp_.path() / "data"; }

    // A board's port listed under `listed_as` in the test folder, a symbolic link to its
    // pseudo-terminal, as a hub names its ports; none: under the pseudo-terminal's own name.
    boardsim::PtyOptions listed(const std::optional<std::string>& listed_as) const {
        boardsim::PtyOptions options;
        if (listed_as) options.link = options.listed_name = (tmp_.path() / *listed_as).string();
        return options;
    }
    // A second native board, named by `mac`, plugged in.
    std::unique_ptr<boardsim::PtyBoard> plug_in_native(const std::string& mac, boardsim::PtyOptions options) {
        auto config = native_board(200);
        config.mac = mac;
        options.ports_file = ports();
        options.key = "second";
        return std::make_unique<boardsim::PtyBoard>(config, options);
    }
};

TEST_F(AgentLink, RegistersPrintsTheClaimCodeOnceAndReconnectsWithinTheBackOff) {
    const auto hello = accept();
    const auto pool_id = testsupport::read_file(data_dir() / "pool-id");
    const auto token = testsupport::read_file(data_dir() / "access-token");
    const std::string head = "{\"event\":\"register\",\"data\":{\"pool_id\":\"" + pool_id + "\",\"token\":\"" + token +
                             "\",\"pool_version\":\"" + kPoolVersion + "\",\"devices\":[";
    EXPECT_TRUE(hello.starts_with(head)) << hello;
    EXPECT_TRUE(hello.ends_with("],\"fresh_identity\":true,\"data_dir\":\"" + data_dir().string() + "\"}}")) << hello;

    agent_.send_text(register_ok(13, "K7Q2-9XZ"));
    const auto first = next_frame(10s);  // the writer pings at once
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, AgentFrame::Kind::Ping);
    const std::string banner = "\n=== This pool is UNCLAIMED. Claim code: K7Q2-9XZ ===\n\n";
    ASSERT_TRUE(daemon_->wait_for_stdout(banner, 1, 10s)) << daemon_->out();
    const auto unclaimed = logged("pool unclaimed \u2014 enter this claim code in the UI to pair it");
    ASSERT_EQ(unclaimed.size(), 1u);
    EXPECT_NE(unclaimed[0].find("\"level\":\"WARN\""), std::string::npos);
    EXPECT_NE(unclaimed[0].find("\"code\":\"K7Q2-9XZ\""), std::string::npos);

    // Listing: the board as the port supervisor found it, held by nobody.
    board_seen(hello);
    agent_.send_text(R"({"cmd":"list_devices"})");
    const auto devices = next_event("devices");
    EXPECT_NE(devices.find("{\"id\":\"" + kDevice + "\",\"port\":\"" + board_->port_name() + "\",\"mac\":\"" + kMac + "\""),
              std::string::npos)
        << devices;
    EXPECT_NE(devices.find("\"claimed_by\":null"), std::string::npos) << devices;

    // The agent closes: a clean end. The next sessions come back within the back-off
    // bounds (1 s, then 2 s and 4 s after sessions that ended at once), refused twice, then
    // registered with an identity that is no longer fresh and no banner without a claim code.
    agent_.close();
    for (int refused = 0; refused < 2; ++refused) {
        const auto hello_again = accept(10s);
        EXPECT_NE(hello_again.find("\"fresh_identity\":false"), std::string::npos) << hello_again;
        agent_.send_text(R"({"cmd":"register_err","data":{"reason":"bad token"}})");
    }
    ASSERT_TRUE(is_event(accept(10s), "register"));
    agent_.send_text(register_ok(13));
    ASSERT_TRUE(next_frame(10s));

    EXPECT_EQ(logged("agent closed the connection; reconnecting").size(), 1u);
    const auto ended = logged("agent connection ended; retrying");
    ASSERT_EQ(ended.size(), 2u);
    for (const auto& line : ended) {
        EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"error\":\"agent rejected registration: bad token\""), std::string::npos) << line;
    }
    std::vector<long long> delays;
    for (const auto& line : logged("reconnecting to agent")) delays.push_back(numbers(line, "delay_ms").at(0));
    ASSERT_EQ(delays.size(), 3u);
    const long long bounds[] = {1000, 2000, 4000};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_LE(delays[i], bounds[i]) << i;
    EXPECT_EQ(daemon_->out().find(banner, daemon_->out().find(banner) + 1), std::string::npos);  // printed once
}

TEST_F(AgentLink, LeaseGateConfigurationRunsCsiAndTheTeardownOfALostConnection) {
    // An agent below protocol 10 gets every CSI frame on its own.
    register_with_board(9);
    const std::vector<std::string> gated = {"start_run", "apply_config", "stop_run", "send_command", "flash"};
    agent_.send_text(on_device("start_run"));
    agent_.send_text(command("apply_config", "{\"device\":\"" + kDevice + "\",\"config\":{\"wifi\":{\"mode\":\"sniffer\"},\"collection\":{},\"csi\":{}}}"));
    agent_.send_text(on_device("stop_run"));
    agent_.send_text(command("send_command", "{\"device\":\"" + kDevice + "\",\"line\":\"info\"}"));
    agent_.send_text(on_device("flash"));
    std::vector<std::string> refused;  // these run in tasks of their own: any order
    for (std::size_t i = 0; i < gated.size(); ++i) refused.push_back(next_event("error"));
    std::sort(refused.begin(), refused.end());
    std::vector<std::string> expected;
    for (const auto& context : gated)
        expected.push_back("{\"event\":\"error\",\"data\":{\"context\":\"" + context + "\",\"message\":\"" + kClaimGate + "\"}}");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(refused, expected);

    configure_stream_and_drop("csi_frame");
    const auto ended = logged("agent connection ended; retrying");
    ASSERT_EQ(ended.size(), 1u);
    // The reset reaches the reader or, mid-stream, the writer first: either says so.
    EXPECT_NE(ended[0].find("Connection reset by peer\""), std::string::npos) << ended[0];
    EXPECT_TRUE(wait_logged("CSI producer finished", 1, 10s));  // the stream of the subscribe
}

TEST_F(AgentLink, AOneMebibyteMessageIsAnsweredAndSeventeenEndTheSession) {
    register_with_board();
    agent_.send_text("{\"cmd\":\"list_devices\"" + std::string(std::size_t{1} << 20, ' ') + "}");
    EXPECT_NE(next_event("devices").find(kDevice), std::string::npos);

    agent_.send_text("{\"cmd\":\"list_devices\"" + std::string(std::size_t{17} << 20, ' ') + "}");
    std::optional<AgentFrame> close;
    while ((close = next_frame(10s)) && close->kind != AgentFrame::Kind::Close) {
    }
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code, 1009);  // message too big
    ASSERT_TRUE(is_event(accept(10s), "register"));
    const auto ended = logged("agent connection ended; retrying");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("\"error\":\"the agent sent a message larger than 16 MiB; the connection was closed with "
                            "status 1009 (message too big)\""),
              std::string::npos)
        << ended[0];
}

// Slow: the keep-alive runs on its production period of 25 s.
TEST_F(AgentLink, AnAgentThatWithholdsPongsButAnswersTheCloseIsAClosedConnection) {
    ASSERT_TRUE(is_event(accept(), "register"));
    agent_.set_auto_pong(false);
    agent_.send_text(register_ok(13));
    std::vector<AgentFrame> frames;
    while (auto frame = next_frame(70s)) {
        if (frame->kind == AgentFrame::Kind::Text) continue;  // board announcements
        frames.push_back(*frame);
        if (frame->kind == AgentFrame::Kind::Close) break;
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].kind, AgentFrame::Kind::Ping);
    EXPECT_EQ(frames[1].kind, AgentFrame::Kind::Ping);
    EXPECT_EQ(frames[2].kind, AgentFrame::Kind::Close);
    EXPECT_FALSE(frames[2].close_code);  // neither status code nor reason
    std::cout << "pings and close after " << std::chrono::duration<double>(frames[1].at - frames[0].at).count()
              << " s and " << std::chrono::duration<double>(frames[2].at - frames[0].at).count() << " s\n";
    ASSERT_TRUE(is_event(accept(10s), "register"));
    EXPECT_EQ(logged("agent closed the connection; reconnecting").size(), 1u);
    EXPECT_TRUE(logged("agent connection ended; retrying").empty());
}

// Slow: two pings of the production keep-alive go unanswered before the close frame.
TEST_F(AgentLink, AFrozenIdleAgentIsClosedDroppedAndReplacedAndItsLeasesReleased) {
    ASSERT_TRUE(is_event(accept(), "register"));
    agent_.set_auto_pong(false);  // the first ping already goes unanswered
    agent_.send_text(register_ok(13));
    agent_.send_text(on_device("claim"));
    next_event("claimed");
    const auto frozen_at = Clock::now();
    agent_.set_reading(false);
    // The close frame goes at the 50 s tick, its answer is awaited 5 s, the next session
    // starts at most 1 s later: about 56 s after the first ping, which came just before the
    // freeze. (Without a limit of its own on the closing handshake the pool took 81 s.)
    const auto hello = accept(70s);
    const double took = std::chrono::duration<double>(Clock::now() - frozen_at).count();
    std::cout << "frozen idle agent: new connection " << took << " s after the freeze\n";
    RecordProperty("freeze_to_new_connection_ms", static_cast<int>(took * 1000));
    EXPECT_NE(hello.find("\"claimed_by\":null"), std::string::npos) << hello;
    EXPECT_EQ(hello.find("agent-"), std::string::npos) << hello;  // the lease went with the connection
    const auto ended = logged("agent connection ended; retrying");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("\"error\":\"the closing handshake with the agent did not finish within 5 s; the "
                            "connection was dropped\""),
              std::string::npos)
        << ended[0];
}

// A frozen agent with a small receive buffer, so that the pool's writes stall soon after
// the freeze; the pool's own limits are the production ones.
class FrozenWhileStreaming : public AgentLink {
protected:
    FrozenWhileStreaming() : AgentLink(small_buffers(), 4000) {}
    static FakeAgent::Options small_buffers() {
        FakeAgent::Options o;
        o.receive_buffer_bytes = 64 * 1024;
        return o;
    }
};

// Slow: a write that stalls is given up on after 30 s.
TEST_F(FrozenWhileStreaming, TheStalledConnectionIsDroppedAndReplacedAndTheRunStopped) {
    register_with_board(13);
    // From protocol 10 on, frames leave in batches of at most 16, in order (at this rate a
    // busy machine may make the pool shed a few, which leaves gaps in the numbers).
    std::vector<long long> seqs = numbers(stream_csi("csi_batch"), "seq");
    while (seqs.size() < 100) {
        const auto more = numbers(next_event("csi_batch"), "seq");
        ASSERT_FALSE(more.empty());
        ASSERT_LE(more.size(), 16u);
        seqs.insert(seqs.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end());

    const auto frozen_at = Clock::now();
    agent_.set_reading(false);
    // The socket buffers fill within seconds (tens of seconds on a saturated machine), the
    // stalled write is given up on after 30 s and the next session starts at most 1 s later.
    // (Without a progress limit the pool stayed blocked in the write for as long as the agent
    // stayed frozen.)
    const auto hello = accept(90s);
    const double took = std::chrono::duration<double>(Clock::now() - frozen_at).count();
    std::cout << "frozen agent while streaming: new connection " << took << " s after the freeze\n";
    RecordProperty("freeze_to_new_connection_ms", static_cast<int>(took * 1000));
    EXPECT_NE(hello.find("\"claimed_by\":null"), std::string::npos) << hello;
    EXPECT_EQ(hello.find("agent-"), std::string::npos) << hello;  // the lease went with the connection
    EXPECT_TRUE(board_stops());                                    // and the run with the lease
    const auto ended = logged("agent connection ended; retrying");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("\"error\":\"the agent's connection accepted no data for 30 s\""), std::string::npos)
        << ended[0];
}

// An agent on wss:// whose certificate comes from an authority the operator made the system
// trust (the trust store named by SSL_CERT_FILE): the whole session runs over TLS, and so does
// the redial after a dropped connection.
class AgentLinkOverTls : public AgentLink {
protected:
    AgentLinkOverTls() : AgentLink(FakeAgent::Options{.tls = true}) {}
};

TEST_F(AgentLinkOverTls, RegistersStreamsCsiAndRedialsAfterADroppedConnection) {
    register_with_board(13);
    configure_stream_and_drop("csi_batch");
    agent_.send_text(register_ok(13));
    agent_.send_text(R"({"cmd":"list_devices"})");
    EXPECT_NE(next_event("devices").find("{\"id\":\"" + kDevice + "\""), std::string::npos);
    EXPECT_EQ(logged("agent connection ended; retrying").size(), 1u);
}

// ---- What the agent is told is what the board does ----------------------------------------

// A configuration and a run start sent back to back, without waiting for the first answer:
// the board gets the configuration, then the run, and streams.
TEST_F(AgentLink, APipelinedConfigurationAndStartLeaveTheBoardStreamingWithThatConfiguration) {
    register_with_board();
    agent_.send_text(on_device("claim"));
    next_event("claimed");
    agent_.send_text(on_device("subscribe"));
    agent_.send_text(channel_six());
    agent_.send_text(on_device("start_run"));
    EXPECT_TRUE(is_event(next_event_of({"config_applied", "run_started", "error"}), "config_applied"));
    EXPECT_TRUE(is_event(next_event_of({"run_started", "error"}), "run_started"));

    for (int batches = 0; batches < 10; ++batches) ASSERT_FALSE(next_event("csi_batch").empty());
    EXPECT_TRUE(board().running());
    const auto lines = board().received();
    const auto configured = std::find_if(lines.begin(), lines.end(), [](const boardsim::ReceivedLine& l) {
        return l.text.find(kOnChannelSix) != std::string::npos;
    });
    const auto started = std::find_if(lines.begin(), lines.end(), [](const boardsim::ReceivedLine& l) {
        return l.text == "start";
    });
    ASSERT_NE(configured, lines.end());
    EXPECT_LT(configured, started);
    // Stopped and started again on request: the pool's record of the run is the board's.
    agent_.send_text(on_device("stop_run"));
    next_event("run_stopped");
    EXPECT_TRUE(board_stops());
    agent_.send_text(on_device("start_run"));
    EXPECT_TRUE(is_event(next_event_of({"run_started", "error"}), "run_started"));
    ASSERT_FALSE(next_event("csi_batch").empty());
}

// A configuration whose connection dropped while it waited for the board's firmware: the next
// holder's run is left alone and nothing of that configuration reaches the board.
TEST_F(AgentLink, AStaleConfigurationOfADroppedConnectionSendsNothing) {
    register_with_board();
    agent_.send_text(on_device("claim"));
    next_event("claimed");
    agent_.send_text(channel_six());  // the board is not attached yet: it waits for the firmware
    agent_.drop();

    const auto hello = accept(10s);
    ASSERT_TRUE(is_event(hello, "register"));
    agent_.send_text(register_ok(13));
    stream_csi("csi_batch");
    // The old connection's configuration has given up with the lease gate's text.
    ASSERT_TRUE(wait_logged("command failed", 1, 20s));
    const auto failed = logged("command failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("\"context\":\"apply_config\""), std::string::npos) << failed[0];
    // (the next holder may have claimed the board by then, or not yet)
    EXPECT_TRUE(failed[0].find("device is leased by agent-") != std::string::npos ||
                failed[0].find(kClaimGate) != std::string::npos)
        << failed[0];

    for (int batches = 0; batches < 20; ++batches) ASSERT_FALSE(next_event("csi_batch").empty());
    EXPECT_TRUE(board().running());
    for (const auto& line : board().config_lines()) EXPECT_EQ(line.text.find(kOnChannelSix), std::string::npos);
}

// A board that drops off the bus mid-run and comes back under another name: the pool follows
// it, tells the agent where it is now, and its holder's run goes on with its configuration.
TEST_F(AgentLink, ABoardReenumeratedMidRunStreamsAgainWithItsConfigurationOnItsNewPort) {
    register_with_board();
    agent_.send_text(on_device("claim"));
    next_event("claimed");
    agent_.send_text(channel_six());
    next_event("config_applied");
    stream_csi("csi_batch");
    const std::string old_port = board_->port_name();
    const auto configured_before = board().config_lines().size();

    board_->reenumerate(300ms);
    ASSERT_TRUE(wait_logged("board re-enumerated mid-run — config replayed and run restarted", 1, 30s));
    const std::string new_port = board_->port_name();
    ASSERT_NE(new_port, old_port);
    const std::string at_new_port = "\"port\":\"" + new_port + "\"";
    std::string verified;
    while ((verified = next_event("device_verified")).find(at_new_port) == std::string::npos) {
        ASSERT_FALSE(verified.empty());
    }

    // The holder's subscription streams again, frames the board sent since it came back.
    const auto sent = board().frames_sent();
    ASSERT_TRUE(board().wait_frames(sent + 20, 10s));
    for (int batches = 0; batches < 10; ++batches) ASSERT_FALSE(next_event("csi_batch").empty());
    EXPECT_TRUE(board().running());
    const auto configured = board().config_lines();
    ASSERT_GT(configured.size(), configured_before);
    EXPECT_NE(configured.back().text.find(kOnChannelSix), std::string::npos) << configured.back().text;

    agent_.send_text("{\"cmd\":\"list_devices\"}");
    const auto devices = next_event("devices");
    EXPECT_NE(devices.find(at_new_port), std::string::npos) << devices;
}

// A holder that released the board and then dropped: its run is stopped with the connection,
// and the next holder's start succeeds.
TEST_F(AgentLink, ARunReleasedAndThenDroppedIsStoppedAndTheNextHolderStarts) {
    register_with_board();
    stream_csi("csi_batch");
    agent_.send_text(on_device("release"));
    next_event("released");
    agent_.drop();

    ASSERT_TRUE(is_event(accept(10s), "register"));
    agent_.send_text(register_ok(13));
    EXPECT_TRUE(board_stops());
    agent_.send_text(on_device("claim"));
    next_event("claimed");
    agent_.send_text(on_device("subscribe"));
    agent_.send_text(on_device("start_run"));
    const auto reply = next_event_of({"run_started", "error"});
    EXPECT_TRUE(is_event(reply, "run_started")) << reply;
    ASSERT_FALSE(next_event("csi_batch").empty());
    EXPECT_TRUE(board().running());
}

// A board whose firmware logs in the deferred encoding, identified as such: its runs go in the
// array-list mode, and the log table of its firmware is in the firmware directory.
class DeferredLoggingBoard : public AgentLink {
protected:
    DeferredLoggingBoard() : AgentLink({}, deferred_board()) {
        const auto image = boardsim::defmt_image_for(board().config());
        testsupport::write_file(tmp_.path() / "firmware" / "morrowfin-esp32c6-defmt.elf",
                                std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    }
    static boardsim::BoardConfig deferred_board() {
        auto config = native_board(200);
        config.features = "csi,uart,defmt";
        config.log = "defmt";
        config.defmt_frames = true;
        return config;
    }
};

// The board drops off the bus mid-run and comes back under another name: its run is started
// again in the mode it ran in, and streams again.
TEST_F(DeferredLoggingBoard, ReenumeratedMidRunItIsRestartedInTheArrayListModeAndStreamsAgain) {
    register_with_board();
    agent_.send_text(on_device("identify"));
    ASSERT_NE(next_event("identified").find("\"chip\":\"esp32c6\""), std::string::npos);
    ASSERT_FALSE(stream_csi("csi_batch").empty());
    ASSERT_TRUE(board().wait_for_line("set-log-mode --mode=array-list", 0ms));
    const auto heard_before = board().received().size();

    board_->reenumerate(300ms);
    ASSERT_TRUE(wait_logged("board re-enumerated mid-run — config replayed and run restarted", 1, 30s));
    std::vector<std::string> modes;
    for (const auto end = Clock::now() + 20s; Clock::now() < end; daemon_->collect(20ms)) {
        const auto lines = board().received();
        modes.clear();
        bool started = false;
        for (std::size_t i = heard_before; i < lines.size(); ++i) {
            if (lines[i].text.starts_with("set-log-mode --mode=") && lines[i].text != "set-log-mode --mode=text")
                modes.push_back(lines[i].text);
            started = started || (!modes.empty() && lines[i].text == "start");
        }
        if (started) break;
    }
    EXPECT_EQ(modes, (std::vector<std::string>{"set-log-mode --mode=array-list"}));
    EXPECT_EQ(board().log_mode(), "array-list");

    // The holder's subscription streams again, frames the board sent since it came back.
    const auto sent = board().frames_sent();
    ASSERT_TRUE(board().wait_frames(sent + 20, 10s));
    for (int batches = 0; batches < 10; ++batches) ASSERT_FALSE(next_event("csi_batch").empty());
    EXPECT_TRUE(board().running());
}

// ---- One board's queue holds up no other board ------------------------------------------------

// The pool's board, claimed, with a long queue of configurations; a second board plugged in
// once the supervisor has seen the first verified.
class QueuedBoard : public AgentLink {
protected:
    static constexpr int kQueued = 12;
    const std::string kSecondMac = "F0:F5:BD:01:02:04";
    const std::string kSecond = "F0-F5-BD-01-02-04";

    void queue_configurations() {
        register_with_board();
        agent_.send_text(on_device("claim"));
        next_event("claimed");
        for (int i = 0; i < kQueued; ++i) agent_.send_text(channel_six());
    }
    void plug_in_second() { second_ = plug_in_native(kSecondMac, {}); }

    // What the agent hears, in order, as "name" (or "name:device" for events that name a
    // device), until the first board's queue is answered and `step` (called with everything
    // heard so far, after each event) says it is done. Every configuration is the first board's.
    std::vector<std::string> hear(const std::function<bool(const std::vector<std::string>&)>& step) {
        const std::regex named("^\\{\"event\":\"([a-z_]+)\",\"data\":\\{\"(?:device|id)\":\"([^\"]*)\"");
        const std::regex any("^\\{\"event\":\"([a-z_]+)\"");
        std::vector<std::string> heard;
        int answered = 0;
        bool done = false;
        const auto end = Clock::now() + 180s;
        while (answered < kQueued || !done) {
            const auto frame = next_frame(std::chrono::duration_cast<Millis>(end - Clock::now()));
            if (!frame) {
                ADD_FAILURE() << "heard only " << ::testing::PrintToString(heard);
                return heard;
            }
            if (frame->kind != AgentFrame::Kind::Text) continue;
            std::smatch m;
            if (std::regex_search(frame->text, m, named)) {
                heard.push_back(m[1].str() + ":" + m[2].str());
            } else if (std::regex_search(frame->text, m, any)) {
                heard.push_back(m[1].str());
            } else {
                continue;
            }
            if (heard.back() == "config_applied:" + kDevice) ++answered;
            if (heard.back() == "error" && frame->text.find("\"context\":\"apply_config\"") != std::string::npos) {
                ++answered;
                errors_.push_back(frame->text);
            }
            done = step(heard);
        }
        return heard;
    }
    static bool has(const std::vector<std::string>& heard, const std::string& what) {
        return std::find(heard.begin(), heard.end(), what) != heard.end();
    }
    static std::ptrdiff_t position(const std::vector<std::string>& heard, const std::string& what) {
        return std::find(heard.begin(), heard.end(), what) - heard.begin();
    }
    // Where the last answer to a configuration is.
    static std::ptrdiff_t last_answer(const std::vector<std::string>& heard) {
        for (auto i = std::ssize(heard) - 1; i >= 0; --i)
            if (heard[i] == "config_applied:" + kDevice || heard[i] == "error") return i;
        return -1;
    }

    std::unique_ptr<boardsim::PtyBoard> second_;
    std::vector<std::string> errors_;
};

// The supervisor sees the first board verified while twelve configurations wait for its turn:
// it does not wait for that turn, so the second board is announced before the last of them is
// answered.
TEST_F(QueuedBoard, ASecondBoardIsAnnouncedBeforeTheFirstBoardsQueueIsAnswered) {
    queue_configurations();
    const auto heard = hear([&](const auto& h) {
        if (!second_ && has(h, "device_verified:" + kDevice)) plug_in_second();
        return has(h, "device_attached:" + kSecond);
    });
    EXPECT_LT(position(heard, "device_attached:" + kSecond), last_answer(heard)) << ::testing::PrintToString(heard);
    EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// The first board is unplugged for good while its configurations wait for its turn: each of
// them is answered, with an error once the board is gone, and a command for the second board,
// plugged in at the same time, is answered meanwhile.
TEST_F(QueuedBoard, ABoardGoneForGoodAnswersItsQueueWithErrorsAndHoldsUpNoOtherBoard) {
    queue_configurations();
    bool asked = false;
    const auto heard = hear([&](const auto& h) {
        if (!second_ && has(h, "device_verified:" + kDevice)) {
            board_->unplug();
            plug_in_second();
        }
        if (!asked && has(h, "device_attached:" + kSecond)) {
            asked = true;
            agent_.send_text(command("claim", "{\"device\":\"" + kSecond + "\"}"));
            agent_.send_text(command("send_command", "{\"device\":\"" + kSecond + "\",\"line\":\"info\"}"));
        }
        return has(h, "command_sent:" + kSecond);
    });
    const auto text = ::testing::PrintToString(heard);
    EXPECT_LT(position(heard, "device_attached:" + kSecond), last_answer(heard)) << text;
    EXPECT_LT(position(heard, "command_sent:" + kSecond), last_answer(heard)) << text;
    EXPECT_TRUE(has(heard, "device_detached:" + kDevice)) << text;
    // The configurations answered before the board went, then only errors.
    ASSERT_FALSE(errors_.empty()) << text;
    for (auto i = position(heard, "error"); i < std::ssize(heard); ++i)
        EXPECT_NE(heard[i], "config_applied:" + kDevice) << text;
}

}  // namespace

// ---- Boards that trade port names ---------------------------------------------------------------

// Two native boards on one hub, each listed under a hub port name, both claimed and streaming.
class TwoBoardsOnOneHub : public AgentLink {
protected:
    const std::string kSecondMac = "F0:F5:BD:01:02:04";
    const std::string kSecond = "F0-F5-BD-01-02-04";

    TwoBoardsOnOneHub() : AgentLink({}, native_board(200), "ttyACM0") {}

    // The name the hub's port n is listed under.
    std::string hub_port(int n) const { return *listed("ttyACM" + std::to_string(n)).listed_name; }
    std::string on_second(std::string_view name) const {
        return command(name, "{\"device\":\"" + kSecond + "\"}");
    }

    void plug_in_second() { second_ = plug_in_native(kSecondMac, listed("ttyACM1")); }

    // The next CSI message of board `id`; the other board's are skipped.
    std::string csi_of(const std::string& id) {
        for (;;) {
            const auto message = next_event("csi_batch");
            if (message.empty() || message.find("\"device\":\"" + id + "\"") != std::string::npos) return message;
        }
    }

    std::unique_ptr<boardsim::PtyBoard> second_;
};

// A hub reset hands the two names out in the other order; then the board now on the second name
// is unplugged for good. Both boards are announced where they are now, only the unplugged one is
// detached, and the other one's CSI keeps flowing.
TEST_F(TwoBoardsOnOneHub, BoardsThatTradeNamesAreFollowedAndOnlyTheOneUnpluggedIsDetached) {
    register_with_board();
    plug_in_second();
    while (next_event("device_attached").find("\"id\":\"" + kSecond + "\"") == std::string::npos) {
        ASSERT_FALSE(HasFailure());
    }
    ASSERT_FALSE(stream_csi("csi_batch").empty());
    agent_.send_text(on_second("claim"));
    next_event("claimed");
    agent_.send_text(on_second("subscribe"));
    agent_.send_text(on_second("start_run"));
    ASSERT_FALSE(csi_of(kSecond).empty());

    board_->reenumerate_as(hub_port(1), 300ms);
    second_->reenumerate_as(hub_port(0), 300ms);
    // Each board is announced on the name it has now.
    std::set<std::string> announced;
    const std::string first_there = "{\"id\":\"" + kDevice + "\",\"port\":\"" + hub_port(1) + "\"";
    const std::string second_there = "{\"id\":\"" + kSecond + "\",\"port\":\"" + hub_port(0) + "\"";
    while (announced.size() < 2) {
        const auto event = next_event_of({"device_attached", "device_detached"});
        ASSERT_TRUE(is_event(event, "device_attached")) << event;
        if (event.find(first_there) != std::string::npos) announced.insert(kDevice);
        if (event.find(second_there) != std::string::npos) announced.insert(kSecond);
    }
    ASSERT_TRUE(wait_logged("board re-enumerated mid-run — config replayed and run restarted", 2, 30s));

    board_->unplug();
    const auto detached = next_event("device_detached", 30s);
    EXPECT_EQ(detached, "{\"event\":\"device_detached\",\"data\":{\"device\":\"" + kDevice + "\"}}");
    // The second board streams on: frames it sends after the first one was forgotten reach the
    // agent, and no other board is detached meanwhile.
    const auto sent = second_->board().frames_sent();
    ASSERT_TRUE(second_->board().wait_frames(sent + 400, 20s));
    for (int messages = 0; messages < 10; ++messages) {
        const auto event = next_event_of({"csi_batch", "device_detached"});
        ASSERT_TRUE(is_event(event, "csi_batch")) << event;
        if (event.find("\"device\":\"" + kSecond + "\"") == std::string::npos) --messages;
    }
    EXPECT_TRUE(second_->board().running());

    agent_.send_text("{\"cmd\":\"list_devices\"}");
    const auto devices = next_event("devices");
    EXPECT_NE(devices.find(second_there), std::string::npos) << devices;
    EXPECT_EQ(devices.find("\"id\":\"" + kDevice + "\""), std::string::npos) << devices;
}
