// The simulated board as the daemon's serial backend sees it on a pseudo-terminal.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "capture/decode.hpp"
#include "capture/port_detect.hpp"
#include "capture/serial_port.hpp"
#include "capture/test_ports_file.hpp"
#include "support/board_sim/fake_port_link.hpp"
#include "support/board_sim/pty_board.hpp"
#include "unit/runtime/harness.hpp"

namespace {

using namespace std::chrono_literals;
using boardsim::BoardConfig;
using boardsim::Bytes;
using boardsim::Personality;
using boardsim::PtyBoard;
using tessaline::serial::IoStatus;
using Clock = std::chrono::steady_clock;
using runtime_test::eventually;

// How long a host waits for what a board is bound to send: long enough for a loaded machine.
constexpr auto kPatience = 10s;

// The host's end: the daemon's own serial backend on the board's port.
class Host {
public:
    // A failed open is recorded with EXPECT, since a fatal ASSERT cannot be used in a constructor,
    // and leaves port_ null. A test therefore has to check the Host with ASSERT_TRUE before
    // calling anything that reads or writes.
    explicit Host(const std::string& port, std::uint32_t rate = 115200) {
        auto p = tessaline::serial::PosixSerialPort::open(io_.get_executor(), port, rate);
        EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
        if (p.ok()) port_ = std::move(p).value();
    }
    explicit operator bool() const { return port_ != nullptr; }
    tessaline::serial::SerialPort& port() { return *port_; }

    // Adds the line end itself, so a caller passes "\r\ninfo" to send a blank line ahead of the
    // request: that closes any partial line the board still holds, and the board ignores the blank
    // one. The ASSERT leaves this helper only; the calling test goes on after a failed write.
    void send_line(std::string_view line) {
        std::string text = std::string(line) + "\r\n";
        ASSERT_TRUE(port_->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, kPatience).ok());
    }
    // Reads until `needle` is in what came (true), or the limit passed or the port ended.
    bool read_until(std::string_view needle, std::chrono::milliseconds limit) {
        // One deadline covers the whole wait and each read gets just what is left of it, so a
        // board that keeps chattering cannot stretch the limit.
        const auto until = Clock::now() + limit;
        // The search covers everything received since the last clear, so a needle split over two
        // reads is found, and one that came earlier matches at once without reading. Clear got()
        // first when waiting for a second occurrence.
        while (got_.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            // The cast truncates to whole milliseconds: a remainder of 0.4 ms becomes 0 and ends
            // the wait here.
            if (left.count() <= 0) return false;
            if (!read_once(left)) return false;
        }
        return true;
    }
    // Reads until nothing came for `quiet` (true), or `limit` passed.
    bool read_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
        // The limit is tested between reads only, so the call can overrun it by up to one `quiet`.
        // Output that keeps arriving at shorter gaps than `quiet` ends in false.
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            const std::size_t before = got_.size();
            // A timed-out read is the silence being waited for; an ended or failed port also stops
            // the output, but returns false.
            if (!read_once(quiet)) return last_ == IoStatus::TimedOut;
            // A read that reports Ok without bringing bytes counts as silence too.
            if (got_.size() == before) return true;
        }
        return false;
    }
    // Reads until `done()` holds (true) or the limit passed. A board waits for a host that
    // leaves its output unread, so a host waiting for the board to act on a line keeps reading.
    template <class Done>
    bool read_until_board(Done done, std::chrono::milliseconds limit = kPatience) {
        // The condition is tested before the deadline, so one that already holds succeeds even
        // with a zero limit.
        const auto until = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= until) return false;
            // The result is ignored on purpose: a timeout only means the board had nothing to say
            // in this slice. Short slices let done() be asked again about every 20 ms, and what
            // was read stays in got_ for later checks.
            read_once(20ms);
        }
        return true;
    }
    // Does one read and keeps its status in last_, which lets callers tell a timeout from the end
    // of the port after a false return. The bytes are appended before the status is judged, so
    // data that came with a status other than Ok is kept.
    bool read_once(std::chrono::milliseconds limit) {
        std::uint8_t buf[4096];
        auto r = port_->read_some(buf, limit);
        last_ = r.status;
        got_.append(reinterpret_cast<char*>(buf), r.count);
        return r.status == IoStatus::Ok;
    }
    // Handed out by reference so that a test can clear it and compare only what arrives from then
    // on.
    std::string& got() { return got_; }
    IoStatus last() const { return last_; }

    // Boots a bridge board by opening, and waits until its console is ready.
    bool wait_ready() { return read_until("console ready", kPatience); }

