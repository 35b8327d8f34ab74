// g++ 12: see runtime/README.md (A).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "agent/writer.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/doorbell.hpp"
#include "runtime/interval.hpp"

namespace ostrel::client {
namespace {

// Room for a batch of typical records in the text it is written into, so that the text is not
// grown step by step.
constexpr std::size_t kBatchTextBytes = kBatchFrames * 512;

}  // namespace

asio::awaitable<util::Result<void>> send_ws(WsSink& sink, const pomerel::PoolServerMsg& msg) {
    std::string text;
    if (auto written = msg.serialize(text); !written.ok()) co_return std::move(written).error();
    auto sent = co_await sink.send_text(std::move(text));
    co_return sent;
}

asio::awaitable<util::Result<void>> flush_batch(WsSink& sink, std::vector<pomerel::PoolCsiFrame>& pending,
                                                std::optional<runtime::Deadline>& deadline) {
    deadline.reset();
    if (pending.empty()) co_return util::ok();
    // Written straight from the pending frames, which keep their memory for the next batch.
    std::string text;
    text.reserve(kBatchTextBytes);
    auto written = pomerel::serialize_csi_batch(pending, text);
    pending.clear();
    if (!written.ok()) co_return std::move(written).error();
    auto sent = co_await sink.send_text(std::move(text));
    co_return sent;
}

namespace {

// The writer's private state and its sources.
class Writer {
public:
    Writer(std::shared_ptr<WsSink> sink, OutboundReceivers lanes, EventReceiver events,
           std::shared_ptr<std::atomic<std::uint32_t>> unanswered, bool batching, WriterTiming timing)
        : sink_(std::move(sink)),
          lanes_(std::move(lanes)),
          events_(std::move(events)),
          unanswered_(std::move(unanswered)),
          batching_(batching),
          timing_(timing),
          keepalive_(timing.keepalive) {
        lanes_.control_rx.set_doorbell(bell_);
        lanes_.csi_rx.set_doorbell(bell_);
        lanes_.media_rx.set_doorbell(bell_);
        events_.set_doorbell(bell_);
        pending_.reserve(kBatchFrames);
    }

    asio::awaitable<void> run() {
        tick_.emplace(co_await asio::this_coro::executor);
        for (;;) {
            bell_.reset();  // every source is polled below; a later ring is kept
            const auto served = co_await serve_one();
            if (served == Served::End) co_return;
            if (served == Served::Something) continue;
            auto wake = keepalive_.next_tick();
            if (deadline_) wake = std::min(wake, *deadline_);
            ring_at(wake);
            // While a batch is filling, frames wake the writer once they would fill it (the
            // deadline flushes it otherwise), not one by one.
            const std::size_t room = batching_ && !pending_.empty() ? kBatchFrames - pending_.size() : 1;
            lanes_.csi_rx.ring_when_queued(room);
            co_await bell_.wait();
        }
    }

private:
    enum class Served { Nothing, Something, End };

    asio::awaitable<Served> serve_one() {
        if (keepalive_.poll(runtime::Clock::now())) co_return co_await keepalive_tick();

        auto event = events_.try_recv();
        switch (event.status()) {
            case runtime::BroadcastStatus::Value:
                co_return ended(co_await send_ws(*sink_, *event));
            case runtime::BroadcastStatus::Lagged:
                co_return Served::Something;  // go on with the oldest event still held
            case runtime::BroadcastStatus::Closed:
                co_return Served::End;
            default:
                break;
        }

        auto control = lanes_.control_rx.try_recv();
        if (control.status() == runtime::RecvStatus::Closed) co_return Served::End;
        if (control) co_return ended(co_await send_ws(*sink_, *control));

        auto csi = lanes_.csi_rx.try_recv();
        if (csi.status() == runtime::RecvStatus::Closed) co_return Served::End;
        if (csi) co_return co_await csi_message(std::move(*csi));

        if (deadline_ && runtime::Clock::now() >= *deadline_)
            co_return ended(co_await flush_batch(*sink_, pending_, deadline_));

        auto media = lanes_.media_rx.try_recv();
        if (media.status() == runtime::RecvStatus::Closed) co_return Served::End;
        if (media) co_return ended(co_await send_ws(*sink_, *media));

        co_return Served::Nothing;
    }

    static Served ended(const util::Result<void>& sent) { return sent.ok() ? Served::Something : Served::End; }

    asio::awaitable<Served> keepalive_tick() {
        if (unanswered_->load() > 1) {
            (void)co_await sink_->close();
            co_return Served::End;
        }
        unanswered_->fetch_add(1);
        co_return ended(co_await sink_->ping());
    }

    // The bell rings at `deadline` (the keep-alive tick or the batch deadline). The timer is
    // set again only when that moves, not for every wait.
    void ring_at(runtime::Deadline deadline) {
        if (tick_set_for_ == deadline) return;
        tick_set_for_ = deadline;
        tick_->expires_at(deadline);  // a wait still pending ends with operation_aborted
        tick_->async_wait([bell = bell_](const boost::system::error_code& ec) {
            if (!ec) bell.ring();
        });
    }

    void add_frame(pomerel::PoolCsiFrame frame) {
        if (pending_.empty()) deadline_ = runtime::Clock::now() + timing_.batch_window;
        pending_.push_back(std::move(frame));
    }

    asio::awaitable<Served> csi_message(pomerel::PoolServerMsg msg) {
        auto* frame = msg.get_if<pomerel::events::CsiFrame>();
        if (!batching_ || !frame) co_return ended(co_await send_ws(*sink_, msg));
        add_frame(std::move(frame->frame));
        // Drain what is already queued without waiting.
        for (;;) {
            if (pending_.size() >= kBatchFrames) co_return ended(co_await flush_batch(*sink_, pending_, deadline_));
            auto next = lanes_.csi_rx.try_recv();
            if (!next) co_return Served::Something;  // empty or closed: seen on a later pass
            if (auto* more = next->get_if<pomerel::events::CsiFrame>()) {
                add_frame(std::move(more->frame));
                continue;
            }
            if (!(co_await flush_batch(*sink_, pending_, deadline_)).ok()) co_return Served::End;
            if (!(co_await send_ws(*sink_, *next)).ok()) co_return Served::End;
        }
    }

    std::shared_ptr<WsSink> sink_;
    OutboundReceivers lanes_;
    EventReceiver events_;
    std::shared_ptr<std::atomic<std::uint32_t>> unanswered_;
    bool batching_;
    WriterTiming timing_;
    runtime::Interval keepalive_;
    runtime::Doorbell bell_;
    std::vector<pomerel::PoolCsiFrame> pending_;
    std::optional<runtime::Deadline> deadline_;
    std::optional<asio::steady_timer> tick_;
    std::optional<runtime::Deadline> tick_set_for_;
};

}  // namespace

asio::awaitable<void> writer_task(std::shared_ptr<WsSink> sink, OutboundReceivers lanes, EventReceiver events,
                                  std::shared_ptr<std::atomic<std::uint32_t>> unanswered_pings, bool csi_batching,
                                  WriterTiming timing) {
    Writer writer(std::move(sink), std::move(lanes), std::move(events), std::move(unanswered_pings), csi_batching,
                  timing);
    co_await writer.run();
}

}  // namespace ostrel::client
