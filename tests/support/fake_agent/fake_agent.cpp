#include "support/fake_agent/fake_agent.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A CA and a server certificate for `host` and 127.0.0.1, made with the openssl tool.
void make_certificates(const std::filesystem::path& dir, const std::string& host) {
    const std::string d = dir.string();
    run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=ostrel-test-ca"
                 " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                 " -keyout " + d + "/ca.key -out " + d + "/ca.pem");
    run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + host + " -keyout " +
                 d + "/server.key -out " + d + "/server.csr");
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:" << host << ",IP:127.0.0.1\n";
    run_or_throw("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
}

}  // namespace

struct FakeAgent::Impl {
    struct Connection {
        virtual ~Connection() = default;
        virtual asio::awaitable<void> write(std::string data, bool text) = 0;
        virtual asio::awaitable<void> ping() = 0;
        virtual asio::awaitable<void> close() = 0;
    };

    template <class Stream>
    struct Conn final : Connection, std::enable_shared_from_this<Conn<Stream>> {
        template <class... A>
        explicit Conn(Impl& owner, A&&... args) : impl(owner), ws(std::forward<A>(args)...) {}

        asio::awaitable<void> run() {
            auto self = this->shared_from_this();
            if constexpr (!std::is_same_v<typename Stream::next_layer_type, beast::tcp_stream>) {
                auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
                if (ec) {
                    impl.ended();
                    co_return;
                }
            }
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            auto [rec, rn] = co_await http::async_read(ws.next_layer(), buffer, request, use_tuple);
            if (rec) {
                impl.ended();
                co_return;
            }
            std::map<std::string, std::string> headers;
            for (const auto& field : request) {
                std::string name(field.name_string());
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                headers[name] = std::string(field.value());
            }
            headers[":target"] = std::string(request.target());
            ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
                if (kind == websocket::frame_type::ping) impl.record(AgentFrame::Kind::Ping, std::string(payload));
                if (kind == websocket::frame_type::close) impl.record(AgentFrame::Kind::Close, std::string(payload));
            });
            auto [aec] = co_await ws.async_accept(request, use_tuple);
            if (aec) {
                impl.ended();
                co_return;
            }
            impl.connected(std::move(headers));
            quick_ack();
            asio::steady_timer pause(ws.get_executor());
            for (;;) {
                while (!impl.reading.load()) {
                    pause.expires_after(std::chrono::milliseconds(2));
                    co_await pause.async_wait(use_tuple);
                }
                beast::flat_buffer message;
                auto [ec, n] = co_await ws.async_read(message, use_tuple);
                if (ec) break;
                quick_ack();
                if (ws.got_text()) impl.record(AgentFrame::Kind::Text, beast::buffers_to_string(message.data()));
            }
            impl.ended();
        }

        // Quick-ack mode does not last: the kernel may go back to delayed acknowledgements, so
        // it is set again after every read.
        void quick_ack() {
            if (!impl.options.quick_ack) return;
            int on = 1;
            (void)::setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on,
                               sizeof on);
        }

        asio::awaitable<void> write(std::string data, bool text) override {
            auto self = this->shared_from_this();
            ws.text(text);
            (void)co_await ws.async_write(asio::buffer(data), use_tuple);
        }
        asio::awaitable<void> ping() override {
            auto self = this->shared_from_this();
            (void)co_await ws.async_ping({}, use_tuple);
        }
        asio::awaitable<void> close() override {
            auto self = this->shared_from_this();
            (void)co_await ws.async_close(websocket::close_code::normal, use_tuple);
        }

        Impl& impl;
        Stream ws;
    };

    explicit Impl(Options o) : options(std::move(o)), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        if (options.tls) {
            std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-agent-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
            cert_dir = pattern;
            make_certificates(cert_dir, options.cert_host);
            tls.use_certificate_chain_file((cert_dir / "server.pem").string());
            tls.use_private_key_file((cert_dir / "server.key").string(), ssl::context::pem);
        }
        asio::co_spawn(io, accept_loop(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        io.stop();
        thread.join();
        if (!cert_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(cert_dir, ignored);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            {
                std::lock_guard lock(mutex);
                frames.clear();
                is_connected = false;
                is_disconnected = false;
            }
            if (options.tls) {
                auto c = std::make_shared<Conn<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(
                    *this, beast::tcp_stream(std::move(socket)), tls);
                current = c;
                asio::co_spawn(io, c->run(), asio::detached);
            } else {
                auto c = std::make_shared<Conn<websocket::stream<beast::tcp_stream>>>(*this, beast::tcp_stream(std::move(socket)));
                current = c;
                asio::co_spawn(io, c->run(), asio::detached);
            }
        }
    }

    void record(AgentFrame::Kind kind, std::string text) {
        std::lock_guard lock(mutex);
        frames.push_back(AgentFrame{kind, std::move(text), std::chrono::steady_clock::now()});
        cv.notify_all();
    }
    void connected(std::map<std::string, std::string> headers) {
        std::lock_guard lock(mutex);
        upgrades.push_back(std::move(headers));
        is_connected = true;
        cv.notify_all();
    }
    void ended() {
        std::lock_guard lock(mutex);
        is_disconnected = true;
        cv.notify_all();
    }

    // Runs op(connection) on the server's thread and waits for it.
    template <class Op>
    void on_connection(Op op) {
        std::promise<void> done;
        auto future = done.get_future();
        asio::post(io, [this, op, &done] {
            auto c = current;
            if (!c) {
                done.set_value();
                return;
            }
            asio::co_spawn(io, op(c), [c, &done](std::exception_ptr) { done.set_value(); });
        });
        future.wait();
    }

    Options options;
    asio::io_context io;
    tcp::acceptor acceptor;
    ssl::context tls{ssl::context::tls_server};
    std::filesystem::path cert_dir;
    std::thread thread;
    std::shared_ptr<Connection> current;  // server thread only

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<AgentFrame> frames;
    std::deque<std::map<std::string, std::string>> upgrades;
    bool is_connected = false;
    bool is_disconnected = false;
    std::atomic<bool> reading{true};
};

