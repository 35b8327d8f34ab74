#pragma once
// Inside the agent folder only: the WebSocket connection over either stream, as a template that
// ws_plain.cpp and ws_tls.cpp instantiate once each. Only those two files include the WebSocket
// library.
#include "agent/ws_open.hpp"

#include <openssl/ssl.h>

#include <cstdint>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"

namespace ostrel::client::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Runs `op` (a coroutine returning T) on `strand` and waits for its result from the calling
// task. The result travels through a one-shot channel rather than co_spawn's own
// completion: Asio 1.81 forwards an awaiting task's cancellation to the other strand after
// the operation may already have completed and released it. A task aborted while it waits
// here stops at once; the operation itself runs on (shutdown() ends it). Nothing comes
// back when the operation failed with an exception.
// Callers pass only named values and trivially destructible ones: g++ 12: see
// runtime/README.md (B).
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

inline constexpr std::size_t kBufferBytes = 128 * 1024;

inline util::Error failure(const boost::system::error_code& ec) { return util::Error(ec.message()); }

inline boost::system::error_code lost() { return asio::error::operation_aborted; }

// "30 s", "500 ms", "16 MiB": limits as the error texts name them.
inline std::string describe(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}
inline std::string describe_bytes(std::size_t n) {
    if (n % (std::size_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
    return std::to_string(n) + " bytes";
}

// What the connection's socket has been through, as WatchedSocket (below the WebSocket and TLS
// layers) reports it. Used on the connection's strand only.
// - Write progress: a write that stays unfinished (no byte accepted) for the whole limit calls
//   `on_stall`. One timer, re-armed only when it falls due, so a busy connection pays a clock
//   reading per write and nothing more.
// - The failure: the first error that a read or a write of the socket met. Above the socket it
//   can get lost: the WebSocket layer hands an error to the first of its operations that hears
//   of it and tells the others only that they were aborted, and the socket tells a reset to one
//   call only (a read after the write that met it sees a plain end of stream). Kept here, it is
//   known whichever of the two met it and in whatever order their outcomes arrive.
class SocketWatch : public std::enable_shared_from_this<SocketWatch> {
public:
    SocketWatch(asio::any_io_executor strand, std::chrono::steady_clock::duration limit)
        : stall_timer_(strand), settled_(strand), limit_(limit) {}

    asio::any_io_executor executor() { return stall_timer_.get_executor(); }

    void on_stall(std::function<void()> callback) { on_stall_ = std::move(callback); }

    void write_started() {
        ++writes_started_;
        since_ = std::chrono::steady_clock::now();
        if (!armed_) arm(since_ + limit_);
    }
    void write_ended(boost::system::error_code ec) {
        ++writes_ended_;
        met(ec, true);
        settled_.cancel();
    }
    void read_ended(boost::system::error_code ec) { met(ec, false); }

    // Why the socket failed, in words a reader of the log can act on; nothing while no read or
    // write has met an error (the end of the stream and an operation aborted on our side are none).
    std::optional<std::string> failure() const {
        if (!failed_) return std::nullopt;
        const std::string why = failed_->ec.message();
        return failed_->by_write ? "writing to the agent failed: " + why : why;
    }

    // Waits until every write that has started on the socket has ended, so that what they met
    // is known, for at most `limit`: false when one was still unfinished then (stalled).
    asio::awaitable<bool> writes_settled(std::chrono::steady_clock::duration limit) {
        const std::uint64_t started = writes_started_;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (writes_ended_ < started && std::chrono::steady_clock::now() < until) {
            settled_.expires_at(until);
            (void)co_await settled_.async_wait(use_tuple);
        }
        co_return writes_ended_ >= started;
    }

private:
    void met(boost::system::error_code ec, bool by_write) {
        if (!ec || ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            return;
        }
        // A write after a reset that a read met finds the connection shut: the reset is the cause.
        const bool cause_of_kept = failed_ && failed_->ec == asio::error::broken_pipe && ec == asio::error::connection_reset;
        if (failed_ && !cause_of_kept) return;
        failed_ = Failed{ec, by_write};
    }

    void arm(std::chrono::steady_clock::time_point at) {
        armed_ = true;
        stall_timer_.expires_at(at);
        stall_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (auto self = weak.lock()) self->fell_due(ec);
        });
    }

    void fell_due(boost::system::error_code ec) {
        armed_ = false;
        if (ec || writes_ended_ == writes_started_) return;
        if (std::chrono::steady_clock::now() - since_ < limit_) {
            arm(since_ + limit_);  // this write started after the one the timer was set for
            return;
        }
        if (on_stall_) on_stall_();
    }

    struct Failed {
        boost::system::error_code ec;
        bool by_write;
    };

    asio::steady_timer stall_timer_;
    asio::steady_timer settled_;  // cancelled whenever a write ends (writes_settled waits on it)
    std::chrono::steady_clock::duration limit_;
    std::function<void()> on_stall_;
    std::chrono::steady_clock::time_point since_{};
    std::uint64_t writes_started_ = 0;
    std::uint64_t writes_ended_ = 0;
    bool armed_ = false;
    std::optional<Failed> failed_;
};