private:
    // Declared before port_ so that it is destroyed after it: the port was opened on this
    // context's executor.
    boost::asio::io_context io_;
    std::unique_ptr<tessaline::serial::SerialPort> port_;
    // Holds console text and binary frames alike, 0x00 bytes included, so searches must go by
    // length and not treat it as a C string.
    std::string got_;
    IoStatus last_ = IoStatus::Ok;
};

// Frames of a stream: the bytes between 0x00s.
std::vector<Bytes> split_frames(std::string_view stream) {
    // A frame counts once its 0x00 has arrived; bytes after the last 0x00 are dropped as
    // unfinished. For example "ab", 0x00, 0x00, "c" gives two frames, "ab" and an empty one, and
    // "c" is left out. Empty frames are kept because the tests count lone 0x00s.
    std::vector<Bytes> frames;
    Bytes cur;
    for (char c : stream) {
        if (c == '\0') {
            frames.push_back(std::exchange(cur, {}));
        } else {
            cur.push_back(static_cast<std::uint8_t>(c));
        }
    }
    return frames;
}

// Tells log text from encoded records by content alone: one byte outside printable ASCII, tab, LF
// and CR is enough to make a frame binary, and so is a length over 256. Empty frames are not text,
// so callers can count them separately.
bool is_text(const Bytes& f) {
    return !f.empty() && f.size() <= 256 && std::all_of(f.begin(), f.end(), [](std::uint8_t b) {
        return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\n' || b == '\r';
    });
}

// Counts occurrences that do not overlap. The needle must not be empty, because the search moves
// on by the needle's length; the fault test handles its empty needle without calling this.
std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Cuts the boot from the default 50 ms to 20 ms, as nearly every test here waits for at least one
// boot.
BoardConfig quick(BoardConfig c = {}) {
    c.boot_time = 20ms;
    return c;
}

TEST(SimBoard, AnswersInfoAtTheRateTheHostSet) {
    PtyBoard board(quick());
    Host host(board.port_name(), 921600);
    ASSERT_TRUE(host);
    EXPECT_EQ(board.host_rate(), 921600u);
    ASSERT_TRUE(host.wait_ready());
    EXPECT_NE(host.got().find("ESP-ROM:esp32c6-"), std::string::npos);  // a bridge board booted on open

    // Drops the boot chatter so that the comparison below can demand the exact block, with nothing
    // before or between its lines.
    host.got().clear();
    host.send_line("\r\ninfo");
    ASSERT_TRUE(host.read_until("END-INFO\r\n", kPatience));
    EXPECT_EQ(host.got(),
              "MORROWFIN/0.5.0\r\nname=sim-board\r\nmac=F0:F5:BD:01:02:03\r\nchip=esp32c6\r\nversion=0.5.0\r\n"
              "protocol=4\r\nfeatures=csi,uart\r\nlog=text\r\ntransport=uart\r\nbaud=115200\r\nEND-INFO\r\n");
    // The blank line sent ahead of "info" must not count as a request of its own.
    EXPECT_EQ(board.board().info_requests(), 1);
}

