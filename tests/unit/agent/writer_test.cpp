// The outbound writer against a recording sink: priorities, batching, keep-alive and its end.
#include "agent/writer.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "runtime/runtime.hpp"
#include "unit/runtime/harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ostrel::client;
using runtime_test::eventually;
namespace ev = pomerel::events;

// Records what the writer sends; can be told to fail from the n-th text on, and to have every
// ping answered at once.
class RecordingSink final : public WsSink {
public:
    struct Sent {
        std::string kind;  // "ping", "close" or the event name
        std::vector<std::uint64_t> seqs;  // the CSI records' seq numbers, in order
        std::chrono::steady_clock::time_point at;
        std::string text;
    };

    asio::awaitable<util::Result<void>> send_text(std::string text) override {
        std::lock_guard lock(mutex_);
        if (fail_from_ && texts_ + 1 >= *fail_from_) co_return util::Error("broken pipe");
        ++texts_;
        static const std::regex event_re("^\\{\"event\":\"([a-z_]+)\"");
        static const std::regex seq_re("\"seq\":([0-9]+)");
        std::smatch m;
        Sent s{"?", {}, std::chrono::steady_clock::now(), text};
        if (std::regex_search(text, m, event_re)) s.kind = m[1];
        for (std::sregex_iterator it(text.begin(), text.end(), seq_re), end; it != end; ++it)
            s.seqs.push_back(std::stoull((*it)[1]));
        sent_.push_back(std::move(s));
        co_return util::ok();
    }
    asio::awaitable<util::Result<void>> ping() override {
        std::lock_guard lock(mutex_);
        sent_.push_back(Sent{"ping", {}, std::chrono::steady_clock::now(), ""});
        if (pongs_) pongs_->store(0);  // as the read side does for every pong
        co_return util::ok();
    }
    asio::awaitable<util::Result<void>> close() override {
        std::lock_guard lock(mutex_);
        sent_.push_back(Sent{"close", {}, std::chrono::steady_clock::now(), ""});
        co_return util::ok();
    }

    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // What was sent apart from pings.
    std::vector<Sent> messages() const {
        std::vector<Sent> out;
        for (auto& s : sent())
            if (s.kind != "ping") out.push_back(s);
        return out;
    }
    void fail_from(int n) {
        std::lock_guard lock(mutex_);
        fail_from_ = n;
    }
    // Every ping is answered before the next tick: `unanswered` goes back to zero.
    void answer_pings(std::shared_ptr<std::atomic<std::uint32_t>> unanswered) {
        std::lock_guard lock(mutex_);
        pongs_ = std::move(unanswered);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    int texts_ = 0;
    std::optional<int> fail_from_;
    std::shared_ptr<std::atomic<std::uint32_t>> pongs_;
};

pomerel::PoolServerMsg frame(std::uint64_t seq) {
    pomerel::PoolCsiFrame f;
    f.device = "dev";
    f.seq = seq;
    return ev::CsiFrame{f};
}

pomerel::PoolServerMsg raw(std::uint64_t n) {
    const std::uint8_t byte = static_cast<std::uint8_t>(n);
    return ev::RawCsiFrame{pomerel::PoolRawCsiFrame::from_bytes("dev", std::span<const std::uint8_t>(&byte, 1))};
}

// One connection's writer with its lanes, the event broadcast and a recording sink.
struct WriterRig {
    explicit WriterRig(bool batching, WriterTiming timing = {10s, 100ms}) : batching(batching), timing(timing) {
        auto [out, in] = make_lanes();
        outbound.emplace(std::move(out));
        receivers.emplace(std::move(in));
        event_rx.emplace(events.subscribe());
    }

    void start() {
        task = runtime::spawn(rt.executor(), [this]() -> asio::awaitable<void> {
            co_await writer_task(sink, std::move(*receivers), std::move(*event_rx), unanswered, batching, timing);
        });
    }
    bool finished(std::chrono::milliseconds limit = 5000ms) {
        return eventually([&] { return task->is_finished(); }, limit);
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (auto& s : sink->messages()) out.push_back(s.kind);
        return out;
    }

    runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
    bool batching;
    WriterTiming timing;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    EventSender events = runtime::Broadcast<pomerel::PoolServerMsg>::create(kEventBroadcastCapacity);
    std::optional<Outbound> outbound;
    std::optional<OutboundReceivers> receivers;
    std::optional<EventReceiver> event_rx;
    std::shared_ptr<std::atomic<std::uint32_t>> unanswered = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::optional<runtime::TaskHandle> task;
};

TEST(Writer, ServesPingThenEventsThenRepliesThenCsi) {
    WriterRig rig(false);
    ASSERT_EQ(rig.outbound->media_tx.try_send(ev::RunStarted{"media"}), runtime::SendStatus::Sent);
    ASSERT_EQ(rig.outbound->csi_tx.try_send(frame(0)), runtime::SendStatus::Sent);
    ASSERT_EQ(rig.outbound->control_tx.try_send(ev::ConfigApplied{"dev"}), runtime::SendStatus::Sent);
    ASSERT_EQ(rig.events.send(ev::DeviceDetached{"gone"}), 1u);
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.sink->sent().size() == 5; }));
    const auto sent = rig.sink->sent();
    std::vector<std::string> kinds;
    for (auto& s : sent) kinds.push_back(s.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"ping", "device_detached", "config_applied", "csi_frame", "run_started"}));
}

struct BatchCase {
    const char* name;
    bool batching;
    std::vector<int> queued;  // >= 0: a csi_frame with that seq; < 0: a raw frame
    // What leaves, in order: "csi_frame:<seq>", "raw_csi_frame", "csi_batch:<seq,seq,...>".
    std::vector<std::string> expected;
};

std::string describe(const RecordingSink::Sent& s) {
    if (s.kind == "csi_frame") return "csi_frame:" + std::to_string(s.seqs.at(0));
    if (s.kind != "csi_batch") return s.kind;
    std::string out = "csi_batch:";
    for (std::size_t i = 0; i < s.seqs.size(); ++i) out += (i ? "," : "") + std::to_string(s.seqs[i]);
    return out;
}

std::string batch_of(int from, int to) {
    std::string out = "csi_batch:";
    for (int i = from; i <= to; ++i) out += (i > from ? "," : "") + std::to_string(i);
    return out;
}

TEST(Writer, BatchesFramesOnlyForAgentsThatTakeThem) {
    std::vector<int> forty;
    for (int i = 0; i < 40; ++i) forty.push_back(i);
    const BatchCase cases[] = {
        {"batching off: one event per frame", false, {0, 1, 2}, {"csi_frame:0", "csi_frame:1", "csi_frame:2"}},
        {"a single frame waits for its deadline", true, {7}, {"csi_batch:7"}},
        {"sixteen frames leave at once", true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {batch_of(0, 15)}},
        {"forty frames: 16, 16, then 8 at the deadline", true, forty, {batch_of(0, 15), batch_of(16, 31), batch_of(32, 39)}},
        {"a raw frame met while draining flushes the batch first", true, {0, 1, -1, 2},
         {"csi_batch:0,1", "raw_csi_frame", "csi_batch:2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What leaves at once is told from what waits for the window without racing a clock:
        // where nothing is to wait, the window is a day, and a message that waited for it
        // would never come.
        const std::string& last = c.expected.back();
        const bool last_waits = last.starts_with("csi_batch:") &&
                                static_cast<std::size_t>(std::count(last.begin(), last.end(), ',')) + 1 < kBatchFrames;
        const std::chrono::milliseconds window = last_waits ? 1s : 24h;
        WriterRig rig(c.batching, WriterTiming{10s, window});
        for (int q : c.queued) ASSERT_EQ(rig.outbound->csi_tx.try_send(q >= 0 ? frame(q) : raw(0)), runtime::SendStatus::Sent);
        const auto queued_at = std::chrono::steady_clock::now();
        rig.start();
        ASSERT_TRUE(eventually([&] { return rig.sink->messages().size() >= c.expected.size(); }));
        std::this_thread::sleep_for(150ms);  // nothing more may follow
        std::vector<std::string> got;
        for (auto& s : rig.sink->messages()) got.push_back(describe(s));
        EXPECT_EQ(got, c.expected);
        // A last batch below sixteen frames waits for its deadline.
        const auto msgs = rig.sink->messages();
        ASSERT_FALSE(msgs.empty());
        if (last_waits) {
            EXPECT_GE(msgs.back().at - queued_at, window);
        }
    }
}

TEST(Writer, RawFrameOvertakesFramesWaitingInTheBatch) {
    // A batch that is not full waits a day: only a full one leaves.
    WriterRig rig(true, WriterTiming{10s, 24h});
    // Frame 0, and an event on the lane served after the CSI lane: once the event has left,
    // frame 0 waits in the batch.
    ASSERT_EQ(rig.outbound->csi_tx.try_send(frame(0)), runtime::SendStatus::Sent);
    ASSERT_EQ(rig.outbound->media_tx.try_send(ev::RunStarted{"media"}), runtime::SendStatus::Sent);
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.sink->messages().size() == 1; }));
    ASSERT_EQ(rig.outbound->csi_tx.try_send(raw(1)), runtime::SendStatus::Sent);
    for (int seq = 1; seq < static_cast<int>(kBatchFrames); ++seq)
        ASSERT_EQ(rig.outbound->csi_tx.try_send(frame(seq)), runtime::SendStatus::Sent);
    ASSERT_TRUE(eventually([&] { return rig.sink->messages().size() == 3; }));
    std::vector<std::string> got;
    for (auto& s : rig.sink->messages()) got.push_back(describe(s));
    EXPECT_EQ(got, (std::vector<std::string>{"run_started", "raw_csi_frame", batch_of(0, 15)}));
}

