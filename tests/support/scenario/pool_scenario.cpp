/*
 * Drives a daemon from both of its ends: JSON commands go out through the fake agent, and the
 * effects are read back as agent events, log lines and the simulated board's state. A test must
 * plug in a board and launch the daemon before it uses the steps that touch them. The waits poll
 * against a deadline and keep collecting the daemon's output meanwhile. Most steps record a
 * failure and carry on, and those that return an event give an empty string when it never came.
 */
#include "support/scenario/pool_scenario.hpp"

#include <iostream>
#include <regex>

#include "support/log_events.hpp"

namespace scenario {

using Clock = std::chrono::steady_clock;
using testsupport::AgentFrame;

// Matches the start of the text exactly, so "event" must be the first key, with no spaces. The
// closing quote keeps `claim` from matching `claimed`.
bool is_event(const std::string& text, std::string_view name) {
    return text.starts_with("{\"event\":\"" + std::string(name) + "\"");
}

// `key` goes into the pattern unescaped, so it must hold no regex characters. Its opening quote
// keeps `seq` from matching `last_seq`; null and quoted values are passed over.
std::vector<long long> numbers(const std::string& text, const std::string& key) {
    std::vector<long long> out;
    const std::regex re("\"" + key + "\":(-?[0-9]+)");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back(std::stoll((*it)[1]));
    return out;
}

// `data` is pasted in as it is and must already be valid JSON.
std::string command(std::string_view name, std::string_view data) {
    return "{\"cmd\":\"" + std::string(name) + "\",\"data\":" + std::string(data) + "}";
}

std::string on_device(std::string_view name) { return command(name, "{\"device\":\"" + kDevice + "\"}"); }

// The object stays open until the last line, so optional fields can be added in between. Protocol
// 13 without a claim code gives `{"session":"s-1","pool_id":"p","protocol":13,"expected":[]}`.
std::string register_ok(std::optional<int> protocol, std::optional<std::string> claim_code) {
    std::string data = R"({"session":"s-1","pool_id":"p")";
    if (claim_code) data += ",\"claim_code\":\"" + *claim_code + "\"";
    if (protocol) data += ",\"protocol\":" + std::to_string(*protocol);
    return command("register_ok", data + ",\"expected\":[]}");
}

std::string channel_six() {
    return command("apply_config", "{\"device\":\"" + kDevice +
                                       "\",\"config\":{\"wifi\":{\"mode\":\"sniffer\",\"channel\":6},"
                                       "\"collection\":{},\"csi\":{}}}");
}

// `ports_` needs the path of `tmp_`, which holds because `tmp_` is declared first. Members are
// destroyed in reverse, so the directory also outlives the daemon and the board.
PoolScenario::PoolScenario(testsupport::FakeAgent::Options agent_options, Limits limits)
    : agent_(agent_options), limits_(limits), ports_(std::make_shared<boardsim::PortsFile>(tmp_.path() / "ports.json")) {}

PoolScenario::~PoolScenario() {
    if (!daemon_) return;
    // Killed before its output is read and before the members it works with are destroyed.
    daemon_->kill();
    if (HasFailure()) std::cerr << "--- daemon output ---\n" << daemon_->out() << daemon_->err();
}

boardsim::BoardConfig PoolScenario::native_board(double frames_per_second) {
    boardsim::BoardConfig config;
    config.mac = kMac;
    config.native = true;
    config.frames_per_second = frames_per_second;
    config.text_every = 0;  // nothing but CSI while a run streams
    return config;
}

void PoolScenario::plug_in(boardsim::BoardConfig config, boardsim::PtyOptions options) {
    // Replaces any ports file the caller set. On a second call the new board is built before the
    // old one is destroyed.
    options.ports_file = ports_;
    board_ = std::make_unique<boardsim::PtyBoard>(config, options);
}

// The connection and the `register` message have separate limits, so by default this can take 30 s
// and then 20 s more.
std::string PoolScenario::accept(std::optional<Millis> limit) {
    const auto end = Clock::now() + limit.value_or(limits_.connect);
    while (!agent_.wait_connected(50ms)) {
        daemon_->collect();
        if (Clock::now() > end) {
            ADD_FAILURE() << "the daemon did not connect";
            return {};
        }
    }
    return next_event("register");
}

// A zero or negative limit returns nothing without looking at the queue.
std::optional<AgentFrame> PoolScenario::next_frame(Millis limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        daemon_->collect();
        if (auto frame = agent_.next_frame(50ms)) return frame;
    }
    return std::nullopt;
}

std::string PoolScenario::next_event_of(std::initializer_list<std::string_view> names, std::optional<Millis> limit) {
    // One deadline covers the whole wait, so skipped frames don't extend it. Skipped frames are
    // consumed: a later step cannot await an event that this one passed over.
    const auto end = Clock::now() + limit.value_or(limits_.event);
    while (auto frame = next_frame(std::chrono::duration_cast<Millis>(end - Clock::now()))) {
        if (frame->kind != AgentFrame::Kind::Text) continue;
        for (auto name : names)
            if (is_event(frame->text, name)) return frame->text;
    }
    std::string awaited;
    for (auto name : names) awaited += std::string(awaited.empty() ? "" : " or ") + std::string(name);
    ADD_FAILURE() << "no " << awaited << " event";
    return {};
}

void PoolScenario::board_seen(const std::string& hello) {
    // Left without a closing brace, so the record may carry more fields after the id.
    const std::string record = "{\"id\":\"" + kDevice + "\"";
    if (hello.find(record) != std::string::npos) return;
    const auto attached = next_event("device_attached");
    EXPECT_NE(attached.find(record), std::string::npos) << attached;
}