TEST(SimBoard, StreamsFramesThatTheDaemonDecodesAndStopsOnQ) {
    struct Case {
        const char* chip;
        boardsim::FrameFormat format;
        tessaline::csi::ChipVariant variant;
    };
    using V = tessaline::csi::ChipVariant;
    // The variant is what the decoder is told, so it has to fit the chip that built the packet:
    // esp32 and esp32s3 share one, while esp32c5 and esp32c6 each have their own.
    const std::vector<Case> cases = {
        {"esp32c6", boardsim::FrameFormat::Wire, V::Esp32c6},
        {"esp32s3", boardsim::FrameFormat::Wire, V::Esp32Family},
        {"esp32", boardsim::FrameFormat::Legacy, V::Esp32Family},
        {"esp32c5", boardsim::FrameFormat::Legacy, V::Esp32c5},
        {"esp32c6", boardsim::FrameFormat::Legacy, V::Esp32c6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + (c.format == boardsim::FrameFormat::Wire ? " wire" : " legacy"));
        BoardConfig config = quick();
        config.chip = c.chip;
        config.format = c.format;
        // With text after every 5 CSI frames and a lone 0x00 after every 7, the 40 frames awaited
        // below bring about 8 texts and 5 empty frames, enough for every kind to be seen.
        config.frames_per_second = 500;
        config.text_every = 5;
        config.lone_zero_every = 7;
        PtyBoard board(config);
        Host host(board.port_name());
        ASSERT_TRUE(host && host.wait_ready());
        host.send_line("set-log-mode --mode=serialized");
        host.send_line("start");
        // frames_sent() also counts frames that were not written, so it shows the run's progress,
        // not what the host holds. Reading goes on meanwhile, since an unread port would hold the
        // board up.
        ASSERT_TRUE(host.read_until_board([&] { return board.board().frames_sent() >= 40; }));
        // The 17 bytes are the whole literal, and the 0x00 is added separately because a C string
        // would end at it. Finding both proves that one complete text frame arrived, not just its
        // beginning.
        ASSERT_TRUE(host.read_until(std::string("frames streamed\r\n", 17) + '\0', kPatience));

        host.send_line("q");
        ASSERT_TRUE(host.read_until_board([&] { return !board.board().running(); }));
        // What the board sent before it stopped, up to its last frame.
        ASSERT_TRUE(host.read_until_quiet(300ms, kPatience));

        // Everything from the lone 0x00 that opens the run.
        const auto start = host.got().find('\0');
        ASSERT_NE(start, std::string::npos);
        // Starting one byte later keeps the opening 0x00 from being counted as an empty frame.
        auto frames = split_frames(std::string_view(host.got()).substr(start + 1));
        ASSERT_GT(frames.size(), 20u);
        // Advances with CSI records only, so texts, empty frames and the session header leave no
        // gaps, while a lost, repeated or reordered CSI frame fails the comparison.
        std::uint16_t expected_seq = 0;
        int csi = 0, sessions = 0, texts = 0, empties = 0;
        for (const auto& f : frames) {
            if (f.empty()) {
                ++empties;
                continue;
            }
            if (is_text(f)) {
                ++texts;
                continue;
            }
            // Whatever is neither empty nor text must decode; a damaged frame fails the test
            // instead of being skipped.
            auto decoded = tessaline::csi::decode_frame(f, c.variant);
            ASSERT_TRUE(decoded.ok()) << decoded.error().text();
            if (auto* s = std::get_if<tessaline::csi::Session>(&*decoded)) {
                ++sessions;
                EXPECT_EQ(s->envelope.session_id, config.session_id);
                continue;
            }
            const auto& rec = std::get<tessaline::csi::DecodedCsi>(*decoded);
            EXPECT_EQ(rec.sequence_number, expected_seq++);
            EXPECT_EQ(rec.csi_data.size(), static_cast<std::size_t>(config.samples));
            EXPECT_EQ(rec.channel, 6u);
            EXPECT_EQ(rec.noise_floor, -92);
            if (c.format == boardsim::FrameFormat::Wire) {
                EXPECT_EQ(rec.session_id, config.session_id);
                // The last byte of the sender's address follows the sequence number modulo 4:
                // record 6, for instance, carries 0x02.
                EXPECT_EQ(rec.mac, (tessaline::csi::Mac{0x24, 0x0A, 0xC4, 0x00, 0x00, std::uint8_t(rec.sequence_number % 4)}));
            } else {
                EXPECT_FALSE(rec.session_id.has_value());
            }
            ++csi;
        }
        // The session header exists in wire format only, which is also why legacy records have no
        // session id to compare.
        EXPECT_EQ(sessions, c.format == boardsim::FrameFormat::Wire ? 1 : 0);
        EXPECT_GT(csi, 20);
        EXPECT_GT(texts, 0);
        EXPECT_GT(empties, 0);
    }
}

