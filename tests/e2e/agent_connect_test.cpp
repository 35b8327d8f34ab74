// The agent connection's limits as the real binary keeps them: one limit on the whole connect,
// name resolution included, when the name server never answers; and a message larger than the
// pool takes, after which the pool reads on to the agent's closing answer, so that the agent
// gets the close status instead of a reset.

#include <gtest/gtest.h>

#include <iostream>

#include "e2e/binary.hpp"
#include "support/log_events.hpp"
#include "support/board_sim/ports_file.hpp"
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
const fs::path kMuteDns = MUTE_DNS;
const std::string kEnded = "agent connection ended; retrying";

// The daemon without boards, dialling `url`; `wrapper` (a program and its arguments) runs it.
class Daemon {
public:
    explicit Daemon(const std::string& url, std::vector<std::string> wrapper = {}) : ports_(tmp_.path() / "ports.json") {
        fs::create_directories(tmp_.path() / "home");
        testsupport::ProcessOptions o;
        o.argv = std::move(wrapper);
        for (std::string arg : {kBinary.string(), std::string("--agent-url"), url, std::string("--insecure")})
            o.argv.push_back(std::move(arg));
        o.env = {{"HOME", (tmp_.path() / "home").string()},
                 {"PATH", "/usr/bin:/bin"},
                 {"CSI_DATA_DIR", (tmp_.path() / "data").string()},
                 {"OSTREL_TEST_PORTS", ports_.path().string()}};
        o.cwd = tmp_.path();
        process_.emplace(o);
    }
    ~Daemon() {
        process_->kill();
        if (::testing::Test::HasFailure()) std::cerr << "--- daemon output ---\n" << process_->out() << process_->err();
    }

    testsupport::Process& process() { return *process_; }

    // The log events with this message, as JSON lines.
    std::vector<std::string> logged(std::string_view message) {
        process_->collect();
        return e2e::events(process_->out(), message);
    }
    bool wait_logged(std::string_view message, std::chrono::milliseconds limit) {
        return process_->wait_for_stdout("\"message\":\"" + std::string(message) + "\"", 1, limit);
    }

private:
    testsupport::TempDir tmp_;
    boardsim::PortsFile ports_;
    std::optional<testsupport::Process> process_;
};

// Slow: waits out the connect limit of 30 s. The daemon runs where the name server takes every
// query and never answers, and the resolver's own time-outs (30 s a try, five tries) outlast the
// wait below by far: only a limit that covers name resolution ends the attempt in time. (Without
// one the attempt lasted as long as the lookup, and only then reported the limit.)
TEST(AgentConnect, ANameServerThatNeverAnswersEndsTheAttemptAtTheConnectLimit) {
    testsupport::TempDir etc;
    testsupport::write_file(etc.path() / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
    testsupport::write_file(etc.path() / "nsswitch.conf", "hosts: files dns\n");
    const std::string url = "ws://agent.ostrel.test/ws/pool";
    const auto started = Clock::now();
    Daemon daemon(url, {kMuteDns.string(), etc.path().string()});

    ASSERT_TRUE(daemon.wait_logged(kEnded, 45s)) << "no end of the first attempt within 45 s";
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    std::cout << "silent name server: attempt ended " << took << " s after the start\n";
    RecordProperty("attempt_ended_ms", static_cast<int>(took * 1000));
    const auto ended = daemon.logged(kEnded);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("\"error\":\"connecting to agent at " + url +
                            ": no connection within 30 s (name resolution, connect, TLS and upgrade together)\""),
              std::string::npos)
        << ended[0];
}

// A password or token written into the agent URL with a "#", "/" or "?" left unencoded: no part
// of it reaches the output, neither in the start-up lines, nor in the firmware server derived
// from the URL, nor in the error of a failed attempt. Name resolution knows localhost alone, so
// every attempt ends at once.
TEST(AgentConnect, NoPartOfAPasswordInTheAgentUrlReachesTheOutput) {
    testsupport::TempDir etc;
    testsupport::write_file(etc.path() / "hosts", "127.0.0.1 localhost\n");
    testsupport::write_file(etc.path() / "nsswitch.conf", "hosts: files\n");
    const struct {
        std::string url;
        std::vector<std::string> secret;  // pieces of the user information
    } cases[] = {
        {"wss://pool:2024#Summer7@agent.example/ws/pool", {":2024", "Summer7"}},
        {"wss://c2VjcmV0/dG9rZW4=@agent.example/ws/pool", {"c2VjcmV0", "dG9rZW4"}},
        {"wss://tok3n?x9Q@agent.example/ws/pool", {"tok3n", "x9Q"}},
        {"wss://user:pQ7/zz@agent.example/ws/pool", {"user:p", "pQ7", "/zz"}},
    };
    const std::vector<std::string> wrapper{kMuteDns.string(), etc.path().string()};
    std::vector<std::unique_ptr<Daemon>> daemons;
    for (const auto& c : cases) daemons.push_back(std::make_unique<Daemon>(c.url, wrapper));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Daemon& daemon = *daemons[i];
        ASSERT_TRUE(daemon.wait_logged(kEnded, 45s)) << cases[i].url;
        daemon.process().collect();
        const std::string& out = daemon.process().out();
        EXPECT_NE(
            out.find("\"message\":\"device pool dialing out to agent\",\"agent\":\"wss://***@agent.example/ws/pool\""),
            std::string::npos)
            << cases[i].url;
        EXPECT_NE(out.find("\"message\":\"firmware server: https://***@agent.example/firmware (the agent's origin;"),
                  std::string::npos)
            << cases[i].url;
        const std::string ended = daemon.logged(kEnded).at(0);
        EXPECT_NE(ended.find("\"error\":\"connecting to agent at wss://***@agent.example/ws/pool: "), std::string::npos)
            << ended;
        for (const auto& piece : cases[i].secret) {
            EXPECT_EQ(out.find(piece), std::string::npos) << piece << " of " << cases[i].url;
            EXPECT_EQ(daemon.process().err().find(piece), std::string::npos) << piece << " of " << cases[i].url;
        }
    }
}

// 24 MiB: 8 MiB past the pool's limit of 16 MiB, far more than the socket buffers take in while
// the pool reads nothing, so the agent's send can only complete when the pool reads on past its
// limit. (Without that the pool reset the connection under the send.)
TEST(AgentConnect, AMessageOverTheLimitIsAnsweredWith1009AndTheAgentsSendCompletes) {
    FakeAgent agent;
    Daemon daemon(agent.url());
    ASSERT_TRUE(agent.wait_connected(30s));
    ASSERT_TRUE(agent.next_text());  // register
    agent.send_text(R"({"cmd":"register_ok","data":{"session":"s-1","pool_id":"p","protocol":13,"expected":[]}})");
    ASSERT_TRUE(daemon.wait_logged("registered with agent", 10s));

    const bool sent = agent.send_text("{\"cmd\":\"list_devices\"" + std::string(std::size_t{24} << 20, ' ') + "}");
    EXPECT_TRUE(sent) << "the agent's send was cut off";
    std::optional<AgentFrame> close;
    while ((close = agent.next_frame()) && close->kind != AgentFrame::Kind::Close) {
    }
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code, 1009);  // message too big

    ASSERT_TRUE(daemon.wait_logged(kEnded, 10s));
    const auto ended = daemon.logged(kEnded);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("\"error\":\"the agent sent a message larger than 16 MiB; the connection was closed with "
                            "status 1009 (message too big)\""),
              std::string::npos)
        << ended[0];
}

}  // namespace
