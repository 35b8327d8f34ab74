// CSI and raw producer threads: a board's frames in, events into a connection's CSI lane out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>

#include <gtest/gtest.h>

#include "capture/decode.hpp"
#include "pool/firmware_counters.hpp"
#include "pool/producer.hpp"
#include "pool_harness.hpp"
#include "support/board_sim/frame_encoder.hpp"
#include "support/board_sim/sim_board.hpp"
#include "support/defmt_image/defmt_image.hpp"
#include "support/fresh_name.hpp"
#include "support/heap_ceiling.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_state.hpp"

namespace {

using namespace pooltest;
using pomerel::CsiMode;
using tessaline::csi::ChipVariant;
using tessaline::csi::DecodedCsi;
using tessaline::csi::RxCsiFmt;
using tessaline::state::Frame;

// One board description shared by the frame builders: building frame k twice must give the same
// bytes, since a test decodes its own copy to get the values it expects.
const boardsim::BoardConfig kBoard{};

// Frame k of a simulated run, as the serial task puts it on the broadcast (no terminator).
Frame csi_frame(std::uint32_t k) {
    auto bytes = boardsim::to_frame(
        boardsim::encode_csi_report_raw(boardsim::envelope_for(kBoard, k), boardsim::report_for(kBoard, k)));
    bytes.pop_back();
    return Frame(bytes.begin(), bytes.end());
}

Frame session_frame() {
    auto bytes = boardsim::to_frame(
        boardsim::encode_session_header_raw(boardsim::envelope_for(kBoard, 0), boardsim::session_header_for(kBoard)));
    bytes.pop_back();
    return Frame(bytes.begin(), bytes.end());
}

// Puts the bytes on the broadcast unencoded. A literal passed here must hold no zero byte, because
// the view made from it would end there.
Frame text_frame(std::string_view text) { return Frame(text.begin(), text.end()); }

// One producer thread with the broadcast it reads and both ends of the lane it fills. Start at
// most one thread per instance: assigning over a thread that is still joinable ends the process. A
// failed ASSERT in a start method returns from that method only, so the test goes on with no
// thread.
struct Producer {
    // The lane ends are optional because they exist only once bounded() has returned the pair, and
    // because a test can then drop the receiver to play a connection that went away.
    explicit Producer(std::size_t lane_capacity = 64) {
        auto [tx, rx] = runtime::Channel<pomerel::PoolServerMsg>::bounded(lane_capacity);
        lane_tx.emplace(std::move(tx));
        lane_rx.emplace(std::move(rx));
    }
    void start_csi(std::optional<std::filesystem::path> table = std::nullopt, ostrel::LogDecoderOpener opener = {},
                   ostrel::ProducerTiming timing = {1000ms, 100ms}) {
        // The subscription is made on the calling thread before the producer is spawned, so a
        // frame sent right after this returns is not lost while the thread is still starting.
        auto t = ostrel::spawn_csi_producer(device, frames.subscribe(), ChipVariant::Esp32c6,
                                            std::make_shared<quillan::Ze20CsiProfile>(), *lane_tx, stop,
                                            std::move(table), std::move(opener), timing);
        ASSERT_TRUE(t.ok());
        thread = std::move(t).value();
    }
    void start_raw() {
        auto t = ostrel::spawn_raw_csi_producer(device, frames.subscribe(), *lane_tx, stop);
        ASSERT_TRUE(t.ok());
        thread = std::move(t).value();
    }
    // Cancels first, since joining a producer that waits on an open broadcast could block for
    // good. After it the lane no longer changes and the closing log line is written, so tests call
    // it before they read either. They wait for the events they expect beforehand. The joinable
    // check makes a second call, or a call after the test joined by itself, harmless.
    void finish() {
        stop.cancel();
        if (thread.joinable()) thread.join();
    }
    // Also covers a test that an ASSERT left early: destroying a joinable std::thread would
    // terminate the whole test run.
    ~Producer() { finish(); }
    std::vector<pomerel::PoolServerMsg> events() {
        std::vector<pomerel::PoolServerMsg> out;
        for (;;) {
            // Takes what is queued without waiting and removes it, so a second call returns only
            // what came in between.
            auto got = lane_rx->try_recv();
            if (!got) return out;
            out.push_back(std::move(*got));
        }
    }