TEST(SimBoard, StampedRunSendsItsPrebuiltFramesWithTheirSendTime) {
    BoardConfig config = quick();
    config.stamped = true;
    // Without text, and with lone 0x00s off by default, every frame after the session header is a
    // CSI frame, so its index in the list is its k.
    config.text_every = 0;
    config.frames_per_second = 500;
    config.burst = 3;
    PtyBoard board(config);
    Host host(board.port_name());
    ASSERT_TRUE(host && host.wait_ready());
    // Taken before "start" is sent, so no frame of the run can carry an earlier stamp.
    const std::uint32_t before = boardsim::stamp_now();
    host.send_line("start");
    // Ten more than one cycle of 64, so the run has to return to the beginning of its prebuilt
    // frames: 74 in all, with the last ten repeating records 0 to 9.
    const std::uint64_t count = boardsim::kStampedCycle + 10;
    std::vector<Bytes> csi;
    while (csi.size() < count) {
        ASSERT_TRUE(host.read_once(kPatience));
        const auto start = host.got().find('\0');
        ASSERT_NE(start, std::string::npos);
        // The whole stream is split again after each read, because a read can end in the middle of
        // a frame; the next pass sees that frame complete.
        auto frames = split_frames(std::string_view(host.got()).substr(start + 1));
        if (frames.size() > 1) csi.assign(frames.begin() + 1, frames.end());  // after the session header
    }
    const std::uint32_t after = boardsim::stamp_now();
    for (std::uint32_t k = 0; k < count; ++k) {
        SCOPED_TRACE(k);
        auto decoded = tessaline::csi::decode_frame(csi[k], tessaline::csi::ChipVariant::Esp32c6);
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        const auto& rec = std::get<tessaline::csi::DecodedCsi>(*decoded);
        const std::uint32_t cycle = k % boardsim::kStampedCycle;
        // Both counters repeat with the cycle, and stream_seq runs one ahead. Frame 70 is record
        // 6, so it carries sequence number 6 and stream_seq 7; frame 64 is back to 0 and 1.
        EXPECT_EQ(rec.sequence_number, cycle);
        EXPECT_EQ(rec.stream_seq, cycle + 1);
        // Sent between the start and the read.
        const std::uint32_t stamp = boardsim::StampedFrame::stamp_of(*rec.timestamp_us);
        // Compares times elapsed since `before` rather than raw stamps: these are 32-bit, and a
        // plain comparison would go wrong if the counter wrapped during the run.
        EXPECT_LE(boardsim::stamp_elapsed(before, stamp), boardsim::stamp_elapsed(before, after));
    }
}