TEST(Writer, ClosesAtTheTickThatFindsTwoPingsUnanswered) {
    {
        // The first ping goes at once: with a day between pings a first ping that waited
        // would never come.
        WriterRig rig(false, WriterTiming{24h, 25ms});
        rig.start();
        ASSERT_TRUE(eventually([&] { return !rig.sink->sent().empty(); }));
        EXPECT_EQ(rig.sink->sent()[0].kind, "ping");
    }
    WriterRig rig(false, WriterTiming{200ms, 25ms});
    const auto start = std::chrono::steady_clock::now();
    rig.start();
    ASSERT_TRUE(rig.finished());
    const auto sent = rig.sink->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].kind, "ping");
    EXPECT_EQ(sent[1].kind, "ping");
    EXPECT_EQ(sent[2].kind, "close");
    EXPECT_GE(sent[1].at - start, 190ms);
    EXPECT_GE(sent[2].at - start, 390ms);
    // The writer is gone: its lanes are closed.
    EXPECT_TRUE(rig.outbound->control_tx.is_closed());
}

TEST(Writer, PongsKeepTheConnectionUp) {
    WriterRig rig(false, WriterTiming{50ms, 25ms});
    rig.sink->answer_pings(rig.unanswered);
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.sink->sent().size() >= 5; }));
    EXPECT_FALSE(rig.task->is_finished());
    const auto sent = rig.sink->sent();
    EXPECT_GE(sent.size(), 5u);
    for (auto& s : sent) EXPECT_EQ(s.kind, "ping");
    rig.task->abort();
    EXPECT_TRUE(rig.finished());
}

TEST(Writer, LaggingEventReceiverSkipsLostEventsAndStaysUp) {
    WriterRig rig(false);
    for (int i = 0; i < 300; ++i) (void)rig.events.send(ev::DeviceDetached{std::to_string(i)});
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.sink->messages().size() == kEventBroadcastCapacity; }));
    const auto msgs = rig.sink->messages();
    EXPECT_NE(msgs.front().text.find("\"44\""), std::string::npos);  // the oldest event still held
    EXPECT_NE(msgs.back().text.find("\"299\""), std::string::npos);
    ASSERT_EQ(rig.outbound->control_tx.try_send(ev::RunStopped{"dev"}), runtime::SendStatus::Sent);
    ASSERT_TRUE(eventually([&] { return rig.sink->messages().size() == kEventBroadcastCapacity + 1; }));
    EXPECT_FALSE(rig.task->is_finished());
    rig.task->abort();
}

TEST(Writer, SendFailureEndsTheWriterAndDropsThePendingBatch) {
    WriterRig rig(true, WriterTiming{10s, 24h});
    rig.sink->fail_from(3);
    // Once the event on the lane served after the CSI lane has left, frame 0 waits in the batch.
    ASSERT_EQ(rig.outbound->csi_tx.try_send(frame(0)), runtime::SendStatus::Sent);
    ASSERT_EQ(rig.outbound->media_tx.try_send(ev::RunStarted{"media"}), runtime::SendStatus::Sent);
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.sink->messages().size() == 1; }));
    ASSERT_EQ(rig.outbound->control_tx.try_send(ev::RunStarted{"a"}), runtime::SendStatus::Sent);
    ASSERT_EQ(rig.outbound->control_tx.try_send(ev::RunStarted{"b"}), runtime::SendStatus::Sent);
    ASSERT_TRUE(rig.finished());
    EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"run_started", "run_started"}));
    EXPECT_EQ(rig.outbound->csi_tx.try_send(frame(1)), runtime::SendStatus::Closed);
}

}  // namespace
