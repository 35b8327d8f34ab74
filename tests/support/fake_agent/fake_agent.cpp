/*
 * Runs a small WebSocket server on a loopback port, on a thread of its own, so that a test can
 * script the server side of a connection, including its misbehaviour. accept_loop makes one Link
 * per TCP connection; the Link does the optional TLS handshake, answers the upgrade and then turns
 * incoming bytes into recorded frames. The test's calls either wait on the condition variable for
 * something recorded under the mutex, or post an operation to the server thread and wait for it to
 * run. Link state belongs to the server thread alone, while records, upgrades and `current` are
 * guarded by the mutex. wait_connected must succeed first, because it chooses the connection that
 * the other calls act on.
 */
#include "support/fake_agent/fake_agent.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string_view>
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
#include <boost/asio/write.hpp>

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes awaited operations return their error code as a tuple member instead of throwing, so an
// ordinary disconnect is handled as a plain branch.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

// The tool's output is discarded, so the exception's text, which holds the command, is what
// remains to diagnose a failure.
void run_or_throw(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A CA and a server certificate for `host` and 127.0.0.1, made with the openssl tool.
void make_certificates(const std::filesystem::path& dir, const std::string& host) {
    // The steps depend on each other: the CA key signs the server's request, and the names come
    // from the extension file, which must exist by then.
    const std::string d = dir.string();
    run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=ostrel-test-ca"
                 " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                 " -keyout " + d + "/ca.key -out " + d + "/ca.pem");
    run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + host + " -keyout " +
                 d + "/server.key -out " + d + "/server.csr");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the next command reads it.
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:" << host << ",IP:127.0.0.1\n";
    run_or_throw("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, hence the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Sec-WebSocket-Accept: Base64 of the SHA-1 of the key and the protocol's fixed GUID.
std::string accept_key(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // 20 digest bytes encode to 4 * 7 = 28 characters; the extra byte is for the terminating zero
    // that EVP_EncodeBlock writes and the return below relies on.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return reinterpret_cast<const char*>(encoded);
}

// The header of a frame as a server writes it (unmasked), declaring `length` payload bytes.
std::string frame_head(bool fin, std::uint8_t opcode, std::uint64_t length) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
    // The length takes the shortest form that holds it, in network byte order: 125 is the single
    // byte 7D, 126 becomes 7E 00 7E, and 65536 is 7F followed by eight bytes.
    if (length < 126) {
        out.push_back(static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    }
    return out;
}

// One whole frame as a server writes it: final, unmasked.
std::string server_frame(std::uint8_t opcode, std::string_view payload) {
    return frame_head(true, opcode, payload.size()).append(payload);
}

std::string close_payload(std::optional<std::uint16_t> code) {
    // Without a code the payload is empty, which is how a close frame without a status looks. Code
    // 1000 (0x03E8) gives 03 E8.
    if (!code) return {};
    return {static_cast<char>(*code >> 8), static_cast<char>(*code & 0xFF)};
}

struct Frame {
    bool fin = true;
    std::uint8_t opcode = 0;
    std::string payload;
};

// Takes one whole frame off the front of `buf`, unmasking it; nothing while it is incomplete.
std::optional<Frame> take_frame(std::string& buf) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buf[i]); };
    // Nothing is removed from `buf` until the whole frame is there, so the caller can append more
    // bytes and simply try again.
    if (buf.size() < 2) return std::nullopt;
    Frame f;
    f.fin = (byte(0) & 0x80) != 0;
    f.opcode = byte(0) & 0x0F;
    const bool masked = (byte(1) & 0x80) != 0;
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t at = 2;
    // The values 126 and 127 are not lengths but announce a 2-byte or 8-byte length that follows.
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (buf.size() < at + extra) return std::nullopt;
    if (extra) {
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(at + i);
        at += extra;
    }
    if (buf.size() < at + (masked ? 4 : 0) + length) return std::nullopt;
    std::uint8_t mask[4] = {0, 0, 0, 0};
    if (masked) {
        for (int i = 0; i < 4; ++i) mask[i] = byte(at + static_cast<std::size_t>(i));
        at += 4;
    }
    f.payload = buf.substr(at, length);
    // The mask stays zero for an unmasked frame, and the XOR then changes nothing.
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
    // Bytes after this frame stay at the front of the buffer for the next call.
    buf.erase(0, at + length);
    return f;
}

}  // namespace