TEST(SimBoard, ArrayListModeSendsTextArrayLines) {
    BoardConfig config = quick();
    config.samples = 4;
    PtyBoard board(config);
    Host host(board.port_name());
    ASSERT_TRUE(host && host.wait_ready());
    host.send_line("set-log-mode --mode=array-list");
    host.send_line("start");
    // An array line ends with the address, a bracket and its 0x00, so this needle matches only
    // when a full line has arrived.
    ASSERT_TRUE(host.read_until(std::string("F0:F5:BD:01:02:03]") + '\0', kPatience));
    host.send_line("q");
    EXPECT_EQ(board.board().log_mode(), "array-list");
    EXPECT_NE(host.got().find(boardsim::array_line_for(config, 0) + '\0'), std::string::npos);
    // Pins the line to a literal. The check above compares the stream with the same helper that
    // describes it, and alone would not notice both changing together. Four samples keep the line
    // short: 0, 3, 6, 9.
    EXPECT_EQ(boardsim::array_line_for(config, 0), "[0,-40,11,-92,6,1000000,100,0,0,4,[0,3,6,9],F0:F5:BD:01:02:03]");
}

TEST(SimBoard, RecordsEveryLineWithItsTimeAndAnswersConfigurationLines) {
    BoardConfig config = quick();
    config.reply_ok = true;
    PtyBoard board(config);
    Host host(board.port_name());
    ASSERT_TRUE(host && host.wait_ready());
    // Each line is stamped when it arrives: between its sending and the next line's.
    const auto t0 = Clock::now();
    host.send_line("set-wifi --mode=sniffer --set-channel=6");
    ASSERT_TRUE(board.board().wait_for_line("set-wifi --mode=sniffer --set-channel=6", kPatience));
    // Read once the first line is known to be recorded and before the second is sent, so this one
    // instant bounds the first arrival from above and the second from below.
    const auto t1 = Clock::now();
    host.send_line("set-csi --disable-lltf");
    ASSERT_TRUE(board.board().wait_for_line("set-csi --disable-lltf", kPatience));
    auto lines = board.board().config_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "set-wifi --mode=sniffer --set-channel=6");
    EXPECT_EQ(lines[1].text, "set-csi --disable-lltf");
    EXPECT_GE(lines[0].at, t0);
    EXPECT_LE(lines[0].at, t1);
    EXPECT_GE(lines[1].at, t1);
    // Looking for the two answers back to back also shows that nothing was printed between them.
    EXPECT_TRUE(host.read_until("OK\r\nOK\r\n", kPatience));
}

TEST(SimBoard, InfoAnswerRules) {
    // Answers from the third request on.
    {
        BoardConfig config = quick();
        config.answer_from_request = 3;
        PtyBoard board(config);
        Host host(board.port_name());
        ASSERT_TRUE(host && host.wait_ready());
        host.send_line("info");
        host.send_line("info");
        // Proving that no answer comes means waiting out the full 300 ms. Two requests stay
        // unanswered here, and the third meets answer_from_request = 3.
        EXPECT_FALSE(host.read_until("END-INFO", 300ms));
        host.send_line("info");
        EXPECT_TRUE(host.read_until("END-INFO", kPatience));
    }
    // Answers only after a restart, which reboots the board.
    {
        BoardConfig config = quick();
        config.answer_only_after_restart = true;
        PtyBoard board(config);
        Host host(board.port_name());
        ASSERT_TRUE(host && host.wait_ready());
        host.send_line("info");
        EXPECT_FALSE(host.read_until("END-INFO", 300ms));
        // Removes the first boot's "console ready"; otherwise wait_ready() below would match it at
        // once and "info" could go out before the reboot was over.
        host.got().clear();
        host.send_line("restart");
        ASSERT_TRUE(host.read_until("rst:0xc (SW_CPU_RESET)", kPatience));
        ASSERT_TRUE(host.wait_ready());
        host.send_line("info");
        EXPECT_TRUE(host.read_until("END-INFO", kPatience));
        EXPECT_EQ(board.board().restarts(), 1);
    }
    // A configured information block, line by line, after a delay.
    {
        BoardConfig config = quick();
        config.info_lines = std::vector<std::string>{"MORROWFIN/", "name = spaced", "protocol=-1", "END-INFO"};
        config.info_preamble = {"I (5) noise before the block"};
        config.info_delay = 400ms;
        PtyBoard board(config);
        Host host(board.port_name());
        ASSERT_TRUE(host && host.wait_ready());
        host.got().clear();
        const auto t0 = Clock::now();
        host.send_line("info");
        ASSERT_TRUE(host.read_until("END-INFO\r\n", kPatience));
        // Only the lower bound is checked, as a loaded machine can make the answer later but not
        // earlier. The clock starts before the request is sent, so the measured time includes the
        // whole delay.
        EXPECT_GE(Clock::now() - t0, config.info_delay);
        EXPECT_EQ(host.got(), "I (5) noise before the block\r\nMORROWFIN/\r\nname = spaced\r\nprotocol=-1\r\nEND-INFO\r\n");
    }
}