    std::string device = "dev";
    // The ring is far larger than the eleven frames of the busiest test, so a slow producer thread
    // is not overrun.
    runtime::Broadcast<Frame>::Sender frames = runtime::Broadcast<Frame>::create(1024);
    std::optional<runtime::Channel<pomerel::PoolServerMsg>::Sender> lane_tx;
    std::optional<runtime::Channel<pomerel::PoolServerMsg>::Receiver> lane_rx;
    ostrel::StopFlag stop;
    std::thread thread;
};

// The message must hold a CsiFrame, as the pointer is not checked. The result refers into msg:
// with a temporary, as in frame_of(p.events()[0]), copy it or use it within the same expression.
const pomerel::PoolCsiFrame& frame_of(const pomerel::PoolServerMsg& msg) {
    return msg.get_if<pomerel::events::CsiFrame>()->frame;
}

TEST(CsiProducer, FramesBecomeCsiEventsInOrder) {
    testsupport::LogCapture log;
    Producer p;
    p.start_csi();
    p.frames.send(session_frame());
    for (std::uint32_t k = 0; k < 3; ++k) p.frames.send(csi_frame(k));
    ASSERT_TRUE(eventually([&] { return p.lane_rx->size() == 3; }));
    p.finish();
    auto events = p.events();
    ASSERT_EQ(events.size(), 3u);
    for (std::uint32_t k = 0; k < 3; ++k) {
        const auto& f = frame_of(events[k]);
        // The expected values come from decoding the same frame a second time here, so the test
        // follows the simulator instead of fixed numbers.
        auto decoded = tessaline::csi::decode_frame(csi_frame(k), ChipVariant::Esp32c6);
        const auto& record = std::get<DecodedCsi>(decoded.value());
        EXPECT_EQ(f.device, "dev");
        // seq is the producer's own count of CSI frames. The session header was sent first and
        // takes no number, so frame 0 still has seq 0; frame_seq below is the board's number.
        EXPECT_EQ(f.seq, k);
        EXPECT_EQ(f.mac, ostrel::device::format_mac(record.mac));
        EXPECT_EQ(f.frame_seq, record.sequence_number);
        EXPECT_EQ(f.fw_us, record.timestamp);
        EXPECT_GT(f.timestamp_ms, 0);
        // Each subcarrier is a pair of signed bytes, hence half the byte count.
        EXPECT_EQ(f.csi.subcarriers, record.csi_data.size() / 2);
    }
    EXPECT_EQ(log.matching("firmware session announcement").size(), 1u);
    auto done = log.matching("\"message\":\"CSI producer finished\"");
    ASSERT_EQ(done.size(), 1u);
    // Three reports and one session header make four. The header counts as forwarded too, although
    // only three events reached the lane.
    EXPECT_NE(done[0].find("\"received\":4"), std::string::npos) << done[0];
    EXPECT_NE(done[0].find("\"forwarded\":4"), std::string::npos);
}

TEST(CsiProducer, FullLaneShedsAndCountsButSeqKeepsCounting) {
    testsupport::LogCapture log;
    Producer p(2);
    // A check interval that the first ten frames take far less than, however loaded the machine.
    const ostrel::ProducerTiming timing{1000ms, 2s};
    // Taken before the thread starts, so the sleep below is measured from slightly before the
    // producer's own interval begins; the extra 50 ms covers that gap.
    const auto started = Clock::now();
    p.start_csi(std::nullopt, {}, timing);
    for (std::uint32_t k = 0; k < 10; ++k) p.frames.send(csi_frame(k));
    ASSERT_TRUE(eventually([&] { return p.lane_rx->size() == 2; }));
    std::this_thread::sleep_until(started + timing.shed_check + 50ms);  // past the check interval
    EXPECT_TRUE(log.matching("CSI uplink shedding frames").empty()) << "checked only after an event";
    // The interval has passed, but the producer looks at it only after handling a frame, so this
    // eleventh frame is what brings the warning out.
    p.frames.send(csi_frame(10));
    ASSERT_TRUE(eventually([&] { return !log.matching("CSI uplink shedding frames").empty(); }));
    auto warn = log.matching("CSI uplink shedding frames");
    // The lane holds two, so of frames 0 to 9 eight are shed, and frame 10 finds the lane still
    // full: 8 + 1 = 9.
    EXPECT_NE(warn[0].find("\"shed_delta\":9"), std::string::npos) << warn[0];
    p.finish();
    auto events = p.events();
    // Nothing read the lane during the run, so it keeps the two oldest events; shedding drops the
    // new frame, not a queued one.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(frame_of(events[0]).seq, 0u);
    EXPECT_EQ(frame_of(events[1]).seq, 1u);
    auto done = log.matching("\"message\":\"CSI producer finished\"");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("\"shed\":9"), std::string::npos) << done[0];
    EXPECT_NE(done[0].find("\"forwarded\":2"), std::string::npos);
}

