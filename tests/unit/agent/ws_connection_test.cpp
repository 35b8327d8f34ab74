// The agent connection against the fake agent: messages read whole up to the limit and the
// close status that ends a larger one (at the header of a frame that declares it), a reset that
// a write meets first, the first failure a socket met as the one reported, the progress limit on
// writes, the end of the stream under a stalled write, the outcomes and the limit of our own
// closing handshake and of the agent's, the request target, and the one limit on the whole
// connect.
#include "agent/ws_connection.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "agent/ws_impl.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "unit/runtime/harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ostrel::client;
using runtime_test::block_on;
using testsupport::AgentFrame;
using testsupport::FakeAgent;

struct Connection : ::testing::Test {
    runtime::Runtime rt{runtime_test::small_runtime()};
    WsOptions options;

    util::Result<std::shared_ptr<WsConnection>> try_connect(const std::string& url) {
        return block_on(rt, [&]() -> asio::awaitable<util::Result<std::shared_ptr<WsConnection>>> {
            auto executor = co_await asio::this_coro::executor;
            co_return co_await WsConnection::connect(executor, url, options);
        });
    }

    std::shared_ptr<WsConnection> connect(FakeAgent& agent) {
        auto conn = try_connect(agent.url());
        if (!conn.ok()) {
            ADD_FAILURE() << conn.error().chain();
            std::abort();
        }
        if (!agent.wait_connected()) std::abort();
        return std::move(conn).value();
    }

    // A read left pending in the background, as the session's read loop keeps one.
    std::future<util::Result<WsFrame>> pending_read(std::shared_ptr<WsConnection> conn) {
        auto promise = std::make_shared<std::promise<util::Result<WsFrame>>>();
        auto future = promise->get_future();
        runtime::spawn(rt.executor(), [conn, promise]() -> asio::awaitable<void> {
            promise->set_value(co_await conn->read());
        });
        return future;
    }

    static util::Result<WsFrame> outcome(std::future<util::Result<WsFrame>>& f) {
        if (f.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the read did not end";
            std::abort();
        }
        return f.get();
    }

    // The read's outcome when it ended within `limit`; else nothing, and the connection is shut
    // so that the read ends before the test goes on.
    static std::optional<util::Result<WsFrame>> outcome_within(WsConnection& conn,
                                                               std::future<util::Result<WsFrame>>& f,
                                                               std::chrono::seconds limit) {
        if (f.wait_for(limit) == std::future_status::ready) return f.get();
        conn.shutdown();
        (void)outcome(f);
        return std::nullopt;
    }

    util::Result<void> run(std::function<asio::awaitable<util::Result<void>>()> op) { return block_on(rt, op); }
};

// The message as one frame, or in frames of 1 MiB and a last one with what is left (an empty
// one when nothing is).
bool send_message(FakeAgent& agent, const std::string& message, bool split) {
    if (!split) return agent.send_text(message);
    const std::size_t piece = std::size_t{1} << 20;
    const std::size_t whole = message.size() / piece;
    bool sent = true;
    for (std::size_t i = 0; i < whole; ++i) {
        sent = agent.send_text_frame(message.substr(i * piece, piece), i == 0, false) && sent;
    }
    return agent.send_text_frame(message.substr(whole * piece), whole == 0, true) && sent;
}

