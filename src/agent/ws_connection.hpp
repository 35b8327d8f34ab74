#pragma once
// One WebSocket connection to the agent, plain ("ws") or over TLS ("wss"). Only its own files
// (ws_impl.hpp, ws_plain.cpp, ws_tls.cpp) know the WebSocket library; the rest of the agent link
// sees this interface.
//
// Reads and writes may be awaited from different tasks: every operation runs on the
// connection's own strand, so one read and one write can be in flight together. A task that
// runs on that strand itself (executor()) has its sends done in place.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/writer.hpp"
#include "util/error.hpp"

namespace ostrel::client {

// The connection's time limits.
struct WsTiming {
    // Name resolution, TCP connect, TLS handshake and upgrade, all together.
    std::chrono::steady_clock::duration connect = std::chrono::seconds(30);
    // A write that gets no byte accepted by the socket for this long means the link is dead:
    // the connection is dropped.
    std::chrono::steady_clock::duration write_progress = std::chrono::seconds(30);
    // How long a closing handshake (ours or the agent's) may take before the TCP connection
    // is shut.
    std::chrono::steady_clock::duration close = std::chrono::seconds(5);
};

struct WsOptions {
    // Trusted in addition to the system's root certificate authorities (tests use their own).
    std::optional<std::filesystem::path> extra_ca_file;
    // Largest message accepted from the agent, read whole. Agent commands are small; a larger
    // message ends the connection with the close status "message too big".
    std::size_t max_message_bytes = std::size_t{16} << 20;
    WsTiming timing;
};

enum class WsFrameKind { Text, Binary, Closed };

// One message read from the agent. Closed stands for a close frame or the end of the stream.
struct WsFrame {
    WsFrameKind kind = WsFrameKind::Closed;
    std::string text;
};

class WsConnection : public WsSink {
public:
    // Opens the connection: resolve, connect, TLS for "wss" (peer and host name verified,
    // SNI sent), then the upgrade request with the standard headers only. A URL without a
    // port uses 80 for "ws" and 443 for "wss".
    static asio::awaitable<util::Result<std::shared_ptr<WsConnection>>> connect(asio::any_io_executor executor,
                                                                                std::string url, WsOptions options);

    // The next data message, or Closed: for the agent's close frame, for the end of the
    // stream, and once the agent has answered our own close frame. A connection that was reset
    // ends with that error, whichever of the read and a write met the reset. Pings are answered
    // and pongs reported (on_pong) while a read is in progress.
    virtual asio::awaitable<util::Result<WsFrame>> read() = 0;

    // Called, on the connection's strand, for every pong that a read meets.
    virtual void on_pong(std::function<void()> callback) = 0;

    // Closes the transport at once, from any thread: operations in flight fail.
    virtual void shutdown() = 0;

    // The connection's strand. A task started on it (the writer) sends, pings and closes
    // without leaving it: no hop to another strand and back for every message.
    virtual asio::any_io_executor executor() const = 0;
};

}  // namespace ostrel::client
