// Opening a WebSocket connection: the URL, the trusted authorities, then the stream of the
// URL's kind (ws_plain.cpp, ws_tls.cpp).
#include "agent/ws_connection.hpp"

#include <cctype>

#include <boost/asio/ssl/context.hpp>
#include <boost/url/parse.hpp>

#include "agent/ws_open.hpp"
#include "util/tls_roots.hpp"
#include "util/url.hpp"

namespace ostrel::client {
namespace {

using ws::Target;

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
    // The request target is the path and the query; a URL without a path asks for "/" (and
    // "/?query" with a query: a target that starts with "?" is no request target at all).
    t.path = u.encoded_path().empty() ? "/" + std::string(u.encoded_target()) : std::string(u.encoded_target());
    return t;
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
        auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        boost::system::error_code ec;
        tls->set_default_verify_paths(ec);
        if (const auto roots = util::builtin_tls_roots(); !ec && !roots.empty()) {
            tls->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
        }
        if (!ec && options.extra_ca_file) tls->load_verify_file(options.extra_ca_file->string(), ec);
        if (ec) co_return util::Error(ec.message()).context(context);
        opened = co_await ws::open_tls(strand, options, std::move(tls), std::move(target).value());
    } else {
        opened = co_await ws::open_plain(strand, options, std::move(target).value());
    }
    if (!opened.ok()) co_return std::move(opened).error().context(context);
    co_return opened;
}

}  // namespace ostrel::client
