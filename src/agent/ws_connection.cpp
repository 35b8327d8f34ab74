// The WebSocket library lives in this file alone: it is by far the most expensive code of
// the daemon to compile.
#include "agent/ws_connection.hpp"

#include <openssl/ssl.h>

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "runtime/oneshot.hpp"
#include "util/url.hpp"

namespace ostrel::client {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Runs `op` (a coroutine returning T) on `strand` and waits for its result from the calling
// task. The result travels through a one-shot channel rather than co_spawn's own
// completion: Asio 1.81 forwards an awaiting task's cancellation to the other strand after
// the operation may already have completed and released it. A task aborted while it waits
// here stops at once; the operation itself runs on (shutdown() ends it). Nothing comes
// back when the operation failed with an exception.
//
// (g++ 12 destroys class-type temporaries of a co_await operand twice: callers pass only
// named values and trivially destructible ones.)
template <class T, class Op>
asio::awaitable<std::optional<T>> on_strand(asio::any_io_executor strand, Op op) {
    auto [tx, rx] = runtime::Oneshot<T>::create();
    auto done = [tx = std::move(tx)](std::exception_ptr failure, T value) mutable {
        if (!failure) tx.send(std::move(value));
    };
    asio::co_spawn(strand, std::move(op), std::move(done));
    auto got = co_await rx.recv();
    co_return got;
}
constexpr std::size_t kBufferBytes = 128 * 1024;

struct Target {
    bool tls = false;
    std::string host;       // for resolving, SNI and the certificate check
    std::string port;
    std::string authority;  // the Host header
    std::string path;       // path and query as written
};

util::Result<Target> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return util::Error(parsed.error().message());
    const auto& u = *parsed;
    Target t;
    std::string scheme(u.scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "wss") {
        t.tls = true;
    } else if (scheme != "ws") {
        return util::Error("unsupported URL scheme \"" + std::string(u.scheme()) + "\"");
    }
    t.host = u.host_address();
    if (t.host.empty()) return util::Error("the URL names no host");
    t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
    t.authority = u.encoded_host_and_port();
    t.path = u.encoded_target();
    if (t.path.empty()) t.path = "/";
    return t;
}

util::Error failure(const boost::system::error_code& ec) { return util::Error(ec.message()); }

util::Result<void> outcome(const boost::system::error_code& ec) {
    if (ec) return failure(ec);
    return util::ok();
}

boost::system::error_code lost() { return asio::error::operation_aborted; }

// What a read on the strand hands back (the strand's result type must be default-constructible).
struct ReadOutcome {
    boost::system::error_code ec;
    WsFrame frame;
};

template <class Stream>
class WsImpl final : public WsConnection, public std::enable_shared_from_this<WsImpl<Stream>> {
public:
    WsImpl(asio::any_io_executor strand, WsOptions options, std::shared_ptr<ssl::context> tls)
        : strand_(strand), options_(std::move(options)), tls_(std::move(tls)), ws_(make_stream(strand, tls_.get())) {}

    asio::awaitable<util::Result<void>> open(Target target) {
        auto self = this->shared_from_this();
        auto op = [self, target]() -> asio::awaitable<util::Result<void>> { return self->open_here(target); };
        auto got = co_await on_strand<util::Result<void>>(strand_, std::move(op));
        if (!got) co_return util::Error("the connection task failed");
        co_return std::move(*got);
    }

    asio::awaitable<util::Result<WsFrame>> read() override {
        auto self = this->shared_from_this();
        auto op = [self]() -> asio::awaitable<ReadOutcome> { return self->read_here(); };
        auto got = co_await on_strand<ReadOutcome>(strand_, std::move(op));
        if (!got) co_return failure(asio::error::operation_aborted);
        if (!got->ec) co_return std::move(got->frame);
        if (got->ec == websocket::error::closed || got->ec == asio::error::eof) co_return WsFrame{};
        co_return failure(got->ec);
    }