struct FakeAgent::Impl {
    // What the test sees of one connection (guarded by `mutex`).
    struct Record {
        // Filled by the server thread and emptied by next_frame; wait_connected clears it when the
        // test moves on to a newer connection.
        std::deque<AgentFrame> frames;
        bool ended = false;
    };

    // One connection, on the server's thread.
    struct Connection {
        virtual ~Connection() = default;
        // Queues `bytes`; `written` (if any) is fulfilled once they are written (true) or lost
        // (false).
        virtual void send(std::string bytes, std::shared_ptr<std::promise<bool>> written) = 0;
        // Starts the closing handshake from this side. If a close was already sent, nothing more
        // is written and `written` gets true.
        virtual void close_with(std::uint16_t code, std::shared_ptr<std::promise<bool>> written) = 0;
        virtual void set_reading(bool on) = 0;
        virtual void end_stream() = 0;
        virtual void drop() = 0;
        // These switches are changed through on_current, hence on the server thread, which also
        // reads them; they need no lock.
        bool auto_pong = true;
        bool answer_close = true;
        bool hang_up_after_close = true;
    };

    // A connection over either a plain socket or a TLS stream. Its coroutines hold a shared_ptr to
    // it while they run, and Impl::links keeps only a weak_ptr, so a Link goes away by itself once
    // reading, writing and shutdown are done.
    template <class Stream>
    struct Link final : Connection, std::enable_shared_from_this<Link<Stream>> {
        static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

        template <class... A>
        Link(Impl& owner, int id, A&&... args)
            : owner(owner), id(id), stream(std::forward<A>(args)...), resume(owner.io) {}

        // The TCP socket under the stream, for options, half-closing and closing that bypass TLS.
        tcp::socket& socket() {
            if constexpr (kTls) {
                return stream.next_layer();
            } else {
                return stream;
            }
        }

        asio::awaitable<void> run() {
            // Keeps the Link alive across every suspension below; nothing else is bound to own it.
            auto self = this->shared_from_this();
            if constexpr (kTls) {
                // The TCP connection is already accepted at this point, so the client sees a
                // connected peer that is slow to start TLS.
                if (owner.options.tls_delay.count() > 0) {
                    asio::steady_timer delay(owner.io, owner.options.tls_delay);
                    (void)co_await delay.async_wait(use_tuple);
                }
                auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
                if (ec) co_return finish();
            }
            auto headers = co_await read_upgrade();
            // Each way out of run() goes through finish(), so that wait_disconnected learns about
            // connections that never completed the upgrade too.
            if (!headers) co_return finish();
            if (!owner.options.answer_upgrade) {
                // Keep the connection open, answer nothing, until the pool gives up.
                for (std::array<char, 4096> chunk;;) {
                    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
                    if (ec) co_return finish();
                }
            }
            const auto key = headers->find("sec-websocket-key");
            if (key == headers->end()) co_return finish();
            // The reply is queued before upgraded() wakes the test, so a frame the test sends at
            // once lands behind it in the queue.
            send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + accept_key(key->second) + "\r\n\r\n",
                 nullptr);
            owner.upgraded(id, std::move(*headers));
            co_await read_frames();
            // Told not to hang up after the closing handshake, a plain connection has been read
            // until the pool ended it; over TLS the read ends at the pool's close_notify, and
            // the TCP connection stays open, without a close_notify of ours, until the pool
            // ends it.
            if constexpr (kTls) {
                // read_error is eof only if the read itself ended the loop. When handle() ended
                // it, the error is still unset and the connection is finished directly.
                if (close_sent && !hang_up_after_close && read_error == asio::error::eof) co_await hold_open();
            }
            finish();
        }

