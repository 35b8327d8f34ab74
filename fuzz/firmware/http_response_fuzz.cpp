// Arbitrary bytes as a firmware server's answer: the HTTP client reads them from a loopback
// socket as the response to its request, and to every redirect it follows (status line,
// interim answers, headers, chunked framing and trailers, then the body). Reading never
// crashes or hangs, gives exactly one of a response and a failure, and never returns more
// body than the limit, nor a body that the status did not ask for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "firmware/http.hpp"

namespace {

// Answers every connection with the current response: reads the request head, writes the
// response, ends its side of the connection and waits for the client to close.
class LoopbackServer {
public:
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        port_ = ntohs(addr.sin_port);
        std::thread([this] { serve(); }).detach();  // lives as long as the process
    }

    int port() const { return port_; }

    void set_response(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        response_.assign(bytes);
    }

private:
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            timeval limit{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                reply = response_;
            }
            for (std::size_t sent = 0; sent < reply.size();) {
                const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string response_;
};

constexpr std::uint64_t kBodyLimit = 64;

bool wants_body(long status) { return status % 2 == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static LoopbackServer server;
    static const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
    server.set_response(std::string_view(reinterpret_cast<const char*>(data), size));

    // Every request goes to the loopback server as the proxy, whatever host a redirect names,
    // so no input reaches another machine or a name lookup.
    fernwick::http::Options options;
    options.env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "http_proxy" || name == "https_proxy" || name == "all_proxy") return proxy;
        return std::nullopt;
    };
    options.connect_timeout = std::chrono::milliseconds(2000);
    options.stall_window = std::chrono::milliseconds(2000);
    options.max_redirects = 3;

    const fernwick::http::WantBody want = wants_body;
    const auto out = fernwick::http::get("http://firmware.invalid/fw/manifest.json", options, kBodyLimit, want);
    if (out.response.has_value() == out.failure.has_value()) std::abort();
    if (out.failure) {
        if (out.failure->text().empty()) std::abort();
        return 0;
    }
    const auto& r = *out.response;
    if (r.body.size() > kBodyLimit) std::abort();
    if (!r.body.empty() && !wants_body(r.status)) std::abort();
    if (r.url.empty()) std::abort();
    return 0;
}