TEST(SimBoard, FaultPersonalities) {
    struct Case {
        Personality personality;
        std::string needle;
        std::size_t min_count;
        std::size_t max_count;
    };
    // An empty needle means no output at all is expected. The looping boards need at least 3
    // repeats to prove the loop, and their upper bound of 100 is deliberately loose; the others
    // must print their message exactly once.
    const std::vector<Case> cases = {
        {Personality::Silent, "", 0, 0},
        {Personality::NoEndInfo, "MORROWFIN/", 1, 1},
        {Personality::ResetLoop, "USB_UART_HPSYS", 3, 100},
        {Personality::Halted, "USB_UART_HPSYS", 1, 1},
        {Personality::DownloadMode, "waiting for download", 1, 1},
        {Personality::BootLoop, "ESP-ROM:", 3, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.personality));
        BoardConfig config = quick();
        config.personality = c.personality;
        // Shorter than the default 300 ms, so three repeats come within a fraction of a second.
        config.boot_loop_period = 100ms;
        PtyBoard board(config);
        Host host(board.port_name());
        ASSERT_TRUE(host);
        // The open reset the board; the request goes to whatever came up.
        ASSERT_TRUE(eventually([&] { return board.host_opens() == 1; }, kPatience));
        // Asked only after the open was seen: before that, a settled board could still be the one
        // from power-on, and the reset by the open would wipe out the request.
        ASSERT_TRUE(board.board().wait_settled(kPatience));
        host.send_line("\r\ninfo");
        if (c.min_count > 0) {
            const auto until = Clock::now() + kPatience;
            while (count(host.got(), c.needle) < c.min_count && Clock::now() < until) host.read_once(100ms);
        }
        // Used as a timed read, its result ignored: no board is expected to print "never", so it
        // collects output for 800 ms. A second message from a board that should print one, or a
        // late END-INFO, would show up here.
        host.read_until("never", 800ms);  // and anything that follows
        EXPECT_EQ(host.got().find("END-INFO"), std::string::npos);
        if (c.needle.empty()) {
            EXPECT_EQ(host.got(), "");
        } else {
            const auto n = count(host.got(), c.needle);
            EXPECT_GE(n, c.min_count) << host.got();
            EXPECT_LE(n, c.max_count) << host.got();
        }
    }
}