        asio::awaitable<void> hold_open() {
            // Reads below the TLS layer and throws the bytes away. The loop ends when a read
            // fails, and the peer's end of stream counts as such.
            for (std::array<char, 4096> chunk;;) {
                auto [ec, n] = co_await socket().async_read_some(asio::buffer(chunk), use_tuple);
                if (ec) co_return;
            }
        }

        // The request head, its fields by lower-case name and ":target"; what follows it stays in `in`.
        asio::awaitable<std::optional<std::map<std::string, std::string>>> read_upgrade() {
            std::size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                // Gives up on a head that has passed 64 KiB without its blank line. The check
                // comes before each further read, so the buffer can exceed the limit by one chunk.
                if (in.size() > 65536) co_return std::nullopt;
                if (!co_await read_more()) co_return std::nullopt;
            }
            const std::string head = in.substr(0, end);
            // The 4 bytes are the blank line's separator. Frames the client sent right behind its
            // request stay in `in` and are handled before the next read.
            in.erase(0, end + 4);
            std::map<std::string, std::string> fields;
            std::size_t line_end = head.find("\r\n");
            const std::string request_line = head.substr(0, line_end);
            // The target lies between the first and the last space: "GET /ws/pool HTTP/1.1" gives
            // "/ws/pool". A request line with fewer than two spaces is refused.
            const auto first = request_line.find(' ');
            const auto last = request_line.rfind(' ');
            if (first == std::string::npos || last <= first) co_return std::nullopt;
            fields[":target"] = request_line.substr(first + 1, last - first - 1);
            // line_end is the break before the line to parse; when no further break is found, the
            // last line runs to the end of the head and the loop stops after it.
            while (line_end != std::string::npos) {
                const std::size_t start = line_end + 2;
                line_end = head.find("\r\n", start);
                const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                // Splitting at the first colon keeps values such as "localhost:80" whole. A
                // repeated field keeps its last value. A field name cannot contain a colon, so no
                // header can replace ":target".
                fields[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
            }
            co_return fields;
        }

        asio::awaitable<bool> read_more() {
            std::array<char, 65536> chunk;
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
            if (ec) {
                // Kept for run(), which must tell the peer's orderly end of stream from other
                // failures.
                read_error = ec;
                co_return false;
            }
            quick_ack();
            in.append(chunk.data(), n);
            co_return true;
        }

        // Quick-ack mode does not last (the kernel may go back to delayed acknowledgements), so
        // it is set again after every read.
        void quick_ack() {
            if (!owner.options.quick_ack) return;
            int on = 1;
            (void)::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        }

        asio::awaitable<void> read_frames() {
            for (;;) {
                // Frames already buffered are used up before more is read. `reading` is tested
                // again for each one, so a pause takes effect between two frames.
                while (reading) {
                    auto frame = take_frame(in);
                    if (!frame) break;
                    if (!handle(std::move(*frame))) co_return;
                }
                // While paused, the loop sleeps on a timer that is not meant to expire and that
                // set_reading(true) cancels. No read is started meanwhile, so incoming data piles
                // up in the kernel and the sender eventually stalls. A read already under way when
                // the pause arrives still completes, and its bytes wait in `in`.
                if (!reading) {
                    resume.expires_at(Clock::time_point::max());
                    (void)co_await resume.async_wait(use_tuple);
                    continue;
                }
                if (!co_await read_more()) co_return;
            }
        }