FakeAgent::FakeAgent() : FakeAgent(Options{}) {}
FakeAgent::FakeAgent(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeAgent::~FakeAgent() = default;

std::string FakeAgent::url(const std::string& host) const {
    return std::string(impl_->options.tls ? "wss://" : "ws://") + host + ":" +
           std::to_string(impl_->acceptor.local_endpoint().port()) + "/ws/pool";
}

std::filesystem::path FakeAgent::ca_file() const { return impl_->cert_dir / "ca.pem"; }

std::optional<std::map<std::string, std::string>> FakeAgent::wait_connected(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->upgrades.empty(); })) return std::nullopt;
    auto headers = std::move(impl_->upgrades.front());
    impl_->upgrades.pop_front();
    return headers;
}

std::optional<AgentFrame> FakeAgent::next_frame(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->frames.empty(); })) return std::nullopt;
    auto frame = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    return frame;
}

std::optional<std::string> FakeAgent::next_text(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto frame = next_frame(left);
        if (!frame) return std::nullopt;
        if (frame->kind == AgentFrame::Kind::Text) return frame->text;
    }
}

void FakeAgent::send_text(const std::string& text) {
    impl_->on_connection([text](std::shared_ptr<Impl::Connection> c) { return c->write(text, true); });
}
void FakeAgent::send_binary(const std::string& bytes) {
    impl_->on_connection([bytes](std::shared_ptr<Impl::Connection> c) { return c->write(bytes, false); });
}
void FakeAgent::send_ping() {
    impl_->on_connection([](std::shared_ptr<Impl::Connection> c) { return c->ping(); });
}
void FakeAgent::close() {
    impl_->on_connection([](std::shared_ptr<Impl::Connection> c) { return c->close(); });
}
void FakeAgent::set_reading(bool on) { impl_->reading.store(on); }

bool FakeAgent::wait_disconnected(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->is_disconnected; });
}

}  // namespace testsupport