// Our end of the connection to `agent`: the socket whose peer is the agent's port.
int pool_end_of(const FakeAgent& agent) {
    const std::string url = agent.url();
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

// Waits until the socket takes no more data and nothing it holds moves on for half a second:
// the receiver's window is shut, and a write under way is stalled for as long as the agent reads
// nothing. (Earlier, the agent's side may still be taking the last data in flight, and the write
// go on a little.) False when that did not come within 20 s.
bool stalled(int fd) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + 20s;
    int held = -1;
    auto since = Clock::now();
    while (Clock::now() < give_up) {
        pollfd p{fd, POLLOUT, 0};
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
        if (::poll(&p, 1, 0) == 1 || queued != held) {
            held = queued;
            since = Clock::now();
        } else if (Clock::now() - since >= 500ms) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

const std::string kTooBig =
    "the agent sent a message larger than 16 MiB; the connection was closed with status 1009 (message too big)";

TEST_F(Connection, MessagesUpToTheLimitAreReadWholeAndALargerOneEndsTheConnection) {
    const std::size_t limit = std::size_t{16} << 20;
    struct Case {
        std::size_t size;
        bool tls;
        bool split;  // in frames of 1 MiB, the last of them at the limit for the sizes here
    };
    for (const auto [size, tls, split] :
         {Case{std::size_t{1} << 20, false, false}, Case{limit, false, false}, Case{limit + 1, false, false},
          Case{limit + 1, true, false}, Case{limit, false, true}, Case{limit + 1, false, true}}) {
        SCOPED_TRACE(std::to_string(size) + (tls ? " over TLS" : "") + (split ? " in frames" : ""));
        FakeAgent::Options agent_options;
        agent_options.tls = tls;
        FakeAgent agent(agent_options);
        if (tls) options.extra_ca_file = agent.ca_file();
        auto conn = connect(agent);
        auto read = pending_read(conn);
        const std::string message(size, 'm');
        EXPECT_TRUE(send_message(agent, message, split));  // read to the end, also past the limit: no reset
        auto got = outcome(read);
        if (size <= limit) {
            ASSERT_TRUE(got.ok()) << got.error().chain();
            EXPECT_EQ(got->kind, WsFrameKind::Text);
            EXPECT_EQ(got->text.size(), size);
            continue;
        }
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().chain(), kTooBig);
        const auto close = agent.next_frame();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->kind, AgentFrame::Kind::Close);
        EXPECT_EQ(close->close_code, 1009);
    }
}

// A frame whose header declares more than the limit is refused at that header: the agent sends
// the header and the first KiB of the payload only, and the close with 1009 comes all the same,
// where a connection that read on would wait for the rest.
TEST_F(Connection, AFrameThatDeclaresMoreThanTheLimitIsRefusedBeforeItsPayloadIsRead) {
    const std::uint64_t declared = std::uint64_t{20} << 20;
    struct Frame {
        bool first;
        bool fin;
        std::optional<std::uint64_t> declared;
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;
    };
    const Case cases[] = {
        {"a message in one frame", {{true, true, declared}}},
        {"the first frame of several", {{true, false, declared}}},
        {"a continuation", {{true, false, std::nullopt}, {false, true, declared}}},
    };
    const std::string start(1024, 'm');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent;
        auto conn = connect(agent);
        auto read = pending_read(conn);
        for (const auto& f : c.frames) EXPECT_TRUE(agent.send_text_frame(start, f.first, f.fin, f.declared));
        const auto close = agent.next_frame();
        if (!close) {
            ADD_FAILURE() << "no close while the rest of the payload was not sent";
            agent.drop();  // ends the read, which waits for the rest
            continue;
        }
        EXPECT_EQ(close->kind, AgentFrame::Kind::Close);
        EXPECT_EQ(close->close_code, 1009);
        const auto got = outcome(read);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().chain(), kTooBig);
    }
}

TEST_F(Connection, AWriteThatGetsNoByteAcceptedForTheProgressLimitDropsTheConnection) {
    options.timing.write_progress = 1s;
    FakeAgent agent;
    auto conn = connect(agent);
    auto read = pending_read(conn);
    agent.set_reading(false);
    const auto sent = run([&]() -> asio::awaitable<util::Result<void>> {
        const std::string chunk(64 * 1024, 'c');
        for (;;) {  // until the socket buffers are full and a write stops moving
            auto result = co_await conn->send_text(chunk);
            if (!result.ok()) co_return result;
        }
    });
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().chain(), "the agent's connection accepted no data for 1 s");
    const auto got = outcome(read);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain(), "the agent's connection accepted no data for 1 s");
}