// The ASSERT ends only this function; a caller that must not go on after it has to check for the
// failure itself.
void PoolScenario::register_with_board(std::optional<int> protocol) {
    const auto hello = accept();
    ASSERT_TRUE(is_event(hello, "register")) << hello;
    agent_.send_text(register_ok(protocol));
    board_seen(hello);
}

std::vector<std::string> PoolScenario::logged(std::string_view message) {
    // Takes in what the daemon has written so far, so that the search covers it.
    daemon_->collect();
    return e2e::events(daemon_->out(), message);
}

bool PoolScenario::wait_logged(std::string_view message, std::size_t count, Millis limit) {
    return daemon_->wait_for_stdout("\"message\":\"" + std::string(message) + "\"", count, limit);
}

// Running out of time gives false and records no failure, so the caller must check the result. The
// 20 ms collect also paces the loop.
bool PoolScenario::board_stops(std::optional<Millis> limit) {
    const auto end = Clock::now() + limit.value_or(limits_.board_stop);
    while (board().running()) {
        if (Clock::now() > end) return false;
        daemon_->collect(20ms);
    }
    return true;
}

std::string PoolScenario::stream_csi(std::string_view csi_event) {
    agent_.send_text(on_device("claim"));
    EXPECT_NE(next_event("claimed").find("\"device\":\"" + kDevice + "\""), std::string::npos);
    // Subscribing comes before the run starts, so that the first CSI has a subscriber.
    agent_.send_text(on_device("subscribe"));
    agent_.send_text(on_device("start_run"));
    EXPECT_EQ(next_event("run_started"), "{\"event\":\"run_started\",\"data\":{\"device\":\"" + kDevice + "\"}}");
    return next_event(csi_event);
}

std::string PoolScenario::configure_stream_and_drop(std::string_view csi_event, int messages) {
    const std::string on_board = "{\"device\":\"" + kDevice + "\"}";
    agent_.send_text(on_device("claim"));
    const auto claimed = next_event("claimed");
    EXPECT_TRUE(std::regex_match(claimed, std::regex("\\{\"event\":\"claimed\",\"data\":\\{\"device\":\"" + kDevice +
                                                     "\",\"client_name\":\"agent-[0-9a-f]{8}\"\\}\\}")))
        << claimed;

    // A configuration reaches the board as its command lines (queued to the board's serial
    // task when it is answered, so they may still be on their way).
    agent_.send_text(channel_six());
    EXPECT_EQ(next_event("config_applied"), "{\"event\":\"config_applied\",\"data\":" + on_board + "}");
    std::vector<boardsim::ReceivedLine> lines;
    for (const auto end = Clock::now() + limits_.event; lines.empty() && Clock::now() < end; daemon_->collect(20ms))
        lines = board().config_lines();
    if (lines.empty()) {
        ADD_FAILURE() << "no configuration line reached the board";
        return {};
    }
    EXPECT_TRUE(lines[0].text.starts_with("set-wifi --mode=sniffer")) << lines[0].text;
    EXPECT_NE(lines[0].text.find(kOnChannelSix), std::string::npos) << lines[0].text;

    // A run streams CSI to the subscriber in order, with nothing lost.
    agent_.send_text(on_device("subscribe"));
    agent_.send_text(on_device("start_run"));
    EXPECT_EQ(next_event("run_started"), "{\"event\":\"run_started\",\"data\":" + on_board + "}");
    std::vector<long long> seqs;
    for (int i = 0; i < messages; ++i) {
        const auto message = next_event(csi_event);
        if (message.empty()) return {};
        EXPECT_NE(message.find("\"device\":\"" + kDevice + "\""), std::string::npos) << message;
        // One message may carry several records, so all their numbers are joined before the order
        // is checked: messages with 4, 5 and then 6 must read 4, 5, 6.
        const auto more = numbers(message, "seq");
        seqs.insert(seqs.end(), more.begin(), more.end());
    }
    for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "at " << i;
    // No waiting here: CSI has already arrived, so the board must have had both lines by now.
    EXPECT_TRUE(board().wait_for_line("set-log-mode --mode=serialized", 0ms));
    EXPECT_TRUE(board().wait_for_line("start", 0ms));
    agent_.send_text(on_device("stop_run"));
    // CSI messages still queued ahead of the answer are skipped by this wait.
    EXPECT_EQ(next_event("run_stopped"), "{\"event\":\"run_stopped\",\"data\":" + on_board + "}");
    EXPECT_TRUE(board_stops());
    agent_.send_text(on_device("release"));
    EXPECT_EQ(next_event("released"), "{\"event\":\"released\",\"data\":" + on_board + "}");

    // Claimed and running again when the connection is lost: the teardown stops the run,
    // the stream and the lease, and the daemon dials again.
    EXPECT_FALSE(stream_csi(csi_event).empty());
    agent_.drop();
    const auto hello = accept();
    EXPECT_TRUE(is_event(hello, "register")) << hello;
    // The board must be listed in this `register` itself; a later `device_attached` is not
    // accepted here.
    EXPECT_NE(hello.find("\"claimed_by\":null"), std::string::npos) << hello;
    EXPECT_EQ(hello.find("agent-"), std::string::npos) << hello;  // the lease went with the connection
    EXPECT_TRUE(board_stops());
    // The new connection has not been answered yet: sending `register_ok` is left to the caller.
    return hello;
}

}  // namespace scenario