TEST(SimBoard, BridgeResetsOnEveryOpenWhileNativeKeepsStreaming) {
    for (bool native : {false, true}) {
        SCOPED_TRACE(native ? "native" : "bridge");
        BoardConfig config = quick();
        config.native = native;
        config.frames_per_second = 200;
        PtyBoard board(config);
        {
            Host host(board.port_name());
            ASSERT_TRUE(host);
            // A native board is not reset by the open: it booted at power-on, unseen.
            if (!native) {
                ASSERT_TRUE(host.wait_ready());
            }
            host.send_line("start");
            // Makes sure the run is really under way before the host leaves; the end of this scope
            // closes the port.
            ASSERT_TRUE(board.board().wait_frames(5, kPatience));
        }
        // The board sees the host go before it comes back.
        ASSERT_TRUE(eventually([&] { return !board.host_connected(); }, kPatience));
        // Both counts are taken between the two opens, so the checks below measure the effect of
        // the second open alone.
        const int resets_before = board.board().resets();
        const int opens_before = board.host_opens();
        Host again(board.port_name());
        ASSERT_TRUE(again);
        ASSERT_TRUE(eventually([&] { return board.host_opens() == opens_before + 1; }, kPatience));
        if (native) {
            // The stale stream the host drains after "q".
            EXPECT_TRUE(again.read_until_board([&] { return split_frames(again.got()).size() > 10; }));
            EXPECT_TRUE(board.board().running());
            again.send_line("q");
            EXPECT_TRUE(again.read_until_board([&] { return !board.board().running(); }));
            EXPECT_EQ(board.board().resets(), resets_before);
        } else {
            // Reset by the open. Frames in flight when the host opened come before the reboot
            // (the serial task's purge drops them); from the reboot on the console is text only.
            ASSERT_TRUE(again.read_until("console ready", kPatience));
            EXPECT_FALSE(board.board().running());
            EXPECT_EQ(board.board().resets(), resets_before + 1);
            const auto boot = again.got().find("ESP-ROM:");
            ASSERT_NE(boot, std::string::npos);
            // The search begins at the boot banner because frames still in flight from the old run
            // may precede it, and those do contain 0x00s.
            EXPECT_EQ(again.got().find('\0', boot), std::string::npos);  // console text carries no 0x00
        }
    }
}

TEST(SimBoard, UnplugAndReenumerationThroughThePortListFile) {
    // The process id in the name keeps test processes running at the same time from sharing one
    // port list.
    const auto path = std::filesystem::temp_directory_path() / ("ostrel-sim-ports-" + std::to_string(::getpid()) + ".json");
    auto file = std::make_shared<boardsim::PortsFile>(path);
    ::setenv(tessaline::serial::kTestPortsVar, path.c_str(), 1);
    ::unsetenv("CSI_SERIAL_PORT");

    BoardConfig config = quick();
    config.native = true;
    boardsim::PtyOptions options;
    options.ports_file = file;
    // Long enough for the test to see the board gone, however late it is scheduled.
    options.reenumerate_on_restart = 2s;
    PtyBoard board(config, options);
    const std::string first = board.port_name();
    ASSERT_EQ(tessaline::supervisor::detect_esp_ports(), std::vector<std::string>{first});
    auto info = tessaline::supervisor::probe_port(first);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->native_usb_jtag);
    EXPECT_EQ(info->usb_serial, "F0:F5:BD:01:02:03");

    // "restart" on a native board: the port ends at once, the board is back later as another name.
    {
        Host host(first);
        ASSERT_TRUE(host);
        ASSERT_TRUE(eventually([&] { return board.host_opens() == 1; }, kPatience));
        host.send_line("restart");
        // The needle is not expected, so this reads until the port ends or the patience runs out.
        // last() then tells which: Eof shows that the restart closed the port.
        host.read_until("never", kPatience);
        EXPECT_EQ(host.last(), IoStatus::Eof);
    }
    EXPECT_TRUE(tessaline::supervisor::detect_esp_ports().empty());
    // Much longer than the 2 s the board stays away, so that only a board that fails to return
    // runs into it.
    const auto give_up = std::chrono::steady_clock::now() + 5 * kPatience;
    while (tessaline::supervisor::detect_esp_ports().empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(20ms);
    // Read after the list shows a port again, since the name changes when the board comes back.
    const std::string second = board.port_name();
    EXPECT_NE(second, first);
    ASSERT_EQ(tessaline::supervisor::detect_esp_ports(), std::vector<std::string>{second});
    // The serial is the board's address and survives the change of name, which makes it the way to
    // recognise the same board on a new port.
    EXPECT_EQ(tessaline::supervisor::probe_port(second)->usb_serial, "F0:F5:BD:01:02:03");
    // The old name is gone from the port list (checked above) and its stream ended with the
    // restart. Whether the name itself can be opened is not asserted: the system hands freed
    // pseudo-terminal names to other processes at once.
    {
        Host host(second);
        ASSERT_TRUE(host);
        host.send_line("info");
        EXPECT_TRUE(host.read_until("END-INFO", kPatience));
    }

    board.unplug();
    EXPECT_TRUE(tessaline::supervisor::detect_esp_ports().empty());
    EXPECT_EQ(board.port_name(), "");
    board.plug_in();
    // Compared with the board's current name rather than `second`, as plugging in may give it yet
    // another one.
    EXPECT_EQ(tessaline::supervisor::detect_esp_ports(), std::vector<std::string>{board.port_name()});

    ::unsetenv(tessaline::serial::kTestPortsVar);
    std::filesystem::remove(path);
}