// The agent stops reading while a message larger than the socket buffers is being written, and
// then ends the stream (a FIN, no close frame) or drops the connection. The end of the stream
// ends the read as Closed within the close limit, where waiting for the stalled write took the
// progress limit (30 s) and reported that instead; a reset is reported as the reset.
TEST_F(Connection, AStreamThatEndsUnderAStalledWriteEndsTheReadAsClosedAndAResetIsTheReset) {
    options.timing.close = 1s;  // the progress limit stays at 30 s
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "end of stream");
        FakeAgent::Options small;
        small.receive_buffer_bytes = 64 * 1024;
        FakeAgent agent(small);
        auto conn = connect(agent);
        auto read = pending_read(conn);
        agent.set_reading(false);
        const int fd = pool_end_of(agent);
        ASSERT_GE(fd, 0);
        auto sent = std::async(std::launch::async, [&] {
            return run([&]() -> asio::awaitable<util::Result<void>> {
                const std::string message(std::size_t{32} << 20, 'c');
                co_return co_await conn->send_text(message);
            });
        });
        ASSERT_TRUE(stalled(fd)) << "the write never stalled";
        if (reset) {
            agent.drop();
        } else {
            agent.end_stream();
        }
        const auto got = outcome_within(*conn, read, 15s);
        ASSERT_TRUE(got) << "the read did not end within 15 s";
        if (reset) {
            ASSERT_FALSE(got->ok());
            EXPECT_TRUE(got->error().chain().ends_with("Connection reset by peer")) << got->error().chain();
        } else {
            ASSERT_TRUE(got->ok()) << got->error().chain();
            EXPECT_EQ((*got)->kind, WsFrameKind::Closed);
        }
        EXPECT_FALSE(sent.get().ok());  // the write went with the connection
    }
}

// The agent closes, reads our answer and keeps the TCP connection open (over TLS it never sends
// its close_notify). At the close limit the connection is ended here, and the read ends as
// Closed: a clean close. (Without a limit the read waited for the agent for good.)
TEST_F(Connection, AnAgentsCloseEndsTheConnectionAtTheCloseLimitWhenTheAgentHoldsItOpen) {
    options.timing.close = 1s;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "over TLS" : "plain");
        FakeAgent agent(FakeAgent::Options{.tls = tls});
        if (tls) options.extra_ca_file = agent.ca_file();
        auto conn = connect(agent);
        auto read = pending_read(conn);
        agent.set_hang_up(false);
        agent.close(1001);
        const auto got = outcome_within(*conn, read, 15s);
        ASSERT_TRUE(got) << "the read did not end within 15 s";
        ASSERT_TRUE(got->ok()) << got->error().chain();
        EXPECT_EQ((*got)->kind, WsFrameKind::Closed);
        const auto answer = agent.next_frame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, AgentFrame::Kind::Close);
        EXPECT_EQ(answer->close_code, 1001);
        EXPECT_TRUE(agent.wait_disconnected());  // ended by us
    }
}

// The request target is the URL's path and query, and "/" for a URL without a path ("/?query"
// with a query: a target that starts with "?" is refused by agents).
TEST_F(Connection, TheRequestTargetIsThePathAndQueryAndASlashWithoutAPath) {
    FakeAgent agent;
    const std::string origin = agent.url().substr(0, agent.url().rfind("/ws/pool"));
    const std::pair<std::string, std::string> cases[] = {
        {"", "/"},
        {"?x=1", "/?x=1"},
        {"#top", "/"},
        {"/", "/"},
        {"/ws/pool", "/ws/pool"},
        {"/ws/pool?x=1&next=a%40b", "/ws/pool?x=1&next=a%40b"},
    };
    for (const auto& [rest, target] : cases) {
        SCOPED_TRACE(origin + rest);
        auto conn = try_connect(origin + rest);
        ASSERT_TRUE(conn.ok()) << conn.error().chain();
        const auto request = agent.wait_connected();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->at(":target"), target);
        (*conn)->shutdown();
    }
}