TEST(CsiProducer, UndecodableFramesWarnOnceAndFeedTheCounters) {
    testsupport::LogCapture log;
    Producer p;
    p.device = testsupport::fresh_name("dev");  // the counters are kept per device for the process
    p.start_csi();
    p.frames.send(text_frame("\x01\x02\x03\x04\x05"));
    std::string stats = "ze20-stats rx=500 logdrop=1";
    stats += '\x01';
    p.frames.send(text_frame(stats));
    // Neither frame gives a lane event, so the counter is the sign that the second one was
    // handled. Its text is read for rx=500 even though it does not decode as a CSI frame.
    ASSERT_TRUE(eventually([&] { return ostrel::last_firmware_rx(p.device) == 500u; }));
    p.finish();
    auto warn = log.matching("CSI frame failed COBS deframing");
    // Both frames failed, as the undecodable count of 2 shows, but only the first is logged, with
    // its leading bytes in hex.
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("\"head\":\"01 02 03 04 05\""), std::string::npos) << warn[0];
    EXPECT_NE(warn[0].find("\"variant\":\"Esp32c6\""), std::string::npos);
    auto done = log.matching("\"message\":\"CSI producer finished\"");
    EXPECT_NE(done[0].find("\"undecodable\":2"), std::string::npos) << done[0];
    EXPECT_NE(done[0].find("\"forwarded\":0"), std::string::npos);
}

// Ignores its input and answers each frame with the same two lines, one that is no CSI record and
// one that is, so the test can tell skipping a line from failing a frame.
class ScriptedDecoder : public ostrel::LogDecoder {
public:
    Fed feed_frame(std::span<const std::uint8_t>) override {
        Fed fed;
        fed.lines = {"not a csi line", "[1,-60,11,-95,6,123456,100,0,0,2,[10, -20],aa:bb:cc:dd:ee:ff]"};
        return fed;
    }
};