        // False once the connection is over.
        bool handle(Frame frame) {
            switch (frame.opcode) {
                case kContinuation:
                case kText:
                case kBinary:
                    // A continuation frame keeps the kind of the frame that began the message, so
                    // a fragmented text is recorded once, as Text, when its final fragment
                    // arrives.
                    if (frame.opcode != kContinuation) message_kind = frame.opcode;
                    message += frame.payload;
                    if (frame.fin) {
                        owner.record(id, message_kind == kText ? AgentFrame::Kind::Text : AgentFrame::Kind::Binary,
                                     std::move(message));
                        // The string was moved from, which leaves its contents unspecified; the
                        // next message must start empty.
                        message.clear();
                    }
                    return true;
                case kPing:
                    owner.record(id, AgentFrame::Kind::Ping, frame.payload);
                    // The ping is recorded even when no pong is sent. After our close frame
                    // nothing more may be sent, so the pong is held back then.
                    if (auto_pong && !close_sent) send(server_frame(kPong, frame.payload), nullptr);
                    return true;
                case kPong:
                    owner.record(id, AgentFrame::Kind::Pong, std::move(frame.payload));
                    return true;
                case kClose: {
                    std::optional<std::uint16_t> code;
                    std::string reason;
                    // A payload shorter than two bytes carries no code; the record then has none
                    // and the reply is an empty close frame.
                    if (frame.payload.size() >= 2) {
                        // The casts prevent sign extension: 03 E8 must become 1000, but E8 as a
                        // signed char would set all the higher bits.
                        code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame.payload[0]) << 8) |
                                                          static_cast<std::uint8_t>(frame.payload[1]));
                        reason = frame.payload.substr(2);
                    }
                    owner.record(id, AgentFrame::Kind::Close, std::move(reason), code);
                    if (close_sent) {
                        // The pool answered our close: the server ends the TCP connection,
                        // unless told to keep it open (and to read on until the pool ends it).
                        if (!hang_up_after_close) return true;
                        hang_up();
                        return false;
                    }
                    if (!answer_close) return true;  // the pool will have to give up on us
                    // The peer closed first. Its code is echoed, and the connection is ended once
                    // the queue has been written; hang_up_after_close has no say in this case.
                    close_sent = true;
                    send(server_frame(kClose, close_payload(code)), nullptr);
                    // If the writer is still busy, kick_writer returns at once and write_queue
                    // hangs up when it has emptied the queue; if the queue is already empty,
                    // kick_writer hangs up itself.
                    hang_up_after_writes = true;
                    kick_writer();
                    return false;
                }
                // Frames with other opcodes are skipped without being recorded.
                default:
                    return true;
            }
        }

        void send(std::string bytes, std::shared_ptr<std::promise<bool>> written) override {
            // Has to run on the server thread, as the queue has no lock. A null `written` means
            // that nobody waits for the result.
            queue.push_back(Pending{std::move(bytes), std::move(written)});
            kick_writer();
        }

        void close_with(std::uint16_t code, std::shared_ptr<std::promise<bool>> written) override {
            if (close_sent) {
                // The promise is fulfilled even though nothing is written, since the caller may be
                // blocked on it.
                if (written) written->set_value(true);
                return;
            }
            // Set before the frame is queued, so that a close frame from the peer is from now on
            // taken as the answer to ours.
            close_sent = true;
            send(server_frame(kClose, close_payload(code)), std::move(written));
        }

        void set_reading(bool on) override {
            // The loop looks at the flag again when the timer wakes it, so the flag changes first.
            reading = on;
            if (on) resume.cancel();
        }

        void end_stream() override {
            // Ends the sending direction of the TCP socket and goes on reading. Over TLS this
            // happens without a close_notify.
            boost::system::error_code ignored;
            socket().shutdown(tcp::socket::shutdown_send, ignored);
        }

        void drop() override {
            boost::system::error_code ignored;
            // With a linger time of zero, close discards unsent data and resets the connection
            // instead of ending it in order.
            socket().set_option(asio::socket_base::linger(true, 0), ignored);
            socket().close(ignored);
            resume.cancel();
        }

        void kick_writer() {
            // At most one write_queue runs at a time, because writes to one stream must not
            // overlap. A running one picks up whatever was queued meanwhile.
            if (writing) return;
            if (queue.empty()) {
                if (hang_up_after_writes) hang_up();
                return;
            }
            writing = true;
            asio::co_spawn(owner.io, write_queue(), asio::detached);
        }

        asio::awaitable<void> write_queue() {
            auto self = this->shared_from_this();
            while (!queue.empty()) {
                // The reference stays valid while the write is suspended: send() may append to the
                // deque, and push_back does not move existing elements.
                auto& next = queue.front();
                auto [ec, n] = co_await asio::async_write(stream, asio::buffer(next.bytes), use_tuple);
                if (next.written) next.written->set_value(!ec);
                queue.pop_front();
                if (ec) {
                    // After a failed write the rest can no longer go out. Each waiting caller is
                    // told false, or it would block forever on its future.
                    for (auto& p : queue)
                        if (p.written) p.written->set_value(false);
                    queue.clear();
                }
            }
            // There is no suspension between finding the queue empty and clearing the flag, so a
            // send() cannot slip in between and be left without a writer.
            writing = false;
            if (hang_up_after_writes) hang_up();
        }

        // Ends the connection from this side after the closing handshake.
        void hang_up() {
            // More than one path can lead here, and the shutdown must be started just once.
            if (hung_up) return;
            hung_up = true;
            if constexpr (kTls) {
                auto self = this->shared_from_this();
                // The socket is closed whatever the outcome of the TLS shutdown. The captured
                // `self` keeps the stream alive until the handler has run.
                stream.async_shutdown([self](boost::system::error_code) {
                    boost::system::error_code ignored;
                    self->socket().close(ignored);
                });
            } else {
                boost::system::error_code ignored;
                socket().shutdown(tcp::socket::shutdown_both, ignored);
                socket().close(ignored);
            }
        }

        // Marks the record as ended and wakes the waiting test; it does not close the socket. That
        // happens in hang_up or drop, or when the Link is destroyed.
        void finish() { owner.ended(id); }

        struct Pending {
            std::string bytes;
            std::shared_ptr<std::promise<bool>> written;
        };

        Impl& owner;
        int id;
        Stream stream;
        asio::steady_timer resume;  // wakes a reader that was told to stop
        std::string in;             // bytes read and not yet taken as frames
        std::string message;        // a fragmented message being put together
        std::uint8_t message_kind = kText;
        boost::system::error_code read_error;  // what ended the reading of frames
        std::deque<Pending> queue;
        bool reading = true;
        bool writing = false;
        // Set by either side's closing handshake: it stops automatic pongs, prevents a second
        // close frame and decides how an incoming close is understood.
        bool close_sent = false;
        bool hang_up_after_writes = false;
        bool hung_up = false;
    };

    explicit Impl(Options o) : options(std::move(o)), acceptor(io) {
        // Port 0 lets the system choose a free port; url() reads the chosen one back from the
        // acceptor.
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol());
        // Set before listening, so that accepted connections start with it.
        if (options.receive_buffer_bytes)
            acceptor.set_option(asio::socket_base::receive_buffer_size(*options.receive_buffer_bytes));
        acceptor.bind(endpoint);
        // Listening begins before the thread starts, so a client can connect as soon as the
        // constructor returns.
        acceptor.listen();
        if (options.tls) {
            // mkdtemp replaces the X characters in place, so after the call the string holds the
            // directory's real name.
            std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-agent-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
            cert_dir = pattern;
            make_certificates(cert_dir, options.cert_host);
            tls.use_certificate_chain_file((cert_dir / "server.pem").string());
            tls.use_private_key_file((cert_dir / "server.key").string(), ssl::context::pem);
        }
        // Spawned before io.run() starts, because run() returns at once when there is no work.
        asio::co_spawn(io, accept_loop(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        // Stopping ends io.run() even with connections open, and the join ensures that the server
        // thread no longer uses the members when they are destroyed.
        io.stop();
        thread.join();
        // Empty without TLS, in which case there is no directory to remove.
        if (!cert_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(cert_dir, ignored);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            int id;
            {
                // The record is created as soon as TCP accepts, before TLS or the upgrade, so
                // wait_accepted also counts connections that never get further.
                std::lock_guard lock(mutex);
                id = next_id++;
                records[id];
                cv.notify_all();
            }
            if (options.tls) {
                auto c = std::make_shared<Link<ssl::stream<tcp::socket>>>(*this, id, std::move(socket), tls);
                // Converted to a weak_ptr. From here on the Link lives through its own coroutines,
                // and on_current finds out by lock() whether it still exists.
                links[id] = c;
                asio::co_spawn(io, c->run(), asio::detached);
            } else {
                auto c = std::make_shared<Link<tcp::socket>>(*this, id, std::move(socket));
                links[id] = c;
                asio::co_spawn(io, c->run(), asio::detached);
            }
        }
    }

    void record(int id, AgentFrame::Kind kind, std::string text, std::optional<std::uint16_t> code = std::nullopt) {
        std::lock_guard lock(mutex);
        // The time is taken here, as the frame is handled, and not when the test collects it.
        records[id].frames.push_back(AgentFrame{kind, std::move(text), code, Clock::now()});
        cv.notify_all();
    }
    void upgraded(int id, std::map<std::string, std::string> headers) {
        std::lock_guard lock(mutex);
        // Queued in the order the upgrades complete, which can differ from the order of
        // acceptance.
        upgrades.emplace_back(id, std::move(headers));
        cv.notify_all();
    }
    void ended(int id) {
        std::lock_guard lock(mutex);
        records[id].ended = true;
        cv.notify_all();
    }

    // Runs op(connection) on the server's thread for the current connection and waits for it.
    template <class Op>
    void on_current(Op op) {
        // The id is copied and the lock released before waiting. Holding the mutex would deadlock
        // with a server thread that needs it in record(). For the same reason of waiting, this
        // must not be called from the server thread itself.
        int id;
        {
            std::lock_guard lock(mutex);
            id = current;
        }
        std::promise<void> done;
        auto future = done.get_future();
        // `done` can be captured by reference because this function does not return until it is
        // fulfilled. With no current connection, or one already gone, op is skipped and the wait
        // still ends.
        asio::post(io, [this, id, op, &done] {
            auto it = links.find(id);
            if (it != links.end()) {
                if (auto c = it->second.lock()) op(*c);
            }
            done.set_value();
        });
        future.wait();
    }

    // Queues bytes on the current connection and waits until they are written (true) or lost.
    template <class Op>
    bool send_and_wait(Op op) {
        // Shared, because the writer's queue keeps the promise after op has returned.
        auto written = std::make_shared<std::promise<bool>>();
        auto future = written->get_future();
        bool queued = false;
        on_current([&](Connection& c) {
            op(c, written);
            queued = true;
        });
        // If op never ran, nobody will fulfil the promise, so the future must not be waited on;
        // the answer is then false. Otherwise the wait has no time limit.
        return queued && future.get();
    }

    Options options;
    asio::io_context io;
    tcp::acceptor acceptor;
    ssl::context tls{ssl::context::tls_server};
    std::filesystem::path cert_dir;
    std::thread thread;
    std::map<int, std::weak_ptr<Connection>> links;  // server thread only

    std::mutex mutex;
    std::condition_variable cv;
    std::map<int, Record> records;
    std::deque<std::pair<int, std::map<std::string, std::string>>> upgrades;  // not yet taken
    int next_id = 0;
    // -1 until the first wait_connected succeeds. Ids start at 0, so it matches no connection.
    int current = -1;
};

