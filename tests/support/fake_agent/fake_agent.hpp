#pragma once
// A fake agent for tests: a WebSocket server on 127.0.0.1 (ephemeral port), plain or over
// TLS with a certificate from a test CA made at run time. It records every frame the pool
// sends (text, ping, close, with the time it arrived) and lets the test answer, send
// commands and messages of any size, ping and close, and misbehave the way real agents and
// networks do: withhold pongs, leave the pool's close frame unanswered, keep the connection
// open after a closing handshake, freeze (stop reading altogether, as a process stopped with
// SIGSTOP would), stall the handshake, end the stream without a close frame, or drop the TCP
// connection.
//
// The WebSocket protocol is written out here by hand (handshake, framing, masking, control
// frames) rather than taken from the library the pool uses, so that a fault the two would
// share cannot hide itself, and so that nothing answers on the test's behalf.
//
// Connections are taken in the order they arrive: wait_connected() moves on to the next one,
// and every call below acts on that one, "the current connection". Nothing of the WebSocket
// library is in this header; it is cheap to include.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace testsupport {

struct AgentFrame {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    // The message (Text, Binary), the payload (Ping, Pong) or the reason (Close).
    std::string text;
    // Close only: the status code, when the frame carried one.
    std::optional<std::uint16_t> close_code;
    std::chrono::steady_clock::time_point at;
};

class FakeAgent {
public:
    struct Options {
        bool tls = false;
        // The names the server certificate is issued for (DNS names; 127.0.0.1 is always in).
        std::string cert_host = "localhost";
        // Waits this long after accepting a connection before the TLS handshake.
        std::chrono::milliseconds tls_delay{0};
        // False: the upgrade request is read and never answered.
        bool answer_upgrade = true;
        // The receive buffer of every connection, in bytes (none: the system's, which grows
        // to megabytes). A small one lets a frozen agent's socket fill up quickly.
        std::optional<int> receive_buffer_bytes{};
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

    // Waits for the next connection's upgrade request and makes it the current connection;
    // its header fields, lower-case names, and ":target" for the request target.
    std::optional<std::map<std::string, std::string>> wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The next frame the pool sent on the current connection, in arrival order.
    std::optional<AgentFrame> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The next text message, skipping every other frame.
    std::optional<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Each of these sends one frame on the current connection and returns once it has been
    // written to the socket or the connection has failed first: true when the whole frame was
    // written.
    bool send_text(const std::string& text);
    // One frame of a text message, as a well-behaved agent would not always send it: the
    // message's first frame or a continuation, its last or not, and a header that declares
    // `declared` payload bytes (the size of `payload` when none) of which only `payload` is sent.
    // After a frame that declares more, the connection is in the middle of that frame.
    bool send_text_frame(const std::string& payload, bool first, bool fin,
                         std::optional<std::uint64_t> declared = std::nullopt);
    bool send_binary(const std::string& bytes);
    bool send_ping();
    // A close frame with `code` (normal closure by default); the connection ends when the
    // pool answers it (unless told to stay open, set_hang_up).
    void close(std::uint16_t code = 1000);

    // Stops or resumes reading the current connection. While stopped nothing more is taken
    // from the socket, so the pool's pings get no pong, its close frame no answer, and once
    // the socket buffers are full its writes no progress. Frames already read stay recorded.
    void set_reading(bool on);
    // Whether the current connection answers pings (it does unless told otherwise).
    void set_auto_pong(bool on);
    // Whether the current connection answers the pool's close frame (it does unless told
    // otherwise; without an answer the connection stays open until the pool drops it).
    void set_answer_close(bool on);
    // Whether the current connection ends the TCP connection once the closing handshake is
    // over (over TLS after its close_notify), as a server should. It does unless told
    // otherwise; without, it keeps the connection open and reads on until the pool ends it.
    void set_hang_up(bool on);
    // Ends the current connection's stream from this side: a TCP FIN, with neither a close
    // frame nor a TLS close_notify. Reading goes on as it was.
    void end_stream();
    // Drops the current connection at once, without a close frame (the pool sees a reset).
    void drop();

    // Waits until `n` TCP connections have been accepted in all (whether or not they got as
    // far as an upgrade request); true when they have.
    bool wait_accepted(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // True once the current connection has ended.
    bool wait_disconnected(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
