// A CSI lane that really is full: a producer thread feeds the connection's CSI lane while the
// writer is stuck in a send that the socket does not take. The producer sheds what does not
// fit, counts it, warns about it, and the records that got through carry the gap in `seq`.
#include <gtest/gtest.h>

#include <charconv>
#include <mutex>
#include <string_view>
#include <thread>

#include "agent/writer.hpp"
#include "pool/producer.hpp"
#include "runtime/runtime.hpp"
#include "support/board_sim/frame_encoder.hpp"
#include "support/board_sim/sim_board.hpp"
#include "support/log_capture.hpp"
#include "unit/runtime/harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ostrel::client;
using runtime_test::eventually;
using tessaline::state::Frame;

// A socket whose sends do not complete until released.
class StuckSink final : public WsSink {
public:
    // The locks live in plain helpers, not in the coroutine (g++ 12: see runtime/README.md (C)).
    asio::awaitable<util::Result<void>> send_text(std::string text) override {
        enter();
        co_await released_.cancelled();
        record(std::move(text));
        co_return util::ok();
    }
    asio::awaitable<util::Result<void>> ping() override { co_return util::ok(); }
    asio::awaitable<util::Result<void>> close() override { co_return util::ok(); }

    void release() { released_.cancel(); }
    int entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    // The seq of every CSI record sent, in order.
    std::vector<std::uint64_t> seqs() const;

private:
    void enter() {
        std::lock_guard lock(mutex_);
        ++entered_;
    }
    void record(std::string text) {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
    }

    mutable std::mutex mutex_;
    runtime::CancellationToken released_;
    int entered_ = 0;
    std::vector<std::string> texts_;
};

// Every number that follows `"name":` in `text`, in order.
std::vector<std::uint64_t> numbers(std::string_view text, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":";
    std::vector<std::uint64_t> out;
    for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        std::uint64_t v = 0;
        const char* first = text.data() + at + key.size();
        if (std::from_chars(first, text.data() + text.size(), v).ec == std::errc()) out.push_back(v);
    }
    return out;
}

std::vector<std::uint64_t> StuckSink::seqs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    for (const auto& text : texts_)
        for (auto v : numbers(text, "seq")) out.push_back(v);
    return out;
}

Frame csi_frame(std::uint32_t k) {
    const boardsim::BoardConfig board{};
    auto bytes = boardsim::to_frame(
        boardsim::encode_csi_report_raw(boardsim::envelope_for(board, k), boardsim::report_for(board, k)));
    bytes.pop_back();
    return Frame(bytes.begin(), bytes.end());
}

std::uint64_t field(const std::string& line, std::string_view name) {
    const auto found = numbers(line, name);
    return found.empty() ? ~0ULL : found.front();
}

// On every way out of the test: the socket moves, the producer stops and is joined.
struct Teardown {
    std::shared_ptr<StuckSink> sink;
    ostrel::StopFlag stop;
    std::thread* producer;
    ~Teardown() {
        sink->release();
        stop.cancel();
        if (producer->joinable()) producer->join();
    }
};

TEST(CsiLane, AFullLaneShedsCountsAndWarnsWhileTheSocketIsStuck) {
    testsupport::LogCapture log;
    runtime::Runtime rt{runtime::Runtime::Options{2, 2}};
    auto sink = std::make_shared<StuckSink>();
    auto [outbound, receivers] = make_lanes();
    auto events = runtime::Broadcast<pomerel::PoolServerMsg>::create(kEventBroadcastCapacity);
    auto unanswered = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto writer = runtime::spawn(rt.executor(), [&, lanes = std::move(receivers), rx = events.subscribe()]() mutable
                                 -> asio::awaitable<void> {
        co_await writer_task(sink, std::move(lanes), std::move(rx), unanswered, true, WriterTiming{10s, 20ms});
    });

    // Big enough that the producer never lags behind it: every loss below is shedding.
    auto frames = runtime::Broadcast<Frame>::create(16384);
    ostrel::StopFlag stop;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto producer = ostrel::spawn_csi_producer("dev", frames.subscribe(), tessaline::csi::ChipVariant::Esp32c6,
                                               std::make_shared<quillan::Ze20CsiProfile>(), outbound.csi_tx, stop,
                                               std::nullopt, {}, {1000ms, 50ms}, finished);
    ASSERT_TRUE(producer.ok());
    const Teardown teardown{sink, stop, &producer.value()};

    // The first record leaves in a batch whose send never completes.
    frames.send(csi_frame(0));
    ASSERT_TRUE(eventually([&] { return sink->entered() == 1; }));
    // The lane takes what it holds; the rest is shed. The check that warns runs after a
    // record once its interval has passed: frames keep coming until it has.
    std::uint32_t sent = 1;
    for (; sent <= kCsiLaneCapacity + 700; ++sent) frames.send(csi_frame(sent));
    for (int i = 0; i < 1000 && log.matching("CSI uplink shedding frames").empty(); ++i) {
        frames.send(csi_frame(sent++));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(log.matching("CSI uplink shedding frames").empty());
    const auto warn = log.matching("CSI uplink shedding frames").front();
    EXPECT_GT(field(warn, "shed_delta"), 0u) << warn;
    EXPECT_EQ(field(warn, "lagged_delta"), 0u) << warn;

    // Once the socket moves, what the lane held goes out, and the stream goes on. (A frame the
    // producer had not taken yet when the socket moved may find room: the counts below allow
    // for it.)
    sink->release();
    ASSERT_TRUE(eventually([&] { return sink->seqs().size() >= 1 + kCsiLaneCapacity; }));
    const std::uint32_t last = sent;
    frames.send(csi_frame(last));
    ASSERT_TRUE(eventually([&] {
        const auto seqs = sink->seqs();
        return !seqs.empty() && seqs.back() == last;
    }));
    stop.cancel();
    producer.value().join();
    writer.abort();
    ASSERT_TRUE(eventually([&] { return writer.is_finished(); }));

    // Sent: seq 0 and the lane's worth after it, in order; then only later records, in order.
    // Every seq that never arrived was shed, and the producer counted exactly those.
    const auto seqs = sink->seqs();
    ASSERT_GT(seqs.size(), kCsiLaneCapacity + 1);
    for (std::size_t i = 0; i <= kCsiLaneCapacity; ++i) ASSERT_EQ(seqs[i], i);
    for (std::size_t i = kCsiLaneCapacity + 1; i < seqs.size(); ++i) ASSERT_GT(seqs[i], seqs[i - 1]);
    EXPECT_EQ(seqs.back(), last);
    const std::uint64_t missing = last + 1 - seqs.size();
    EXPECT_GT(missing, 0u);
    const auto done = log.matching("\"message\":\"CSI producer finished\"");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(field(done[0], "received"), last + 1u) << done[0];
    EXPECT_EQ(field(done[0], "shed"), missing) << done[0];
    EXPECT_EQ(field(done[0], "lagged"), 0u) << done[0];
    EXPECT_EQ(field(done[0], "forwarded"), seqs.size()) << done[0];
}

}  // namespace