FakeAgent::FakeAgent() : FakeAgent(Options{}) {}
FakeAgent::FakeAgent(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeAgent::~FakeAgent() = default;

std::string FakeAgent::url(const std::string& host) const {
    return std::string(impl_->options.tls ? "wss://" : "ws://") + host + ":" +
           std::to_string(impl_->acceptor.local_endpoint().port()) + "/ws/pool";
}

// Of use only with TLS, since otherwise no certificates are made and cert_dir is empty.
std::filesystem::path FakeAgent::ca_file() const { return impl_->cert_dir / "ca.pem"; }

std::optional<std::map<std::string, std::string>> FakeAgent::wait_connected(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->upgrades.empty(); })) return std::nullopt;
    // Takes the oldest upgrade not yet handed out and makes its connection current. On a timeout
    // the previous one stays current.
    auto [id, headers] = std::move(impl_->upgrades.front());
    impl_->upgrades.pop_front();
    // Only the frames go; the record itself stays, because wait_accepted counts records.
    if (impl_->current >= 0) impl_->records[impl_->current].frames.clear();  // no longer followed
    impl_->current = id;
    return headers;
}

std::optional<AgentFrame> FakeAgent::next_frame(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->current < 0) return std::nullopt;
    // The reference survives the wait, which releases the lock: entries added to a std::map do not
    // move the existing ones.
    auto& frames = impl_->records[impl_->current].frames;
    // Frames received before a disconnect can still be taken afterwards. An ended connection with
    // none left is waited on for the full limit.
    if (!impl_->cv.wait_for(lock, limit, [&] { return !frames.empty(); })) return std::nullopt;
    auto frame = std::move(frames.front());
    frames.pop_front();
    return frame;
}

