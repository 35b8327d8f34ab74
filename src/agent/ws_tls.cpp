// The WebSocket connection over TLS ("wss"): the stream templates instantiated for OpenSSL.
#include "agent/ws_impl.hpp"

namespace ostrel::client::ws {

asio::awaitable<Opened> open_tls(asio::strand<asio::any_io_executor> strand, WsOptions options,
                                 std::shared_ptr<asio::ssl::context> tls, Target target) {
    auto impl = std::make_shared<WsImpl<TlsWs>>(strand, std::move(options), std::move(tls));
    auto opened = co_await finish_open(std::move(impl), std::move(target));
    co_return opened;
}

}  // namespace ostrel::client::ws