TEST_F(Connection, OurCloseEndsTheReadAsClosedOnlyWhenTheAgentAnswersIt) {
    options.timing.close = 500ms;
    enum class Agent { Answers, LeavesItUnanswered, Frozen, Drops };
    struct Case {
        const char* name;
        Agent agent;
        std::optional<std::string> read_error;  // none: the read ends as Closed
    };
    const std::string unanswered =
        "the closing handshake with the agent did not finish within 500 ms; the connection was dropped";
    const Case cases[] = {
        {"answered", Agent::Answers, std::nullopt},
        {"unanswered", Agent::LeavesItUnanswered, unanswered},
        {"frozen agent", Agent::Frozen, unanswered},
        {"dropped without an answer", Agent::Drops, "Connection reset by peer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent;
        auto conn = connect(agent);
        auto read = pending_read(conn);
        if (c.agent == Agent::LeavesItUnanswered || c.agent == Agent::Drops) agent.set_answer_close(false);
        if (c.agent == Agent::Frozen) agent.set_reading(false);
        auto closed = std::async(std::launch::async, [&] { return run([&] { return conn->close(); }); });
        if (c.agent == Agent::Drops) {
            const auto frame = agent.next_frame();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->kind, AgentFrame::Kind::Close);
            agent.drop();
        }
        const auto got = outcome(read);
        EXPECT_EQ(closed.get().ok(), !c.read_error);
        if (c.read_error) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().chain(), *c.read_error);
        } else {
            ASSERT_TRUE(got.ok()) << got.error().chain();
            EXPECT_EQ(got->kind, WsFrameKind::Closed);
        }
        if (c.agent == Agent::Frozen) agent.set_reading(true);
        if (c.agent != Agent::Drops) {
            const auto frame = agent.next_frame();  // our close frame, with neither code nor reason
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->kind, AgentFrame::Kind::Close);
            EXPECT_FALSE(frame->close_code);
        }
    }
}

// Whether a reset has come to the socket that no read or write has met yet.
bool reset_unmet(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// The failure a connection reports is the first one its socket met, in whichever order the
// outcomes of reads and writes arrive; only a reset that a broken pipe stood in for takes its
// place (a write after a reset that a read met finds the connection shut). A later error, such
// as the broken pipe of a write after the reset, never replaces the one kept.
TEST(SocketWatch, TheFirstFailureTheSocketMetIsTheOneReported) {
    using Ec = boost::system::error_code;
    const Ec reset = asio::error::connection_reset, pipe = asio::error::broken_pipe, eof = asio::error::eof,
             aborted = asio::error::operation_aborted, refused = asio::error::connection_refused;
    struct Met {
        bool by_write;
        Ec ec;
    };
    struct Case {
        const char* name;
        std::vector<Met> met;
        std::optional<std::string> reported;
    };
    const std::string reset_text = Ec(reset).message(), pipe_text = Ec(pipe).message();
    const Case cases[] = {
        {"a reset by the read, then a broken pipe by a write", {{false, reset}, {true, pipe}}, reset_text},
        {"a broken pipe by a write, then the reset by the read", {{true, pipe}, {false, reset}}, reset_text},
        {"a reset by a write, then the end of the stream by the read",
         {{true, reset}, {false, eof}},
         "writing to the agent failed: " + reset_text},
        {"a reset by a write, then a broken pipe by the next", {{true, reset}, {true, pipe}},
         "writing to the agent failed: " + reset_text},
        {"a reset by the read, then another error by a write", {{false, reset}, {true, refused}}, reset_text},
        {"the end of the stream and aborts only", {{false, eof}, {true, aborted}, {false, aborted}}, std::nullopt},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto watch = std::make_shared<ws::SocketWatch>(io.get_executor(), 30s);
        for (const auto& m : c.met) {
            if (m.by_write) {
                watch->write_started();
                watch->write_ended(m.ec);
            } else {
                watch->read_ended(m.ec);
            }
        }
        EXPECT_EQ(watch->failure(), c.reported);
    }
}

// A point a handler stops at until the test lets it go on.
class Stop {
public:
    void at() {
        reached_.set_value();
        go_signal_.wait();
    }
    void reached() { reached_.get_future().wait(); }
    void go() {
        if (!gone_.exchange(true)) go_.set_value();
    }

private:
    std::promise<void> reached_, go_;
    std::shared_future<void> go_signal_ = go_.get_future().share();
    std::atomic<bool> gone_{false};
};

// A connection on an I/O context of the test's own, which the test thread runs a step at a time
// until a worker thread takes over. At the end the worker is let go and joined, whatever
// happened.
struct OwnContext : ::testing::Test {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread worker;
    Stop before_write, after_write;
    std::shared_ptr<WsConnection> conn;

    ~OwnContext() override {
        before_write.go();
        after_write.go();
        if (conn) conn->shutdown();
        work.reset();
        io.stop();
        if (worker.joinable()) worker.join();
    }

    void connect(FakeAgent& agent) {
        std::optional<util::Result<std::shared_ptr<WsConnection>>> opened;
        runtime::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
            const std::string url = agent.url();
            opened = co_await WsConnection::connect(io.get_executor(), url, WsOptions{});
        });
        while (!opened) io.run_one();
        if (!opened->ok() || !agent.wait_connected()) {
            ADD_FAILURE() << "not connected";
            std::abort();
        }
        conn = opened->value();
    }
};

