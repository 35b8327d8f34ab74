#pragma once
// An HTTP/1.1 server for tests, in-process on 127.0.0.1 at an ephemeral port, plain or over
// TLS with a TestCa certificate. Each path answers with a configurable reply (status,
// headers, redirects, truncated, slow, hanging or oversized bodies); every request is logged
// with its User-Agent. The same class acts as a plain forward proxy (absolute-form requests
// and CONNECT tunnels, to loopback targets only). One request per connection.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_server/test_ca.hpp"

namespace testsupport {

struct HttpReply {
    int status = 200;
    std::string reason;  // empty: "Reply"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sent as Content-Length instead of the real length (larger: a truncated body).
    std::optional<std::uint64_t> declared_length;
    // This many bytes of 'x' follow `body`, produced while sending (for oversized bodies).
    std::uint64_t filler_bytes = 0;
    // Waits before the status line.
    std::chrono::milliseconds head_delay{0};
    // Sends the head, then the body `drip_bytes` at a time with `drip_interval` between.
    std::size_t drip_bytes = 0;
    std::chrono::milliseconds drip_interval{0};
    // Sends nothing at all and keeps the connection open until the server stops.
    bool hang = false;

    static HttpReply ok(std::string body) {
        HttpReply r;
        r.body = std::move(body);
        return r;
    }
    static HttpReply status_only(int status) {
        HttpReply r;
        r.status = status;
        return r;
    }
    static HttpReply redirect(int status, std::string location) {
        HttpReply r;
        r.status = status;
        r.headers.emplace_back("Location", std::move(location));
        return r;
    }
};

struct RequestRecord {
    std::string method;
    std::string target;  // as sent: origin-form, absolute-form or CONNECT's authority
    std::string path;    // the path and query of the target
    std::string host;    // the Host header
    std::string user_agent;
    std::string authorization;
    bool absolute_form = false;
};

struct Connection;

class HttpServer {
public:
    struct Options {
        const TestCa* tls = nullptr;  // serve HTTPS with this CA's server certificate
        bool proxy = false;           // act as a forward proxy instead of an origin
    };

    HttpServer() : HttpServer(Options{}) {}
    explicit HttpServer(Options options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
    std::string origin() const;

    // The reply for a path (with its query, exactly as requested). Unknown paths get 404.
    void set(std::string path, HttpReply reply);

    std::vector<RequestRecord> requests() const;
    // Requests whose path equals `path`.
    std::size_t count(std::string_view path) const;

private:
    void accept_loop();
    void serve(int fd);
    void serve_origin(Connection& c, const RequestRecord& req);
    void serve_proxy(Connection& c, const RequestRecord& req, const std::string& head);
    // Waits up to `d`; false when the server is stopping.
    bool pause(std::chrono::milliseconds d) const;

    Options options_;
    SSL_CTX* ssl_ctx_ = nullptr;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::map<std::string, HttpReply> routes_;
    std::vector<RequestRecord> log_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
};

}  // namespace testsupport
