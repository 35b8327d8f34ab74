/*
 * Answers HTTP or HTTPS requests on a loopback port with replies set by path, or works as a
 * forward proxy to other loopback ports. One thread accepts connections and starts a worker for
 * each, which reads a single request head, logs it, answers and closes. The mutex guards the
 * routes, the log, the open descriptors and the worker list, which the workers share with the
 * threads calling the public methods. To stop, the destructor writes one byte to a pipe; nobody
 * reads it, so it stays ready and ends every later wait on that pipe as well.
 */
#include "support/http_server/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

namespace testsupport {

namespace {

// The casts are needed because `std::tolower` is undefined for negative values, which a plain char
// can hold.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The result is a view into the memory of `s`. A carriage return is stripped only at the end.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Returns a connected socket that the caller must close, or -1.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// "127.0.0.1:8080" or "localhost:8080" to a port; nothing for any other host.
std::optional<std::uint16_t> loopback_port(std::string_view authority) {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = authority.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
    unsigned long port = 0;
    for (char c : authority.substr(colon + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned long>(c - '0');
        // Checked after every digit, so a long run of digits cannot overflow: for 65536 the last
        // step gives 6553 * 10 + 6, which is refused.
        if (port > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

}  // namespace

// A socket with an optional TLS session on top. It owns neither: `serve` and `serve_proxy` release
// what they put in.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;

    // Returns the number of bytes read, 0 when the peer ended the stream in an orderly way, or -1
    // on failure. Under TLS only a close notification counts as orderly.
    long read(char* buf, std::size_t n) {
        if (ssl != nullptr) {
            int r = SSL_read(ssl, buf, static_cast<int>(n));
            return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        for (;;) {
            ssize_t r = ::recv(fd, buf, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }

    // Loops because one send may take only part of the data. False means the connection failed,
    // possibly after some bytes had gone out.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            long n;
            if (ssl != nullptr) {
                // `SSL_write` takes an int length, so each call is capped at 1 MiB.
                int r = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
                n = r > 0 ? r : -1;
            } else {
                n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

HttpServer::HttpServer(Options options) : options_(options) {
    // Holds for the whole process. The plain path passes MSG_NOSIGNAL, but OpenSSL writes to the
    // socket itself, and a client that has gone away would otherwise kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.tls != nullptr) ssl_ctx_ = options_.tls->new_server_context();
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one, which `getsockname` reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, as the loop uses the listening socket, the pipe and the TLS context.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    char b = 1;
    (void)!::write(stop_pipe_[1], &b, 1);
    // Once the acceptor has ended, no new worker or descriptor can be added, so the lists taken
    // below are final.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // Wakes workers blocked on their client. The descriptors are only shut down here, as each
        // worker closes its own.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        // Moved out so that the joins run without the lock: every worker takes it at its end, and
        // joining while holding it would deadlock.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
}

std::string HttpServer::origin() const {
    return std::string(options_.tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Replaces any earlier reply for the path. A reply already being sent is a copy and does not
// change. Paths are compared whole, including any query string.
void HttpServer::set(std::string path, HttpReply reply) {
    std::lock_guard lock(mutex_);
    routes_[std::move(path)] = std::move(reply);
}

std::vector<RequestRecord> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t HttpServer::count(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [&](const RequestRecord& r) { return r.path == path; }));
}

// Waits on the stop pipe instead of sleeping, so that stopping the server cuts the wait short.
// True only when the full time went by.
bool HttpServer::pause(std::chrono::milliseconds d) const {
    pollfd p{stop_pipe_[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

void HttpServer::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        // Checked before accepting, so a connection that arrives during the stop is not taken up.
        if (p[1].revents != 0) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        // Listed before the worker starts, so that the worker finds its descriptor to remove when
        // it ends. Finished threads stay in `workers_` until the destructor joins them.
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::serve(int fd) {
    Connection c{fd, nullptr};
    bool ok = true;
    if (ssl_ctx_ != nullptr) {
        c.ssl = SSL_new(ssl_ctx_);
        SSL_set_fd(c.ssl, fd);
        // After a failed handshake the request part is skipped and nothing is logged, but the
        // cleanup at the end still runs.
        ok = SSL_accept(c.ssl) == 1;
        ERR_clear_error();
    }
    std::string head;
    // Reads until the blank line that ends the head, or until 64 KiB have been collected.
    while (ok && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        char buf[4096];
        long n = c.read(buf, sizeof buf);
        if (n <= 0) {
            ok = false;
            break;
        }
        head.append(buf, static_cast<std::size_t>(n));
    }
    if (ok) {
        RequestRecord req;
        std::string_view rest = head;
        auto line_end = rest.find("\r\n");
        std::string_view line = rest.substr(0, line_end);
        // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at
        // 3 and 6, which gives "/a". Without two spaces, method and target stay empty.
        auto sp1 = line.find(' ');
        auto sp2 = line.rfind(' ');
        if (sp1 != std::string_view::npos && sp2 > sp1) {
            req.method = std::string(line.substr(0, sp1));
            req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        }
        rest.remove_prefix(line_end + 2);
        while (!rest.empty()) {
            auto e = rest.find("\r\n");
            std::string_view h = rest.substr(0, e);
            rest.remove_prefix(e == std::string_view::npos ? rest.size() : e + 2);
            auto colon = h.find(':');
            // Also skips the empty line that ends the head.
            if (colon == std::string_view::npos) continue;
            std::string_view name = trim(h.substr(0, colon));
            std::string value(trim(h.substr(colon + 1)));
            // When a header is repeated, the last value wins.
            if (iequals(name, "host")) req.host = value;
            else if (iequals(name, "user-agent")) req.user_agent = value;
            else if (iequals(name, "authorization")) req.authorization = value;
        }
        req.absolute_form = req.target.starts_with("http://") || req.target.starts_with("https://");
        req.path = req.target;
        if (req.absolute_form) {
            auto slash = req.target.find('/', req.target.find("://") + 3);
            req.path = slash == std::string::npos ? "/" : req.target.substr(slash);
        }
        {
            // Logged before answering, so a client that has its reply will find the request in
            // `requests()`.
            std::lock_guard lock(mutex_);
            log_.push_back(req);
        }
        if (options_.proxy) serve_proxy(c, req, head);
        else serve_origin(c, req);
    }
    if (c.ssl != nullptr) {
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
        ERR_clear_error();
    }
    // Removing and closing happen under one lock. Otherwise the destructor could shut down a
    // number that was already closed and given to another descriptor.
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

void HttpServer::serve_origin(Connection& c, const RequestRecord& req) {
    HttpReply reply;
    {
        // The reply is copied, so the slow sending below runs without the lock.
        std::lock_guard lock(mutex_);
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
            reply.status = 404;
            reply.reason = "Not Found";
        } else {
            reply = it->second;
        }
    }
    // The client gets no byte and the connection stays open until the server stops.
    if (reply.hang) {
        while (pause(std::chrono::milliseconds(1000))) {
        }
        return;
    }
    if (reply.head_delay.count() > 0 && !pause(reply.head_delay)) return;
    const std::uint64_t length = reply.body.size() + reply.filler_bytes;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? std::string("Reply") : reply.reason) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // A declared length changes only this header: with 5 bytes to send and 10 declared, the client
    // gets 5 and then the end of the connection.
    head += "Content-Length: " + std::to_string(reply.declared_length.value_or(length)) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!c.write_all(head)) return;

    std::uint64_t sent = 0;
    const std::string filler(64 * 1024, 'x');
    // Builds up to `max` bytes from offset `from`, body first and then filler, so a huge filler is
    // never held in memory. With 3 body and 5 filler bytes, `piece(2, 4)` gives the last body byte
    // and three 'x'.
    auto piece = [&](std::uint64_t from, std::uint64_t max) -> std::string {
        std::string out;
        while (max > 0 && from < length) {
            if (from < reply.body.size()) {
                auto n = std::min<std::uint64_t>(max, reply.body.size() - from);
                out.append(reply.body, static_cast<std::size_t>(from), static_cast<std::size_t>(n));
                from += n;
                max -= n;
            } else {
                auto n = std::min<std::uint64_t>({max, length - from, filler.size()});
                out.append(filler.data(), static_cast<std::size_t>(n));
                from += n;
                max -= n;
            }
        }
        return out;
    };
    const std::uint64_t step = reply.drip_bytes > 0 ? reply.drip_bytes : filler.size();
    while (sent < length) {
        // The first piece goes out without a wait: 10 bytes at 4 a step are sent as 4, 4 and 2
        // with two pauses.
        if (reply.drip_bytes > 0 && sent > 0 && !pause(reply.drip_interval)) return;
        std::string chunk = piece(sent, step);
        if (!c.write_all(chunk)) return;
        sent += chunk.size();
    }
}

void HttpServer::serve_proxy(Connection& c, const RequestRecord& req, const std::string& head) {
    std::optional<std::uint16_t> port;
    std::string forward;
    if (req.method == "CONNECT") {
        port = loopback_port(req.target);
    } else if (req.target.starts_with("http://")) {
        std::string_view rest = std::string_view(req.target).substr(7);
        port = loopback_port(rest.substr(0, rest.find('/')));
        // Origin-form request line, the client's headers without the proxy's own ones.
        forward = req.method + " " + req.path + " HTTP/1.1\r\n";
        std::string_view hs = head;
        hs.remove_prefix(hs.find("\r\n") + 2);
        // Copies the headers line by line up to the blank line, so that the Connection header
        // added below is the only one.
        while (!hs.empty()) {
            auto e = hs.find("\r\n");
            std::string_view h = hs.substr(0, e);
            hs.remove_prefix(e == std::string_view::npos ? hs.size() : e + 2);
            if (h.empty()) break;
            std::string_view name = trim(h.substr(0, h.find(':')));
            if (iequals(name, "connection") || iequals(name, "proxy-connection") ||
                iequals(name.substr(0, std::min<std::size_t>(name.size(), 6)), "proxy-")) {
                continue;
            }
            forward += std::string(h) + "\r\n";
        }
        forward += "Connection: close\r\n\r\n";
    }
    if (!port) {
        c.write_all("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    int upstream = connect_loopback(*port);
    if (upstream < 0) {
        c.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // The upstream side has no TLS session of its own: in a CONNECT tunnel the client's encrypted
    // bytes pass through unchanged.
    Connection up{upstream, nullptr};
    bool ok = req.method == "CONNECT" ? c.write_all("HTTP/1.1 200 Connection established\r\n\r\n") : up.write_all(forward);
    char buf[16384];
    // Relays both ways until either side ends or fails, or the server stops.
    while (ok) {
        pollfd p[3] = {{c.fd, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) continue;
        if (p[2].revents != 0) break;
        // Any event counts, not just data: after a hang-up the read returns 0 or less, which ends
        // the loop.
        if (p[0].revents != 0) {
            long n = c.read(buf, sizeof buf);
            if (n <= 0 || !up.write_all(std::string_view(buf, static_cast<std::size_t>(n)))) break;
        }
        if (p[1].revents != 0) {
            long n = up.read(buf, sizeof buf);
            if (n <= 0 || !c.write_all(std::string_view(buf, static_cast<std::size_t>(n)))) break;
        }
    }
    ::close(upstream);
}

}  // namespace testsupport