using Tcp = beast::tcp_stream;

// The TCP stream under the WebSocket (and TLS) layer: every read and write of the socket passes
// through here and is reported to the watch.
class WatchedSocket {
public:
    using executor_type = Tcp::executor_type;
    using next_layer_type = Tcp;
    using lowest_layer_type = Tcp::socket_type;  // what the TLS stream asks for

    explicit WatchedSocket(std::shared_ptr<SocketWatch> watch) : next_(watch->executor()), watch_(std::move(watch)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Tcp& next_layer() noexcept { return next_; }
    const Tcp& next_layer() const noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
    const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                next_.async_read_some(b, Reported<decltype(handler)>{watch_.get(), false, std::move(handler)});
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                watch_->write_started();
                next_.async_write_some(b, Reported<decltype(handler)>{watch_.get(), true, std::move(handler)});
            },
            token, buffers);
    }

    // The handler of one read or write of the socket: reports its end to the watch, then hands
    // it on. It is the handler it wraps in every other respect (executor, allocator,
    // cancellation slot, continuation), so that nothing changes in how and where it runs.
    template <class Handler>
    struct Reported {
        SocketWatch* watch;
        bool by_write;
        Handler handler;

        void operator()(boost::system::error_code ec, std::size_t n) {
            if (by_write) {
                watch->write_ended(ec);
            } else {
                watch->read_ended(ec);
            }
            std::move(handler)(ec, n);
        }

        friend bool asio_handler_is_continuation(Reported* self) {
            using asio::asio_handler_is_continuation;
            return asio_handler_is_continuation(std::addressof(self->handler));
        }
    };

private:
    Tcp next_;
    std::shared_ptr<SocketWatch> watch_;
};

// The WebSocket layer ends a connection through these (found by argument-dependent lookup): the
// closing of the TCP stream underneath.
inline void teardown(beast::role_type role, WatchedSocket& socket, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, socket.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, WatchedSocket& socket, TeardownHandler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
}

// What an operation on the strand hands back (the strand's result type must be
// default-constructible): nothing, or why it failed.
using Failure = std::optional<std::string>;

inline util::Result<void> outcome(std::optional<Failure> got) {
    if (!got) return failure(lost());  // the operation itself failed
    if (*got) return util::Error(std::move(**got));
    return util::ok();
}


struct ReadOutcome {
    Failure failed;
    WsFrame frame;
};

template <class Stream>
class WsImpl final : public WsConnection, public std::enable_shared_from_this<WsImpl<Stream>> {
public:
    WsImpl(asio::strand<asio::any_io_executor> strand, WsOptions options, std::shared_ptr<ssl::context> tls)
        : strand_(strand),
          options_(std::move(options)),
          tls_(std::move(tls)),
          watch_(std::make_shared<SocketWatch>(strand, options_.timing.write_progress)),
          ws_(make_stream(watch_, tls_.get())),
          close_done_(strand),
          agent_close_limit_(strand) {}

    asio::awaitable<util::Result<void>> open(Target target) {
        auto self = this->shared_from_this();
        watch_->on_stall([weak = this->weak_from_this(), limit = options_.timing.write_progress] {
            if (auto s = weak.lock()) s->drop_here("the agent's connection accepted no data for " + describe(limit));
        });
        auto op = [self, target]() -> asio::awaitable<util::Result<void>> { return self->open_here(target); };
        auto got = co_await on_strand<util::Result<void>>(strand_, std::move(op));
        if (!got) co_return util::Error("the connection task failed");
        co_return std::move(*got);
    }

    asio::awaitable<util::Result<WsFrame>> read() override {
        auto self = this->shared_from_this();
        auto op = [self]() -> asio::awaitable<ReadOutcome> { return self->read_here(); };
        auto got = co_await on_strand<ReadOutcome>(strand_, std::move(op));
        if (!got) co_return failure(lost());
        if (got->failed) co_return util::Error(std::move(*got->failed));
        co_return std::move(got->frame);
    }

