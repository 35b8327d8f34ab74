#pragma once
// Inside the agent folder only: the two kinds of WebSocket connection, plain ("ws") and over
// TLS ("wss"). Each is compiled in a file of its own (ws_plain.cpp, ws_tls.cpp): the WebSocket
// library's stream templates are by far the most expensive code of the daemon to compile, and
// apart the two compile in parallel and make object files the Windows linker copes with.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "agent/ws_connection.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ostrel::client::ws {

struct Target {
    bool tls = false;
    std::string host;       // for resolving, SNI and the certificate check
    std::string port;
    std::string authority;  // the Host header
    std::string path;       // path and query as written
};

using Opened = util::Result<std::shared_ptr<WsConnection>>;

// Open the connection to `target` on `strand` (see WsConnection::connect). `tls` holds the
// trusted authorities; the connection keeps it.
asio::awaitable<Opened> open_plain(asio::strand<asio::any_io_executor> strand, WsOptions options, Target target);
asio::awaitable<Opened> open_tls(asio::strand<asio::any_io_executor> strand, WsOptions options,
                                 std::shared_ptr<asio::ssl::context> tls, Target target);

}  // namespace ostrel::client::ws