    asio::awaitable<util::Result<void>> send_text(std::string text) override {
        auto self = this->shared_from_this();
        auto op = [self, text = std::move(text)]() -> asio::awaitable<boost::system::error_code> {
            self->ws_.text(true);
            auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), use_tuple);
            co_return ec;
        };
        auto got = co_await on_strand<boost::system::error_code>(strand_, std::move(op));
        co_return outcome(got ? *got : lost());
    }

    asio::awaitable<util::Result<void>> ping() override {
        auto self = this->shared_from_this();
        auto op = [self]() -> asio::awaitable<boost::system::error_code> {
            auto [ec] = co_await self->ws_.async_ping(websocket::ping_data{}, use_tuple);
            co_return ec;
        };
        auto got = co_await on_strand<boost::system::error_code>(strand_, std::move(op));
        co_return outcome(got ? *got : lost());
    }

    asio::awaitable<util::Result<void>> close() override {
        auto self = this->shared_from_this();
        auto op = [self]() -> asio::awaitable<boost::system::error_code> {
            auto [ec] = co_await self->ws_.async_close(websocket::close_reason{}, use_tuple);
            co_return ec;
        };
        auto got = co_await on_strand<boost::system::error_code>(strand_, std::move(op));
        co_return outcome(got ? *got : lost());
    }

    void on_pong(std::function<void()> callback) override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self, callback = std::move(callback)]() mutable {
            self->ws_.control_callback([callback = std::move(callback)](websocket::frame_type kind, beast::string_view) {
                if (kind == websocket::frame_type::pong) callback();
            });
        });
    }

    void shutdown() override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self] {
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(self->ws_).close();
        });
    }

private:
    asio::awaitable<util::Result<void>> open_here(Target target) {
        auto& lowest = beast::get_lowest_layer(ws_);
        tcp::resolver resolver(strand_);
        lowest.expires_after(options_.handshake_timeout);
        auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
        if (rec) co_return failure(rec);
        auto [cec, endpoint] = co_await lowest.async_connect(endpoints, use_tuple);
        if (cec) co_return failure(cec);

        if constexpr (!kPlain) {
            auto& tls = ws_.next_layer();
            // The name the certificate must carry, and SNI for every host that is not an address.
            boost::system::error_code addr_ec;
            (void)asio::ip::make_address(target.host, addr_ec);
            if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
                co_return util::Error("could not set the TLS server name");
            }
            tls.set_verify_mode(ssl::verify_peer);
            tls.set_verify_callback(ssl::host_name_verification(target.host));
            lowest.expires_after(options_.handshake_timeout);
            auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
            if (hec) co_return failure(hec);
        }

        lowest.expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = options_.handshake_timeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;  // the writer pings on its own schedule
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.erase(beast::http::field::user_agent);  // standard upgrade headers only
        }));
        ws_.read_message_max(options_.max_message_bytes);
        ws_.write_buffer_bytes(kBufferBytes);
        ws_.auto_fragment(false);
        auto [wec] = co_await ws_.async_handshake(target.authority, target.path, use_tuple);
        if (wec) co_return failure(wec);
        co_return util::ok();
    }

    asio::awaitable<ReadOutcome> read_here() {
        beast::flat_buffer buffer(kBufferBytes);
        auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
        ReadOutcome got;
        got.ec = ec;
        if (!ec) {
            got.frame.kind = ws_.got_text() ? WsFrameKind::Text : WsFrameKind::Binary;
            got.frame.text = beast::buffers_to_string(buffer.data());
        }
        co_return got;
    }

    static constexpr bool kPlain = std::is_same_v<typename Stream::next_layer_type, beast::tcp_stream>;

    static Stream make_stream(asio::any_io_executor strand, ssl::context* tls) {
        if constexpr (kPlain) {
            return Stream(strand);
        } else {
            return Stream(strand, *tls);
        }
    }

    asio::any_io_executor strand_;
    WsOptions options_;
    std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
    Stream ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Impl>
asio::awaitable<util::Result<std::shared_ptr<WsConnection>>> finish_open(std::shared_ptr<Impl> impl, Target target) {
    auto opened = co_await impl->open(std::move(target));
    if (!opened.ok()) co_return std::move(opened).error();
    co_return std::shared_ptr<WsConnection>(std::move(impl));
}

}  // namespace

asio::awaitable<util::Result<std::shared_ptr<WsConnection>>> WsConnection::connect(asio::any_io_executor executor,
                                                                                   std::string url,
                                                                                   WsOptions options) {
    const std::string context = "connecting to agent at " + util::redact_url(url);
    auto target = parse_target(url);
    if (!target.ok()) co_return std::move(target).error().context(context);

    auto strand = asio::make_strand(executor);
    util::Result<std::shared_ptr<WsConnection>> opened = util::Error("not opened");
    if (target->tls) {
        auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        boost::system::error_code ec;
        tls->set_default_verify_paths(ec);
        if (!ec && options.extra_ca_file) tls->load_verify_file(options.extra_ca_file->string(), ec);
        if (ec) co_return failure(ec).context(context);
        auto impl = std::make_shared<WsImpl<TlsWs>>(strand, options, std::move(tls));
        opened = co_await finish_open(std::move(impl), std::move(target).value());
    } else {
        auto impl = std::make_shared<WsImpl<PlainWs>>(strand, options, nullptr);
        opened = co_await finish_open(std::move(impl), std::move(target).value());
    }
    if (!opened.ok()) co_return std::move(opened).error().context(context);
    co_return opened;
}

}  // namespace ostrel::client