TEST(CsiProducer, LogDecoderLinesBecomeEvents) {
    testsupport::LogCapture log;
    Producer p;
    std::vector<std::filesystem::path> opened;
    p.start_csi(std::filesystem::path("/fw/morrowfin-esp32c6-defmt.elf"), [&](const std::filesystem::path& path) {
        // Written through a reference and read only after finish() has joined the thread, so there
        // is no race whichever thread calls the opener.
        opened.push_back(path);
        return std::make_unique<ScriptedDecoder>();
    });
    p.frames.send(text_frame("\x02\x01\xc4"));
    ASSERT_TRUE(eventually([&] { return p.lane_rx->size() == 1; }));
    p.finish();
    EXPECT_EQ(opened, (std::vector<std::filesystem::path>{"/fw/morrowfin-esp32c6-defmt.elf"}));
    auto f = frame_of(p.events()[0]);
    EXPECT_EQ(f.mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(f.rssi, -60);
    EXPECT_EQ(f.channel, 6);
    // The values 10 and -20 are the bytes 0A EC as signed 8-bit numbers, which Base64 writes as
    // Cuw=.
    EXPECT_EQ(f.csi.iq_b64, "Cuw=");
    EXPECT_EQ(log.matching("decoding this board's stream as defmt").size(), 1u);
    // The line that is not a CSI record is passed over without counting its frame as undecodable.
    EXPECT_NE(log.matching("\"message\":\"CSI producer finished\"")[0].find("\"undecodable\":0"), std::string::npos);
}

TEST(CsiProducer, DeferredFormattingBoardThroughTheLogDecoder) {
    testsupport::TempDir dir;
    const auto image = dir.path() / "morrowfin-esp32c6-defmt.elf";
    {
        // The inner scope closes the stream, which flushes the image to disk before the producer
        // opens it.
        const auto bytes = defmtsim::build_image(defmtsim::csi_line_entries());
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Holds the same values as the scripted decoder's line, so both tests expect the same event,
    // here by way of a real table image and an encoded frame.
    defmtsim::CsiLine line;
    line.seq = 1;
    line.rssi = -60;
    line.channel = 6;
    line.timestamp = 123456;
    line.values = {10, -20};
    line.mac = "aa:bb:cc:dd:ee:ff";
    auto wire = defmtsim::to_wire(defmtsim::csi_line_frame(line));
    wire.pop_back();  // the serial link removes the terminator

    Producer p;
    p.start_csi(image);  // the default opener: the board log decoder
    p.frames.send(Frame(wire.begin(), wire.end()));
    ASSERT_TRUE(eventually([&] { return p.lane_rx->size() == 1; }));
    p.finish();
    const auto f = frame_of(p.events()[0]);
    EXPECT_EQ(f.mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(f.rssi, -60);
    EXPECT_EQ(f.frame_seq, 1);
    EXPECT_EQ(f.fw_us, 123456u);
    EXPECT_EQ(f.csi.iq_b64, "Cuw=");
}

// A log decoder that fails as a table past what memory allows would.
class ThrowingDecoder : public ostrel::LogDecoder {
public:
    explicit ThrowingDecoder(std::atomic<int>& feeds) : feeds_(feeds) {}
    Fed feed_frame(std::span<const std::uint8_t>) override {
        // Counted before the throw, so the test can see that the decoder was reached and how
        // often.
        ++feeds_;
        throw std::bad_alloc();
    }

private:
    // The counter belongs to the test and must outlive the producer thread. The test declares it
    // before its Producer, whose destructor joins the thread first.
    std::atomic<int>& feeds_;
};

// A table that throws while it is opened or applied is the parse warning for this board, which
// streams on without it.
TEST(CsiProducer, ATableThatThrowsLeavesTheBoardStreamingWithTheWarning) {
    const std::filesystem::path image = "/fw/morrowfin-esp32c6-defmt.elf";
    // The same frames run through both failure points: the opener itself throws, or it hands over
    // a decoder that throws on its first frame.
    for (const bool when_opened : {true, false}) {
        SCOPED_TRACE(when_opened ? "opened" : "applied");
        testsupport::LogCapture log;
        std::atomic<int> feeds{0};
        Producer p;
        p.start_csi(image, [&](const std::filesystem::path&) -> std::unique_ptr<ostrel::LogDecoder> {
            if (when_opened) throw std::bad_alloc();
            return std::make_unique<ThrowingDecoder>(feeds);
        });
        // Table frames and CSI frames alternate, so the second table frame shows whether a failed
        // decoder is tried again, and the second CSI frame whether the stream survived.
        p.frames.send(text_frame("\x02\x01\xc4"));
        p.frames.send(csi_frame(0));
        p.frames.send(text_frame("\x02\x01\xc4"));
        p.frames.send(csi_frame(1));
        ASSERT_TRUE(eventually([&] { return p.lane_rx->size() == 2; }));
        p.finish();
        // A decoder that threw once is given no further frame: two table frames were sent, yet it
        // was fed once. When opening failed there was no decoder to feed.
        EXPECT_EQ(feeds.load(), when_opened ? 0 : 1);
        const auto warns = log.matching("could not parse the defmt table");
        // One warning for the board, not one for each table frame that could not be decoded.
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_NE(warns[0].find("\"WARN\""), std::string::npos) << warns[0];
        EXPECT_NE(warns[0].find("ostrel::defmt_ingest"), std::string::npos) << warns[0];
        EXPECT_NE(warns[0].find(image.string()), std::string::npos) << warns[0];
        EXPECT_NE(warns[0].find("\"e\":\"std::bad_alloc\""), std::string::npos) << warns[0];
        // The failed table frames take no seq, so the second CSI frame is number 1.
        EXPECT_EQ(frame_of(p.events()[1]).seq, 1u);
    }
}

// The board of a firmware folder whose log table image (1 MB) has 20,000 symbols naming one
// 512 KiB log statement, in a process that may take at most 2 GiB: the board streams, the table
// is the parse warning, and the process lives on. Says on stderr what does not hold.
bool streams_beside_a_table_that_outgrows_its_image() {
    testsupport::TempDir dir;
    const auto image = dir.path() / "morrowfin-esp32c6-defmt.elf";
    {
        // One copy of the statement for each symbol would need 20,000 times 512 KiB, about 9.8
        // GiB, far beyond the 2 GiB ceiling, although the image itself is small.
        const auto bytes = defmtsim::shared_name_image(20'000, 512 * 1024);
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    testsupport::LogCapture log;
    Producer p;
    p.start_csi(image);  // the default opener: the board log decoder
    for (std::uint32_t k = 0; k < 3; ++k) p.frames.send(csi_frame(k));
    // Both conditions are waited for before the stop, as the frames and the table's failure may
    // come in either order. They are kept as booleans because this runs in a child process, which
    // reports to the test through its exit code.
    const bool streamed = eventually([&] { return p.lane_rx->size() == 3; });
    const bool warned = eventually([&] { return log.matching("could not parse the defmt table").size() == 1; });
    p.finish();
    if (!streamed) std::fprintf(stderr, "the board's frames did not stream\n");
    if (!warned) std::fprintf(stderr, "no parse warning\n");
    return streamed && warned && log.matching("decoding this board's stream as defmt").empty();
}

TEST(ProducerDeathTest, ABoardStreamsBesideATableThatOutgrowsItsImage) {
    // This style runs the test binary anew for the child instead of only forking, so the child
    // does not inherit the state of a process whose other threads vanished in the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cast comes before the shift because 2 << 30 does not fit in a 32-bit int.
    EXPECT_EXIT(testsupport::exit_with_check_under_heap_ceiling(std::size_t{2} << 30,
                                                                streams_beside_a_table_that_outgrows_its_image),
                ::testing::ExitedWithCode(0), "");
}

TEST(CsiProducer, EndsOnStopFlagClosedBroadcastOrClosedLane) {
    testsupport::LogCapture log;
    {
        Producer p;
        // The flag is set before the thread exists, so the producer has to find it by looking, not
        // by being woken, and must still write its closing line.
        p.stop.cancel();
        p.start_csi();
        p.finish();
        auto done = log.matching("\"message\":\"CSI producer finished\"");
        ASSERT_EQ(done.size(), 1u);
        EXPECT_NE(done[0].find("\"received\":0"), std::string::npos);
    }
    {
        // The board's handle and task are gone: the thread ends by itself and says so.
        Producer p;
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // Spawned directly because start_csi takes no finished flag. The thread stays local, and
        // the test joins it without ever cancelling.
        auto t = ostrel::spawn_csi_producer("dev", p.frames.subscribe(), ChipVariant::Esp32c6,
                                            std::make_shared<quillan::Ze20CsiProfile>(), *p.lane_tx, p.stop,
                                            std::nullopt, {}, {}, finished);
        ASSERT_TRUE(t.ok());
        { auto gone = std::move(p.frames); }
        // The sender was moved into a scope that ended at once, which closed the broadcast. A
        // producer that missed this would hang the join.
        t.value().join();
        EXPECT_TRUE(finished->load());
        // Shows that the closed broadcast ended the thread, not the stop flag.
        EXPECT_FALSE(p.stop.is_cancelled());
    }
    {
        Producer p;
        p.start_csi();
        p.lane_rx.reset();  // the connection's writer is gone
        // Gives the producer something to push into the lane whose receiver is gone. The join that
        // follows comes without a cancel, so the thread has to end on that alone.
        p.frames.send(csi_frame(0));
        p.thread.join();
    }
    EXPECT_EQ(log.matching("\"message\":\"CSI producer finished\"").size(), 3u);
}

TEST(Producers, SleepUntilAFrameComesOrTheStreamStops) {
    // The sleep while no frame waits is bounded by an hour here: only the broadcast's ring and
    // the stop can end it within the test.
    const ostrel::ProducerTiming sleepy{std::chrono::hours(1), 100ms};
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "csi");
        // The producer's thread, found by its name; it can sleep nowhere but in its idle wait.
        const std::string name = raw ? "pool-csi-raw" : "pool-csi";
        // Threads that already carry this name are noted first, so that one left from elsewhere is
        // not taken for the producer under test.
        const auto others = testsupport::threads_named(name);
        pid_t producer = 0;
        auto asleep = [&] {
            // The list is read again on each poll, because the new thread may not show up under
            // its name at once.
            for (const auto id : testsupport::threads_named(name))
                if (std::find(others.begin(), others.end(), id) == others.end()) producer = id;
            return producer != 0 && testsupport::thread_asleep(producer);
        };
        Producer p;
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto t = raw ? ostrel::spawn_raw_csi_producer("dev", p.frames.subscribe(), *p.lane_tx, p.stop, sleepy, finished)
                     : ostrel::spawn_csi_producer("dev", p.frames.subscribe(), ChipVariant::Esp32c6,
                                                  std::make_shared<quillan::Ze20CsiProfile>(), *p.lane_tx, p.stop,
                                                  std::nullopt, {}, sleepy, finished);
        ASSERT_TRUE(t.ok());
        // Handed to p at once, so that a failed ASSERT below still gets the thread cancelled and
        // joined by the destructor.
        p.thread = std::move(t).value();
        // Waiting for sleep before sending makes sure the frame has to wake the thread, rather
        // than being found before it ever went idle.
        ASSERT_TRUE(eventually(asleep));
        p.frames.send(csi_frame(0));
        ASSERT_TRUE(eventually([&] { return p.lane_rx->size() == 1; }));
        ASSERT_TRUE(eventually(asleep));  // asleep again, with nothing more to take
        p.stop.cancel();
        // Checked before the join: a stop that failed to wake the thread then fails here within
        // the polling time, instead of blocking the join for up to the hour.
        ASSERT_TRUE(eventually([&] { return finished->load(); }));
        p.thread.join();
    }
}

TEST(RawProducer, ForwardsEveryFrameAsBase64) {
    testsupport::LogCapture log;
    // A lane of one with no reader makes the outcome certain: one frame goes through and the other
    // is shed.
    Producer p(1);
    p.start_raw();
    p.frames.send(Frame{0xde, 0xad});
    p.frames.send(Frame{0xbe, 0xef});
    // The producer ends at the end of the broadcast, once it has taken both frames: the first
    // fills the lane, the second finds it full.
    p.frames.close();
    ASSERT_TRUE(eventually([&] { return !log.matching("raw CSI producer finished").empty(); }));
    p.finish();
    auto events = p.events();
    ASSERT_EQ(events.size(), 1u);
    // DE AD in Base64 is 3q0=, so the frame's bytes pass through without any decoding.
    EXPECT_EQ(events[0].get_if<pomerel::events::RawCsiFrame>()->frame.bytes, "3q0=");
    auto done = log.matching("raw CSI producer finished");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("\"shed\":1"), std::string::npos) << done[0];
    EXPECT_NE(done[0].find("\"forwarded\":1"), std::string::npos);
}

TEST(CsiMode, FromFormatAndBasebandCode) {
    quillan::Ze20CsiProfile profile;
    struct Case {
        RxCsiFmt format;
        std::optional<std::uint32_t> bb;
        std::size_t bytes;
        CsiMode mode;
    };
    // With no baseband code the format alone decides. A code, when present, overrides it: Bw20
    // with code 4 is Ze20, not Lltf. Code 2 also depends on the length, giving Ht40Above at 256
    // bytes and Ht20 at 255. An unknown code gives Unknown.
    const Case cases[] = {
        {RxCsiFmt::Bw20, std::nullopt, 128, CsiMode::Lltf},
        {RxCsiFmt::SecbHtBw40Stbc, std::nullopt, 128, CsiMode::Ht40Below},
        {RxCsiFmt::SecaHtBw40, std::nullopt, 128, CsiMode::Ht40Above},
        {RxCsiFmt::VhtBw20, std::nullopt, 128, CsiMode::Ht20},
        {RxCsiFmt::Undefined, std::nullopt, 128, CsiMode::Unknown},
        {RxCsiFmt::Undefined, 1u, 128, CsiMode::Lltf},
        {RxCsiFmt::Undefined, 2u, 256, CsiMode::Ht40Above},
        {RxCsiFmt::Undefined, 2u, 255, CsiMode::Ht20},
        {RxCsiFmt::Undefined, 3u, 128, CsiMode::Ht20},
        {RxCsiFmt::Undefined, 7u, 128, CsiMode::Unknown},
        {RxCsiFmt::Bw20, 4u, 128, CsiMode::Ze20},
        {RxCsiFmt::Undefined, 5u, 128, CsiMode::Ze20},
    };
    for (const auto& c : cases) {
        DecodedCsi record;
        record.data_format = c.format;
        record.cur_bb_format = c.bb;
        record.csi_data.assign(c.bytes, 1);
        EXPECT_EQ(ostrel::csi_mode(record, profile), c.mode) << static_cast<int>(c.format);
    }
}

TEST(CsiMode, UsableBytes) {
    // Only the first case is cut, from 512 to 256 bytes. It is no plain cap at 256, since 384
    // bytes stay whole, and another chip or another mode keeps all 512.
    const std::vector<std::int8_t> b512(512), b384(384);
    EXPECT_EQ(ostrel::usable_csi_data(ChipVariant::Esp32c6, CsiMode::Ze20, b512).size(), 256u);
    EXPECT_EQ(ostrel::usable_csi_data(ChipVariant::Esp32c6, CsiMode::Ze20, b384).size(), 384u);
    EXPECT_EQ(ostrel::usable_csi_data(ChipVariant::Esp32c5, CsiMode::Ze20, b512).size(), 512u);
    EXPECT_EQ(ostrel::usable_csi_data(ChipVariant::Esp32c6, CsiMode::Ht20, b512).size(), 512u);
}

TEST(Subscribe, ChecksThenSubscribes) {
    struct Case {
        std::optional<std::string> chip;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {std::string(" ESP32C6\r\n"), std::nullopt},
        {std::string("esp32h2"), std::string("unknown/unsupported chip Some(\"esp32h2\") for CSI decode")},
        {std::nullopt, std::string("unknown/unsupported chip None for CSI decode")},
    };
    for (const auto& c : cases) {
        // A fresh pool for each case, since all of them use the device name b.
        PoolRig rig;
        auto info = board_info();
        info.chip = c.chip;
        rig.tasks.setup("b", {true, info, std::nullopt});
        rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
        auto r = rig.run([&]() { return rig.pool->subscribe_csi("b"); });
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), *c.error);
            // A refused subscription must leave no receiver behind on the board's broadcast.
            EXPECT_EQ(rig.pool->registry()->get("b")->frame_tx.receiver_count(), 0u);
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.value().second, ChipVariant::Esp32c6);
        }
    }
    // Raw subscriptions need no verified firmware.
    PoolRig rig;
    rig.tasks.setup("b", {false, std::nullopt, std::nullopt});
    rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
    EXPECT_TRUE(rig.pool->subscribe_csi_raw("b").ok());
    EXPECT_EQ(rig.pool->subscribe_csi_raw("x").error().message(), "no such device 'x' in the pool");
}