// The socket tells a reset to the first call that meets it: a read after the write that met it
// sees a plain end of stream, and when that end reaches the WebSocket layer before the write's
// error does, the layer tells the write only that it was aborted. The connection is reported as
// reset all the same. The order is made, not hoped for: the worker holds the connection's strand
// while the reset comes, then makes the write, which meets it, and holds the strand again; in
// between, the test thread has the reactor see the socket's change first, and after the write
// has the read take its end of stream, which then waits on the strand ahead of the write's error.
TEST_F(OwnContext, AResetThatTheWriterMeetsFirstIsReportedAsTheReset) {
    FakeAgent agent;
    connect(agent);
    std::promise<util::Result<WsFrame>> read_promise;
    runtime::spawn(io.get_executor(), [&]() -> asio::awaitable<void> { read_promise.set_value(co_await conn->read()); });
    io.poll();  // the read now waits on the socket
    const int fd = pool_end_of(agent);
    ASSERT_GE(fd, 0);

    asio::post(conn->executor(), [&] {
        before_write.at();
        // Started in place: the write is made before this handler goes on.
        runtime::spawn(conn->executor(), [&]() -> asio::awaitable<void> {
            const std::string text = "csi";
            (void)co_await conn->send_text(text);
        });
        after_write.at();
    });
    worker = std::thread([&] { io.run(); });
    before_write.reached();
    agent.drop();
    pollfd p{fd, 0, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);  // the reset has come
    ASSERT_TRUE(reset_unmet(fd));
    // The reactor notes the socket's change and queues the read's turn behind the handler
    // queued here, which is the one this call runs.
    asio::post(io, [] {});
    io.run_one();
    before_write.go();
    after_write.reached();
    ASSERT_FALSE(reset_unmet(fd)) << "the write did not meet the reset";
    io.poll();
    after_write.go();

    auto read = read_promise.get_future();
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
    const auto got = read.get();
    ASSERT_FALSE(got.ok()) << "reported as closed";
    EXPECT_EQ(got.error().chain(), "writing to the agent failed: Connection reset by peer");
}

TEST_F(Connection, OneLimitCoversResolutionConnectTlsAndUpgradeTogether) {
    // TLS takes most of the limit and the upgrade is never answered: the upgrade gets what is
    // left of the limit, not a limit of its own. What is left is short beside the limit, so
    // that the two outcomes stay seconds apart however late the timers fire.
    options.timing.connect = 6s;
    FakeAgent::Options stalled;
    stalled.tls = true;
    stalled.tls_delay = 5s;
    stalled.answer_upgrade = false;
    FakeAgent agent(stalled);
    options.extra_ca_file = agent.ca_file();
    const auto started = std::chrono::steady_clock::now();
    const auto result = try_connect(agent.url("localhost"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), "connecting to agent at " + agent.url("localhost") +
                                          ": no connection within 6 s (name resolution, connect, TLS and upgrade "
                                          "together)");
    EXPECT_LT(took, stalled.tls_delay + options.timing.connect);
}

}  // namespace
