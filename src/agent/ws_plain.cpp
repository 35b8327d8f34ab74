// The plain ("ws") WebSocket connection: the stream templates instantiated for TCP.
#include "agent/ws_impl.hpp"

namespace ostrel::client::ws {

asio::awaitable<Opened> open_plain(asio::strand<asio::any_io_executor> strand, WsOptions options, Target target) {
    auto impl = std::make_shared<WsImpl<PlainWs>>(strand, std::move(options), nullptr);
    auto opened = co_await finish_open(std::move(impl), std::move(target));
    co_return opened;
}

}  // namespace ostrel::client::ws