    // A caller on the connection's strand (the writer) sends in place; any other goes through
    // the strand and back (in_place_or_on_strand).
    asio::awaitable<util::Result<void>> send_text(std::string text) override {
        auto self = this->shared_from_this();
        auto op = [self, text = std::move(text)]() { return self->send_here(text); };
        auto sent = co_await in_place_or_on_strand(std::move(op));
        co_return sent;
    }

    asio::awaitable<util::Result<void>> ping() override {
        auto self = this->shared_from_this();
        auto op = [self]() { return self->ping_here(); };
        auto sent = co_await in_place_or_on_strand(std::move(op));
        co_return sent;
    }

    // Sends the close frame and waits for the agent's answer, at most the close limit (the
    // WebSocket layer's closing-handshake time-out shuts the TCP connection after it).
    asio::awaitable<util::Result<void>> close() override {
        auto self = this->shared_from_this();
        auto op = [self]() { return self->close_here(); };
        auto closed = co_await in_place_or_on_strand(std::move(op));
        co_return closed;
    }

    asio::any_io_executor executor() const override { return strand_; }

    void on_pong(std::function<void()> callback) override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self, callback = std::move(callback)]() mutable { self->on_pong_ = std::move(callback); });
    }

    void shutdown() override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self] { self->close_socket(); });
    }