TEST(SimBoard, RunsBehindAnInMemoryPort) {
    boost::asio::io_context io;
    testsupport::FakePortHub hub(io.get_executor());
    auto fake = hub.add("/dev/ttyACM0");
    boardsim::SimBoard board(quick());
    boardsim::attach_to_fake_port(board, fake);
    // The board is booted by hand here: no PtyBoard is involved that would see the host's open and
    // reset it.
    board.reset();
    auto port = std::move(hub.open("/dev/ttyACM0", 115200)).value();
    ASSERT_TRUE(board.wait_settled(kPatience));
    const std::string cmd = "\r\ninfo\r\n";
    ASSERT_TRUE(port->write_all({reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size()}, kPatience).ok());
    std::string got;
    std::uint8_t buf[512];
    const auto until = Clock::now() + kPatience;
    while (got.find("END-INFO") == std::string::npos && Clock::now() < until) {
        auto r = port->read_some(buf, 200ms);
        got.append(reinterpret_cast<char*>(buf), r.count);
    }
    EXPECT_NE(got.find("MORROWFIN/0.5.0\r\n"), std::string::npos);
    // The port is declared after the board and so is destroyed first, while the board's worker
    // thread still runs. Taking the output away beforehand keeps the worker from writing towards a
    // port that is going.
    board.set_output({});
}

TEST(SimBoardRunner, PlaysABoardFromTheShell) {
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child's stdout becomes the pipe. The shell receives the runner's path as $0 and replaces
    // itself with it through exec, so `pid` is the runner and the SIGTERM below reaches it
    // directly. If the exec fails, _exit leaves without running the test program's own exit
    // handlers.
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        ::execl("/bin/sh", "sh", "-c", "exec \"$0\" --chip esp32s3 --quiet </dev/null", BOARD_SIM_RUNNER,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    FILE* out = ::fdopen(out_pipe[0], "r");
    char line[256] = {};
    // The parent has closed its writing end, so a runner that dies without printing gives end of
    // file here instead of blocking the test.
    ASSERT_NE(::fgets(line, sizeof line, out), nullptr);
    const std::string first(line);
    ASSERT_EQ(first.rfind("board 1: /dev/pts/", 0), 0u) << first;
    EXPECT_NE(first.find(" bridge esp32s3 F0:F5:BD:01:02:03"), std::string::npos) << first;
    // "board 1: " is 9 characters long, so the port name starts at index 9 and runs to the next
    // space. In "board 1: /dev/pts/7 bridge ..." that space is at 19, which gives the 10
    // characters "/dev/pts/7".
    const std::string port = first.substr(9, first.find(' ', 9) - 9);
    {
        Host host(port);
        ASSERT_TRUE(host && host.wait_ready());
        host.send_line("info");
        EXPECT_TRUE(host.read_until("chip=esp32s3\r\n", kPatience));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The runner has to catch SIGTERM and exit with 0 by itself; being killed by the signal would
    // make WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::fclose(out);
}

}  // namespace