std::optional<std::string> FakeAgent::next_text(std::chrono::milliseconds limit) {
    // One deadline covers the whole search, so a stream of other frames cannot extend it. Those
    // frames are taken and dropped. A limit of zero returns nothing, even with a text queued.
    const auto end = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto frame = next_frame(left);
        if (!frame) return std::nullopt;
        if (frame->kind == AgentFrame::Kind::Text) return frame->text;
    }
}

bool FakeAgent::send_text(const std::string& text) {
    return impl_->send_and_wait([&](Impl::Connection& c, auto written) { c.send(server_frame(kText, text), written); });
}
bool FakeAgent::send_text_frame(const std::string& payload, bool first, bool fin,
                                std::optional<std::uint64_t> declared) {
    // "Hel" with first and not fin starts 01 03, and "lo" with fin and not first starts 80 02. A
    // `declared` length replaces the real one in the header only, so a larger value leaves the
    // receiver expecting bytes that are not sent here.
    const std::string bytes = frame_head(fin, first ? kText : kContinuation, declared.value_or(payload.size())) + payload;
    return impl_->send_and_wait([&](Impl::Connection& c, auto written) { c.send(bytes, written); });
}
bool FakeAgent::send_binary(const std::string& bytes) {
    return impl_->send_and_wait(
        [&](Impl::Connection& c, auto written) { c.send(server_frame(kBinary, bytes), written); });
}
bool FakeAgent::send_ping() {
    return impl_->send_and_wait([](Impl::Connection& c, auto written) { c.send(server_frame(kPing, ""), written); });
}
void FakeAgent::close(std::uint16_t code) {
    // Returns once the close frame is written or lost, without waiting for the peer's answer;
    // wait_disconnected can follow for that.
    impl_->send_and_wait([code](Impl::Connection& c, auto written) { c.close_with(code, written); });
}
void FakeAgent::set_reading(bool on) {
    // Like the setters below, it returns after the change was made on the server thread, so frames
    // handled later already see it.
    impl_->on_current([on](Impl::Connection& c) { c.set_reading(on); });
}
void FakeAgent::set_auto_pong(bool on) {
    impl_->on_current([on](Impl::Connection& c) { c.auto_pong = on; });
}
void FakeAgent::set_answer_close(bool on) {
    impl_->on_current([on](Impl::Connection& c) { c.answer_close = on; });
}
void FakeAgent::set_hang_up(bool on) {
    impl_->on_current([on](Impl::Connection& c) { c.hang_up_after_close = on; });
}
void FakeAgent::end_stream() {
    impl_->on_current([](Impl::Connection& c) { c.end_stream(); });
}
void FakeAgent::drop() {
    impl_->on_current([](Impl::Connection& c) { c.drop(); });
}

bool FakeAgent::wait_accepted(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    // Records are never erased, so n counts connections since the start, including ended ones.
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->records.size() >= n; });
}

bool FakeAgent::wait_disconnected(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    // False means either that no connection was chosen yet or that the time ran out. A connection
    // that has already ended returns true at once.
    if (impl_->current < 0) return false;
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->records[impl_->current].ended; });
}

}  // namespace testsupport
