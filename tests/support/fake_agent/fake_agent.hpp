#pragma once
// A fake agent for tests: a WebSocket server on 127.0.0.1 (ephemeral port), plain or over
// TLS with a certificate from a test CA made at run time. It takes one connection at a
// time, records every frame the pool sends (text, ping, close, with the time it arrived),
// and lets the test answer, send commands, ping, close, or stop reading (which also stops
// its automatic pong replies).
//
// Heavy WebSocket code stays in fake_agent.cpp; this header is cheap to include.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct AgentFrame {
    enum class Kind { Text, Ping, Close };
    Kind kind = Kind::Text;
    std::string text;
    std::chrono::steady_clock::time_point at;
};

class FakeAgent {
public:
    struct Options {
        bool tls = false;
        // The names the server certificate is issued for (DNS names; 127.0.0.1 is always in).
        std::string cert_host = "localhost";
        // Acknowledge every TCP segment at once (TCP_QUICKACK after each message read)
        // instead of the kernel's delayed acknowledgements.
        bool quick_ack = false;
    };

    FakeAgent();
    explicit FakeAgent(Options options);
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    // "ws://<host>:<port>/ws/pool" (or wss).
    std::string url(const std::string& host = "127.0.0.1") const;
    // The test CA's certificate (TLS only).
    std::filesystem::path ca_file() const;

    // Waits for the next connection's upgrade request; its header fields, lower-case names.
    std::optional<std::map<std::string, std::string>> wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The next frame the pool sent on the current connection, in arrival order.
    std::optional<AgentFrame> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The next text frame, skipping pings.
    std::optional<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(10));

    void send_text(const std::string& text);
    void send_ping();
    void send_binary(const std::string& bytes);
    // A close frame (normal closure).
    void close();
    // Stops or resumes reading: while stopped, the pool's pings get no pong. Stopping takes
    // effect once the message being read has arrived.
    void set_reading(bool on);
    // True once the current connection has ended (read error or closed by the pool).
    bool wait_disconnected(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
