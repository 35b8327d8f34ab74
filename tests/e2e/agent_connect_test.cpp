// The agent connection's limits as the real binary keeps them: one limit on the whole connect,
// name resolution included, when the name server never answers; a message larger than the
// pool takes, after which the pool reads on to the agent's closing answer, so that the agent
// gets the close status instead of a reset; and the agent's own close, ended at the close limit
// when the agent keeps the connection open. And the agent URL read one way only: a URL that
// reads two ways is refused at start-up, before any connection.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "e2e/binary.hpp"
#include "support/log_events.hpp"
#include "support/board_sim/ports_file.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/file_io.hpp"
#include "support/process/process.hpp"
#include "support/scenario/pool_scenario.hpp"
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

// What else a daemon is started with.
struct Extra {
    std::vector<std::string> wrapper;  // a program and its arguments that runs the daemon
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

// The daemon without boards, dialling `url`.
class Daemon {
public:
    explicit Daemon(const std::string& url, Extra extra = {}) : ports_(tmp_.path() / "ports.json") {
        fs::create_directories(tmp_.path() / "home");
        testsupport::ProcessOptions o;
        o.argv = std::move(extra.wrapper);
        for (std::string arg : {kBinary.string(), std::string("--agent-url"), url, std::string("--insecure")})
            o.argv.push_back(std::move(arg));
        o.argv.insert(o.argv.end(), extra.args.begin(), extra.args.end());
        o.env = {{"HOME", (tmp_.path() / "home").string()},
                 {"PATH", "/usr/bin:/bin"},
                 {"CSI_DATA_DIR", (tmp_.path() / "data").string()},
                 {"OSTREL_TEST_PORTS", ports_.path().string()}};
        o.env.insert(extra.env.begin(), extra.env.end());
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
    Extra muted;
    muted.wrapper = {kMuteDns.string(), etc.path().string()};
    Daemon daemon(url, muted);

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

// A listening socket on loopback that nobody accepts on: whatever connected to it waits in its
// queue.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no listener");
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Whether a connection waits to be accepted (a connect has completed once connect() returns).
    bool connected_to() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int fd_;
    int port_ = 0;
};

const std::string kReadsTwoWays =
    " holds an \"@\" after a \"/\", \"?\" or \"#\", so it could name either of two hosts; in a user name or password "
    "write \"#\" as %23, \"/\" as %2F and \"?\" as %3F, and in a path, query or fragment write \"@\" as %40";

// The agent URL is read one way only. A URL whose "@" stands after the first "/", "?" or "#"
// behind "://" is refused at start-up (status 1, a message that names the setting and how to
// write the URL, and no part of the URL), before any connection: the listener where a URL parser
// would connect (the host before the "/", "?" or "#") sees none. So is such a firmware server
// URL, also in the self-test. (Before, the pool dialled that host, sent it the access token, and
// logged another.)
TEST(AgentUrl, OneThatReadsTwoWaysIsRefusedAtStartUpBeforeAnyConnection) {
    Listener listener;
    const std::string at = listener.address();
    const struct {
        std::string url;
        std::vector<std::string> args;
        std::string setting;
        std::vector<std::string> secret;  // pieces of the user information
    } cases[] = {
        {"ws://" + at + "#Summer7@agent.example/ws/pool", {}, "the agent URL (--agent-url or CSI_AGENT_URL)", {"Summer7"}},
        {"ws://" + at + "/dG9rZW4=@agent.example/ws/pool", {}, "the agent URL (--agent-url or CSI_AGENT_URL)", {"dG9rZW4"}},
        {"ws://" + at + "?x9Q@agent.example/ws/pool", {}, "the agent URL (--agent-url or CSI_AGENT_URL)", {"x9Q"}},
        {"ws://" + at + "/ws/pool?next=a@b", {}, "the agent URL (--agent-url or CSI_AGENT_URL)", {"next=a"}},
        {"ws://" + at + "/ws/pool",
         {"--firmware-base-url", "http://fw:pa/ss@" + at + "/"},
         "the firmware server URL (--firmware-base-url or DIZ_OVOZUZED_BASE_URL)",
         {"pa/ss"}},
        {"ws://" + at + "/ws/pool",
         {"--csi-selftest", "--firmware-base-url", "http://fw:pa/ss@" + at + "/"},
         "the firmware server URL (--firmware-base-url or DIZ_OVOZUZED_BASE_URL)",
         {"pa/ss"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Extra extra;
        extra.args = c.args;
        Daemon daemon(c.url, extra);
        ASSERT_EQ(daemon.process().wait(30s), 1);
        daemon.process().collect();
        const std::string& err = daemon.process().err();
        EXPECT_NE(err.find("\nerror: " + c.setting + kReadsTwoWays + "\n\n"), std::string::npos) << err;
        EXPECT_TRUE(daemon.logged("device pool dialing out to agent").empty());
        for (const auto& piece : c.secret) {
            EXPECT_EQ(daemon.process().out().find(piece), std::string::npos) << piece;
            EXPECT_EQ(err.find(piece), std::string::npos) << piece;
        }
        EXPECT_FALSE(listener.connected_to()) << "the refused URL was dialled";
    }
}

// The names a daemon run under mute_dns --queries looked up, once it has ended; nothing when the
// list did not come.
std::optional<std::string> looked_up(const fs::path& file) {
    const auto give_up = Clock::now() + 30s;
    while (!fs::exists(file) && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
    if (!fs::exists(file)) return std::nullopt;
    return testsupport::read_file(file);
}

// Where every name that is not localhost goes to a name server: no name of a refused URL is looked
// up, neither the host a URL parser finds nor the one after the "@". The encoded form's host is.
TEST(AgentUrl, NoNameOfARefusedUrlIsLookedUp) {
    testsupport::TempDir etc;
    testsupport::write_file(etc.path() / "hosts", "127.0.0.1 localhost\n");
    testsupport::write_file(etc.path() / "nsswitch.conf", "hosts: files dns\n");
    testsupport::write_file(etc.path() / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    testsupport::TempDir lists;  // apart: every file in `etc` is bound over /etc
    const struct {
        std::string url;
        bool refused;
    } cases[] = {
        {"ws://c2VjcmV0/dG9rZW4=@agent.ostrel.test/ws/pool", true},
        {"ws://pool.ostrel.test:2024#Summer7@agent.ostrel.test/ws/pool", true},
        {"ws://tok3n?x9Q@agent.ostrel.test/ws/pool", true},
        {"ws://agent.ostrel.test/ws/pool?next=a@b.ostrel.test", true},
        {"ws://c2VjcmV0%2FdG9rZW4=@agent.ostrel.test/ws/pool", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.url);
        const fs::path queries = lists.path() / std::to_string(i);
        Extra extra;
        extra.wrapper = {kMuteDns.string(), "--queries", queries.string(), etc.path().string()};
        Daemon daemon(c.url, extra);
        if (c.refused) {
            ASSERT_EQ(daemon.process().wait(30s), 1);
        } else {
            ASSERT_TRUE(daemon.wait_logged(kEnded, 45s));  // the lookup got no answer
            daemon.process().kill();
        }
        const auto names = looked_up(queries);
        ASSERT_TRUE(names) << "no list of the names looked up";
        if (c.refused) {
            EXPECT_EQ(*names, "");
        } else {
            EXPECT_NE(names->find("agent.ostrel.test\n"), std::string::npos) << *names;
            EXPECT_EQ(names->find("c2VjcmV0"), std::string::npos) << *names;
        }
    }
}

// The same URLs written percent-encoded ("#", "/" and "?" in the user information, "@" in the
// query) are dialled at the host after the "@", with that host in the Host field and the path and
// query as the request target; the log lines and the firmware server name that host too, and no
// part of the user information reaches the output.
TEST(AgentUrl, ItsPercentEncodedFormIsDialledAtTheHostTheLogsName) {
    const struct {
        std::string user;  // the user information and its "@", as written
        std::string rest;  // after the host and port
        std::vector<std::string> secret;
    } cases[] = {
        {"pool:2024%23Summer7@", "/ws/pool", {"2024", "Summer7"}},
        {"c2VjcmV0%2FdG9rZW4=@", "/ws/pool", {"c2VjcmV0", "dG9rZW4"}},
        {"tok3n%3Fx9Q@", "/ws/pool", {"tok3n", "x9Q"}},
        {"", "/ws/pool?next=a%40b", {}},
    };
    for (const auto& c : cases) {
        FakeAgent agent;
        const std::string host = agent.url().substr(5, agent.url().rfind("/ws/pool") - 5);
        const std::string url = "ws://" + c.user + host + c.rest;
        SCOPED_TRACE(url);
        Daemon daemon(url);
        const auto request = agent.wait_connected(30s);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->at("host"), host);
        EXPECT_EQ(request->at(":target"), c.rest);
        ASSERT_TRUE(agent.next_text());  // register
        ASSERT_TRUE(daemon.wait_logged("device pool dialing out to agent", 10s));
        daemon.process().collect();
        const std::string& out = daemon.process().out();
        const std::string shown = c.user.empty() ? "ws://" : "ws://***@";
        EXPECT_NE(out.find("\"agent\":\"" + shown + host + c.rest + "\""), std::string::npos) << out;
        const std::string firmware = "http" + shown.substr(2) + host + "/firmware (the agent's origin;";
        EXPECT_NE(out.find("\"message\":\"firmware server: " + firmware), std::string::npos) << out;
        for (const auto& piece : c.secret) {
            EXPECT_EQ(out.find(piece), std::string::npos) << piece;
            EXPECT_EQ(daemon.process().err().find(piece), std::string::npos) << piece;
        }
    }
}

// The agent closes and then keeps the connection open: it reads the pool's answer but never ends
// the TCP connection (over TLS it never sends its close_notify). The pool ends it at the close
// limit (5 s), as a clean close, and dials again. (Before, the pool waited for the agent for
// good, and stayed offline.)
TEST(AgentClose, AnAgentThatKeepsTheConnectionOpenAfterItsCloseIsLeftAtTheCloseLimitAndRedialled) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        FakeAgent agent(FakeAgent::Options{.tls = tls});
        Extra extra;
        if (tls) extra.env["SSL_CERT_FILE"] = agent.ca_file().string();
        Daemon daemon(agent.url(tls ? "localhost" : "127.0.0.1"), extra);
        ASSERT_TRUE(agent.wait_connected(30s));
        ASSERT_TRUE(agent.next_text());  // register
        agent.send_text(scenario::register_ok(13));
        ASSERT_TRUE(daemon.wait_logged("registered with agent", 10s));
        agent.set_hang_up(false);
        const auto closed_at = Clock::now();
        agent.close();
        // The close limit, then a wait of at most 1 s before the next connection, and room for
        // a loaded machine.
        ASSERT_TRUE(agent.wait_disconnected(20s)) << "the pool did not end the connection";
        ASSERT_TRUE(agent.wait_connected(20s)) << "no new connection";
        std::cout << (tls ? "wss" : "ws") << ": new connection "
                  << std::chrono::duration<double>(Clock::now() - closed_at).count() << " s after the agent's close\n";
        EXPECT_EQ(daemon.logged("agent closed the connection; reconnecting").size(), 1u);
        EXPECT_TRUE(daemon.logged("agent connection ended; retrying").empty());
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