// The daemon keeps its producer threads and joins them before its runtime stops: one still
// running (its board quiet, its lane open) is stopped and joined, and one kept after that is
// stopped and joined at once.
TEST(Producer, KeptThreadsAreStoppedAndJoinedBeforeTheRuntimeGoes) {
    Producer p;
    auto start = [&p](ostrel::StopFlag stop, ostrel::FinishedFlag finished) {
        auto t = ostrel::spawn_raw_csi_producer("dev", p.frames.subscribe(), *p.lane_tx, stop, {}, finished);
        EXPECT_TRUE(t.ok());
        // The thread moves out of the test's hands here, so p has nothing to join and only the
        // kept flags can end it. Copies of a StopFlag share one state, which is why the original
        // below sees the cancel.
        ostrel::keep_producer(std::move(t).value(), stop, finished);
    };
    auto running = std::make_shared<std::atomic<bool>>(false);
    // The flag is a temporary, so the test itself cannot stop this thread; the broadcast and the
    // lane stay open as well.
    start(ostrel::StopFlag{}, running);
    ostrel::stop_and_join_producers();
    EXPECT_TRUE(running->load());

    ostrel::StopFlag late_stop;
    auto late = std::make_shared<std::atomic<bool>>(false);
    start(late_stop, late);
    // No wait is needed: once stop_and_join_producers has run, keep_producer cancels and joins
    // before it returns. That state belongs to the process, so a later test here cannot count on a
    // kept producer running on.
    EXPECT_TRUE(late_stop.is_cancelled());
    EXPECT_TRUE(late->load());
}

// A process that ends with a producer still kept (a test, or an exit that skips the daemon's
// join) stops and joins it on the way out instead of being terminated by a joinable thread.
TEST(ProducerDeathTest, AThreadStillKeptWhenTheProcessEndsIsJoined) {
    // The child is a new run of this test alone, so the joining done by the test above does not
    // carry over into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit does not unwind the stack, so the Producer is never destroyed and its broadcast
    // and lane stay open; what is left to stop the thread is the cleanup that runs at exit. Code 2
    // keeps a failed spawn apart from success.
    EXPECT_EXIT(
        {
            Producer p;
            ostrel::StopFlag stop;
            auto finished = std::make_shared<std::atomic<bool>>(false);
            auto t = ostrel::spawn_raw_csi_producer("dev", p.frames.subscribe(), *p.lane_tx, stop, {}, finished);
            if (!t.ok()) std::exit(2);
            ostrel::keep_producer(std::move(t).value(), stop, finished);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