private:
    // Runs `op` (a coroutine returning Failure) in place when the caller is on the connection's
    // strand, else on the strand. (No local and no co_return inside the branches: g++ 12: see
    // runtime/README.md (C).)
    template <class Op>
    asio::awaitable<util::Result<void>> in_place_or_on_strand(Op op) {
        std::optional<Failure> got;
        if (strand_.running_in_this_thread()) {
            got = co_await op();
        } else {
            got = co_await on_strand<Failure>(strand_, std::move(op));
        }
        co_return outcome(std::move(got));
    }

    // The operations themselves, on the strand. (`text` outlives the send: the caller's
    // operation object holds it.)
    asio::awaitable<Failure> send_here(const std::string& text) {
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
        co_return failure_for(ec);
    }

    asio::awaitable<Failure> ping_here() {
        auto [ec] = co_await ws_.async_ping(websocket::ping_data{}, use_tuple);
        co_return failure_for(ec);
    }

    asio::awaitable<Failure> close_here() {
        close_started_ = true;
        auto [ec] = co_await ws_.async_close(websocket::close_reason{}, use_tuple);
        close_result_ = ec;
        close_done_.cancel();
        co_return failure_for(ec);
    }

    // Why an operation failed (nothing when it did not): the reason the connection was dropped
    // when it was dropped for one, else the error a read or write of the socket met (every
    // operation reports it from then on, rather than the abort or end of stream it sees itself
    // on a connection already dead), else what the WebSocket layer said, in words a reader of
    // the log can act on. On the strand.
    Failure failure_for(boost::system::error_code ec) const {
        if (!ec) return std::nullopt;
        if (dropped_) return *dropped_;
        if (auto met = watch_->failure()) return met;
        if (ec == beast::error::timeout) {
            return "the closing handshake with the agent did not finish within " + describe(options_.timing.close) +
                   "; the connection was dropped";
        }
        return ec.message();
    }

    void close_socket() {
        boost::system::error_code ignored;
        auto& lowest = beast::get_lowest_layer(ws_);
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.close();
    }

    // A control frame that a read met, on the strand.
    void on_control(websocket::frame_type kind) {
        if (kind == websocket::frame_type::pong && on_pong_) on_pong_();
        if (kind == websocket::frame_type::close && !close_started_) limit_agent_close();
    }

    // The agent has started the closing handshake. The WebSocket layer answers its close frame
    // and then waits for the agent to end the connection, with no limit of its own: an agent
    // that never does (nor sends its TLS close_notify) would hold the read for good. After the
    // close limit the connection is ended here; the read still ends as Closed.
    void limit_agent_close() {
        agent_closed_ = true;
        agent_close_limit_.expires_after(options_.timing.close);
        agent_close_limit_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
            if (auto self = weak.lock(); self && !ec) self->close_socket();
        });
    }

    // Drops the transport for `reason`, which every failing operation reports from then on.
    void drop_here(std::string reason) {
        if (!dropped_) dropped_ = std::move(reason);
        close_socket();
    }

    asio::awaitable<util::Result<void>> open_here(Target target) {
        // One limit for the whole road: the name resolution is waited for until the deadline
        // (resolve()), and a timer closes the socket under whichever later step is running when
        // it falls due.
        const runtime::Deadline deadline = runtime::Clock::now() + options_.timing.connect;
        auto resolver = std::make_shared<tcp::resolver>(strand_);
        auto expired = std::make_shared<bool>(false);
        asio::steady_timer limit(strand_, deadline);
        limit.async_wait([weak = this->weak_from_this(), resolver, expired](boost::system::error_code ec) {
            if (ec) return;
            *expired = true;
            resolver->cancel();
            if (auto self = weak.lock()) self->close_socket();
        });
        auto result = co_await open_steps(target, resolver, deadline);
        limit.cancel();
        if (*expired) co_return no_connection();  // also when the last step finished just as the limit closed the socket
        co_return result;
    }

    util::Error no_connection() const {
        return util::Error("no connection within " + describe(options_.timing.connect) +
                           " (name resolution, connect, TLS and upgrade together)");
    }

    struct Resolved {
        boost::system::error_code ec;
        tcp::resolver::results_type endpoints;
    };

    // The name resolution, waited for until `deadline`; nothing when the deadline passed first.
    // The lookup runs on the resolver's own thread, where nothing interrupts it: with a name
    // server that never answers it takes as long as the system's resolver time-outs, which may
    // be minutes. So the wait ends at the deadline whatever the lookup does, and a late lookup
    // finishes in the background: its handler owns the resolver and the sending end of the
    // answer, which it drops when nobody waits for it any more. The cancel makes a lookup that
    // has not started yet (queued behind a stuck one) end without asking the name server.
    static asio::awaitable<std::optional<Resolved>> resolve(std::shared_ptr<tcp::resolver> resolver,
                                                            const Target& target, runtime::Deadline deadline) {
        auto [tx, rx] = runtime::Oneshot<Resolved>::create();
        resolver->async_resolve(target.host, target.port,
                                [resolver, tx = std::move(tx)](boost::system::error_code ec,
                                                               tcp::resolver::results_type endpoints) mutable {
                                    tx.send(Resolved{ec, std::move(endpoints)});
                                });
        auto got = co_await rx.recv_until(deadline);
        if (got.status() == runtime::RecvStatus::TimedOut) resolver->cancel();
        if (got.status() == runtime::RecvStatus::Closed) got = Resolved{lost(), {}};
        co_return std::move(got).take();
    }

    asio::awaitable<util::Result<void>> open_steps(const Target& target, std::shared_ptr<tcp::resolver> resolver,
                                                   runtime::Deadline deadline) {
        auto& lowest = beast::get_lowest_layer(ws_);
        auto resolved = co_await resolve(std::move(resolver), target, deadline);
        if (!resolved) co_return no_connection();
        if (resolved->ec) co_return failure(resolved->ec);
        auto [cec, endpoint] = co_await lowest.async_connect(resolved->endpoints, use_tuple);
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
            auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
            if (hec) co_return failure(hec);
        }

        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = websocket::stream_base::none();  // the connect limit covers it
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;  // the writer pings on its own schedule
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.erase(beast::http::field::user_agent);  // standard upgrade headers only
        }));
        ws_.read_message_max(0);  // no limit of the layer's own: read_message() keeps it
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { on_control(kind); });
        ws_.write_buffer_bytes(kBufferBytes);
        ws_.auto_fragment(false);
        auto [wec] = co_await ws_.async_handshake(target.authority, target.path, use_tuple);
        if (wec) co_return failure(wec);

        // From now on the layer's handshake limit bounds every closing handshake, whoever
        // starts it: after it the TCP connection is shut.
        timeouts.handshake_timeout = options_.timing.close;
        ws_.set_option(timeouts);
        co_return util::ok();
    }

    // Reads one whole message into `buffer`. A message over the limit ends the read with
    // message_too_big, the rest of it unread: at the header of a frame that declares more than
    // the limit leaves (only the frame's first bytes are read with it), else, for a message
    // split in frames, as soon as one byte past the limit has come.
    asio::awaitable<boost::system::error_code> read_message(beast::flat_buffer& buffer) {
        const std::size_t limit = options_.max_message_bytes;
        boost::system::error_code ec;
        bool whole = false;
        while (!ec && !whole) {
            std::tie(ec, std::ignore) = co_await ws_.async_read_some(buffer, limit + 1 - buffer.size(), use_tuple);
            whole = ws_.is_message_done();
            if (!ec && (buffer.size() > limit || (!whole && buffer.size() + declared_rest() > limit))) {
                ec = websocket::error::message_too_big;
            }
        }
        co_return ec;
    }

    // What the header of the frame being read declared and has not come yet. The layer gives it
    // exactly in the last frame of a message; in an earlier one it gives 1 for 1 byte as for
    // none, and 0 is taken then (the count of bytes catches that one byte).
    std::size_t declared_rest() const {
        const std::size_t rest = ws_.read_size_hint(1);
        return rest > 1 ? rest : 0;
    }

    // After a message over the limit: the close frame with the status 1009 (message too big),
    // then whatever the agent still sends is read and dropped until its own close frame has
    // come, at most the close limit (the layer's closing-handshake time-out). Shutting the
    // socket with the agent's data still unread would reset the connection, and the agent
    // would see the reset instead of the status. The message is the reason every operation
    // reports from here on, a write that the close cuts short included.
    asio::awaitable<void> close_too_big() {
        if (!dropped_) {
            dropped_ = "the agent sent a message larger than " + describe_bytes(options_.max_message_bytes) +
                       "; the connection was closed with status 1009 (message too big)";
        }
        (void)co_await ws_.async_close(websocket::close_code::too_big, use_tuple);
    }

    asio::awaitable<ReadOutcome> read_here() {
        beast::flat_buffer buffer;
        auto ec = co_await read_message(buffer);
        if (ec == websocket::error::message_too_big) co_await close_too_big();
        ReadOutcome got;
        if (!ec) {
            got.frame.kind = ws_.got_text() ? WsFrameKind::Text : WsFrameKind::Binary;
            got.frame.text = beast::buffers_to_string(buffer.data());
            co_return got;
        }
        agent_close_limit_.cancel();
        // The agent's close frame came: a closed connection, however the connection then ended
        // (by the agent, or here at the close limit).
        if (agent_closed_ && !dropped_) co_return got;
        if (ec == asio::error::operation_aborted && close_started_) {
            // A read that is pending while our own close completes is aborted, whatever the
            // agent answered: the close's outcome tells.
            while (!close_result_) {
                close_done_.expires_at(std::chrono::steady_clock::time_point::max());
                (void)co_await close_done_.async_wait(use_tuple);
            }
            ec = *close_result_;
        }
        // Short of a close frame, how the connection ended may be known only to a write still
        // under way: the socket tells a reset to the first call that meets it, and a read after
        // a write that met it sees a plain end of stream. That write's outcome is waited for at
        // most the close limit: a write that stays unfinished is stalled (the agent stopped
        // reading before it ended the stream), and the end of the stream is what happened. The
        // transport goes with it, which ends that write.
        bool settled = true;
        if (ec && ec != websocket::error::closed && !dropped_) {
            settled = co_await watch_->writes_settled(options_.timing.close);
        }
        if (!settled) close_socket();
        // Closed by the agent (or our close answered), or the stream ended: Closed, unless we
        // had already dropped the transport ourselves or the socket failed.
        const bool ended = !ec || ec == websocket::error::closed || (ec == asio::error::eof && !watch_->failure());
        if (ended && !dropped_) co_return got;
        got.failed = failure_for(ec);
        co_return got;
    }

    static constexpr bool kPlain = std::is_same_v<typename Stream::next_layer_type, WatchedSocket>;

    static Stream make_stream(std::shared_ptr<SocketWatch> watch, ssl::context* tls) {
        if constexpr (kPlain) {
            return Stream(std::move(watch));
        } else {
            return Stream(std::move(watch), *tls);
        }
    }

    asio::strand<asio::any_io_executor> strand_;
    WsOptions options_;
    std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
    std::shared_ptr<SocketWatch> watch_;  // before ws_, whose socket reports to it
    Stream ws_;
    // Our own close: started, and its outcome once it is over (read_here waits for it).
    bool close_started_ = false;
    std::optional<boost::system::error_code> close_result_;
    asio::steady_timer close_done_;
    // The agent's close: its close frame came, and the limit on the rest of its handshake.
    bool agent_closed_ = false;
    asio::steady_timer agent_close_limit_;
    std::function<void()> on_pong_;  // see WsConnection::on_pong
    std::optional<std::string> dropped_;
};

using PlainWs = websocket::stream<WatchedSocket>;
using TlsWs = websocket::stream<beast::ssl_stream<WatchedSocket>>;

template <class Impl>
asio::awaitable<util::Result<std::shared_ptr<WsConnection>>> finish_open(std::shared_ptr<Impl> impl, Target target) {
    auto opened = co_await impl->open(std::move(target));
    if (!opened.ok()) co_return std::move(opened).error();
    co_return std::shared_ptr<WsConnection>(std::move(impl));
}

}  // namespace ostrel::client::ws

// A reported socket operation's handler has the associations of the handler it wraps.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, ostrel::client::ws::WatchedSocket::Reported<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const ostrel::client::ws::WatchedSocket::Reported<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }
    static auto get(const ostrel::client::ws::WatchedSocket::Reported<Handler>& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};
