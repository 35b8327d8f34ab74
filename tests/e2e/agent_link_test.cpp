// The daemon and its agent as a user meets them: the real binary, dialling out to the fake
// agent, with a simulated board in the test port list. Registration and the claim code,
// listing, leases, configuration, runs and CSI, the teardown of a lost connection and the
// reconnect back-off, message sizes, and the agent faults the link must outlive: pongs
// withheld, a frozen agent while idle and while CSI streams. The keep-alive and frozen-agent
// scenarios run on the production time limits, so they take tens of seconds each.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>

#include "e2e/binary.hpp"
#include "e2e/log_events.hpp"
#include "support/board_sim/ports_file.hpp"
#include "support/board_sim/pty_board.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/file_io.hpp"
#include "support/process/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AgentFrame;
using testsupport::FakeAgent;
using Clock = std::chrono::steady_clock;

namespace {

using e2e::kBinary;
const std::string kMac = "F0:F5:BD:01:02:03";
const std::string kDevice = "F0-F5-BD-01-02-03";  // a native board is named by its MAC
const std::string kPoolVersion = "0.3.3 (static, features: none, x86_64-pc-windows-gnu, unknown)";
const std::string kClaimGate = "claim the device before configuring or running it";

bool is_event(const std::string& text, std::string_view name) {
    return text.starts_with("{\"event\":\"" + std::string(name) + "\"");
}

// The numbers `"key":<n>` carries in `text`, in order.
std::vector<long long> numbers(const std::string& text, const std::string& key) {
    std::vector<long long> out;
    const std::regex re("\"" + key + "\":(-?[0-9]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back(std::stoll((*it)[1]));
    return out;
}

std::string command(std::string_view name, std::string_view data) {
    return "{\"cmd\":\"" + std::string(name) + "\",\"data\":" + std::string(data) + "}";
}
std::string on_device(std::string_view name) { return command(name, "{\"device\":\"" + kDevice + "\"}"); }

// A configuration on channel 6, and the part of its command line that says so.
const std::string kChannelSix = command("apply_config", "{\"device\":\"" + kDevice +
                                                            "\",\"config\":{\"wifi\":{\"mode\":\"sniffer\",\"channel\":6},"
                                                            "\"collection\":{},\"csi\":{}}}");
const std::string kOnChannelSix = "--set-channel=6";

std::string register_ok(std::optional<int> protocol, std::optional<std::string> claim_code = std::nullopt) {
    std::string data = R"({"session":"s-1","pool_id":"p")";
    if (claim_code) data += ",\"claim_code\":\"" + *claim_code + "\"";
    if (protocol) data += ",\"protocol\":" + std::to_string(*protocol);
    return command("register_ok", data + ",\"expected\":[]}");
}

// One pool: the daemon, the fake agent it dials, and one simulated native board.
class AgentLink : public ::testing::Test {
protected:
    explicit AgentLink(FakeAgent::Options agent_options = {}, double frames_per_second = 200)
        : agent_(agent_options), ports_(std::make_shared<boardsim::PortsFile>(tmp_.path() / "ports.json")) {
        boardsim::BoardConfig config;
        config.mac = kMac;
        config.native = true;
        config.frames_per_second = frames_per_second;
        config.text_every = 0;  // nothing but CSI while a run streams
        boardsim::PtyOptions options;
        options.ports_file = ports_;
        board_ = std::make_unique<boardsim::PtyBoard>(config, options);
        fs::create_directories(tmp_.path() / "home");
        fs::create_directories(tmp_.path() / "firmware");

        testsupport::ProcessOptions o;
        o.argv = {kBinary.string(), "--agent-url", agent_.url(), "--insecure", "--firmware-dir",
                  (tmp_.path() / "firmware").string()};
        o.env = {{"HOME", (tmp_.path() / "home").string()},
                 {"PATH", "/usr/bin:/bin"},
                 {"CSI_DATA_DIR", data_dir().string()},
                 {"OSTREL_TEST_PORTS", ports_->path().string()}};
        o.cwd = tmp_.path();
        daemon_.emplace(o);
    }

    ~AgentLink() override {
        daemon_->kill();
        if (HasFailure()) std::cerr << "--- daemon output ---\n" << daemon_->out() << daemon_->err();
    }

    fs::path data_dir() const { return tmp_.path() / "data"; }
    boardsim::SimBoard& board() { return board_->board(); }

    // Waits for the daemon's next connection (taking in its output meanwhile) and returns its
    // `register` message.
    std::string accept(std::chrono::milliseconds limit = 30s) {
        const auto end = Clock::now() + limit;
        while (!agent_.wait_connected(50ms)) {
            daemon_->collect();
            if (Clock::now() > end) {
                ADD_FAILURE() << "the daemon did not connect";
                return {};
            }
        }
        return next_event("register", 10s);
    }

    // The next frame of any kind on the current connection.
    std::optional<AgentFrame> next_frame(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            daemon_->collect();
            if (auto frame = agent_.next_frame(50ms)) return frame;
        }
        return std::nullopt;
    }

    // The next event of that name on the current connection; every other frame is skipped.
    std::string next_event(std::string_view name, std::chrono::milliseconds limit = 20s) {
        const auto end = Clock::now() + limit;
        while (auto frame = next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) {
            if (frame->kind == AgentFrame::Kind::Text && is_event(frame->text, name)) return frame->text;
        }
        ADD_FAILURE() << "no " << name << " event";
        return {};
    }

    // The next event with one of these names; every other frame is skipped.
    std::string next_event_of(std::initializer_list<std::string_view> names, std::chrono::milliseconds limit = 20s) {
        const auto end = Clock::now() + limit;
        while (auto frame = next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) {
            if (frame->kind != AgentFrame::Kind::Text) continue;
            for (auto name : names)
                if (is_event(frame->text, name)) return frame->text;
        }
        ADD_FAILURE() << "none of the awaited events came";
        return {};
    }

    // Waits, after `hello`, until the agent has seen the board: in the device list of
    // `register` when the port supervisor had found it by then, else in the announcement that
    // follows.
    void board_seen(const std::string& hello) {
        const std::string record = "{\"id\":\"" + kDevice + "\"";
        if (hello.find(record) != std::string::npos) return;
        const auto attached = next_event("device_attached");
        EXPECT_NE(attached.find(record), std::string::npos) << attached;
    }

    // Registers the pool and waits until the agent has seen the board.
    void register_with_board(std::optional<int> protocol = 13) {
        const auto hello = accept();
        ASSERT_TRUE(is_event(hello, "register"));
        agent_.send_text(register_ok(protocol));
        board_seen(hello);
    }

    // The log events with this message, as JSON lines.
    std::vector<std::string> logged(std::string_view message) {
        daemon_->collect();
        return e2e::events(daemon_->out(), message);
    }
    bool wait_logged(std::string_view message, std::size_t count, std::chrono::milliseconds limit) {
        return daemon_->wait_for_stdout("\"message\":\"" + std::string(message) + "\"", count, limit);
    }

    bool board_stops(std::chrono::milliseconds limit = 15s) {
        const auto end = Clock::now() + limit;
        while (board().running()) {
            if (Clock::now() > end) return false;
            daemon_->collect(20ms);
        }
        return true;
    }

    // Claims the board, subscribes to its CSI and starts a run; returns the first CSI event.
    std::string stream_csi(std::string_view csi_event) {
        agent_.send_text(on_device("claim"));
        EXPECT_NE(next_event("claimed").find("\"device\":\"" + kDevice + "\""), std::string::npos);
        agent_.send_text(on_device("subscribe"));
        agent_.send_text(on_device("start_run"));
        EXPECT_EQ(next_event("run_started"), "{\"event\":\"run_started\",\"data\":{\"device\":\"" + kDevice + "\"}}");
        return next_event(csi_event);
    }

    testsupport::TempDir tmp_;
    FakeAgent agent_;
    std::shared_ptr<boardsim::PortsFile> ports_;
    std::unique_ptr<boardsim::PtyBoard> board_;
    std::optional<testsupport::Process> daemon_;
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

    agent_.send_text(on_device("claim"));
    const auto claimed = next_event("claimed");
    EXPECT_TRUE(std::regex_match(claimed, std::regex("\\{\"event\":\"claimed\",\"data\":\\{\"device\":\"" + kDevice +
                                                     "\",\"client_name\":\"agent-[0-9a-f]{8}\"\\}\\}")))
        << claimed;

    // A configuration reaches the board as its command lines.
    agent_.send_text(command("apply_config", "{\"device\":\"" + kDevice +
                                                 "\",\"config\":{\"wifi\":{\"mode\":\"sniffer\",\"channel\":6},"
                                                 "\"collection\":{},\"csi\":{}}}"));
    EXPECT_EQ(next_event("config_applied"), "{\"event\":\"config_applied\",\"data\":{\"device\":\"" + kDevice + "\"}}");
    // (queued to the board's serial task by then, so they may still be on their way)
    std::vector<boardsim::ReceivedLine> config_lines;
    for (const auto end = Clock::now() + 5s; config_lines.empty() && Clock::now() < end; daemon_->collect(20ms))
        config_lines = board().config_lines();
    ASSERT_FALSE(config_lines.empty());
    EXPECT_TRUE(config_lines[0].text.starts_with("set-wifi --mode=sniffer")) << config_lines[0].text;

    // A run streams CSI to the subscriber, one csi_frame event per frame, in order.
    const auto first = stream_csi("csi_frame");
    EXPECT_TRUE(board().wait_for_line("set-log-mode --mode=serialized", 0ms));
    EXPECT_TRUE(board().wait_for_line("start", 0ms));
    EXPECT_NE(first.find("\"device\":\"" + kDevice + "\""), std::string::npos) << first;
    long long seq = numbers(first, "seq").at(0);
    for (int i = 0; i < 20; ++i) {
        const auto next = next_event("csi_frame");
        ASSERT_EQ(numbers(next, "seq"), std::vector<long long>{seq + 1}) << next;
        ++seq;
    }
    agent_.send_text(on_device("stop_run"));
    EXPECT_EQ(next_event("run_stopped"), "{\"event\":\"run_stopped\",\"data\":{\"device\":\"" + kDevice + "\"}}");
    EXPECT_TRUE(board_stops());
    agent_.send_text(on_device("release"));
    EXPECT_EQ(next_event("released"), "{\"event\":\"released\",\"data\":{\"device\":\"" + kDevice + "\"}}");

    // Claimed and running again when the connection is lost: the teardown stops the run,
    // the stream and the lease, and the daemon dials again.
    stream_csi("csi_frame");
    agent_.drop();
    const auto hello = accept(10s);
    EXPECT_NE(hello.find("\"claimed_by\":null"), std::string::npos) << hello;
    EXPECT_EQ(hello.find("agent-"), std::string::npos) << hello;
    EXPECT_TRUE(board_stops());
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
    // The socket buffers fill within seconds, the stalled write is given up on after 30 s and
    // the next session starts at most 1 s later. (Without a progress limit the pool stayed
    // blocked in the write for as long as the agent stayed frozen.)
    const auto hello = accept(50s);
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

// ---- What the agent is told is what the board does ----------------------------------------

// A configuration and a run start sent back to back, without waiting for the first answer:
// the board gets the configuration, then the run, and streams.
TEST_F(AgentLink, APipelinedConfigurationAndStartLeaveTheBoardStreamingWithThatConfiguration) {
    register_with_board();
    agent_.send_text(on_device("claim"));
    next_event("claimed");
    agent_.send_text(on_device("subscribe"));
    agent_.send_text(kChannelSix);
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
    agent_.send_text(kChannelSix);  // the board is not attached yet: it waits for the firmware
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
    agent_.send_text(kChannelSix);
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

}  // namespace
