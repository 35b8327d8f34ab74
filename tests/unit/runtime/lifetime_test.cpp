// Waits whose surroundings go away: a receiver destroyed while its task waits, the runtime
// stopped with tasks parked, notifications after the runtime is gone.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "harness.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace {

using namespace runtime_test;
using runtime::Broadcast;
using runtime::BroadcastStatus;
using runtime::Channel;
using runtime::Clock;
using runtime::Oneshot;
using runtime::RecvStatus;
using runtime::Watch;

std::string text(RecvStatus s) {
    switch (s) {
        case RecvStatus::Value: return "value";
        case RecvStatus::Empty: return "empty";
        case RecvStatus::Closed: return "closed";
        case RecvStatus::TimedOut: return "timed out";
    }
    return "?";
}

std::string text(BroadcastStatus s) {
    switch (s) {
        case BroadcastStatus::Value: return "value";
        case BroadcastStatus::Lagged: return "lagged";
        case BroadcastStatus::Empty: return "empty";
        case BroadcastStatus::Closed: return "closed";
        case BroadcastStatus::TimedOut: return "timed out";
    }
    return "?";
}

// What a wait ended with, as text. The wait is started (and its receiver used) by the
// caller; this only awaits it.
asio::awaitable<std::string> ended_with(asio::awaitable<runtime::Received<int>> wait) {
    co_return text((co_await std::move(wait)).status());
}
asio::awaitable<std::string> ended_with(asio::awaitable<runtime::BroadcastReceived<int>> wait) {
    co_return text((co_await std::move(wait)).status());
}
asio::awaitable<std::string> ended_with(asio::awaitable<bool> wait) {
    co_return (co_await std::move(wait)) ? "changed" : "ended";
}

struct Waiting {
    std::atomic<bool> parked{false};
    std::atomic<bool> done{false};
    std::string seen;  // written by the task before `done`
};

// Starts `wait()` (which starts a wait and returns ended_with() of it) in a task, lets it
// park, runs `gone()` and returns what the wait saw, or nothing when it did not end.
template <class Wait>
std::optional<std::string> seen_after(runtime::Runtime& rt, Wait wait, const std::function<void()>& gone) {
    auto w = std::make_shared<Waiting>();
    (void)runtime::spawn(rt.executor(), [w, wait = std::move(wait)]() mutable -> asio::awaitable<void> {
        auto waiting = wait();
        w->parked = true;
        w->seen = co_await std::move(waiting);
        w->done = true;
    });
    EXPECT_TRUE(eventually([&] { return w->parked.load(); }));
    std::this_thread::sleep_for(20ms);  // well into its wait
    gone();
    if (!eventually([&] { return w->done.load(); }, 5000ms)) return std::nullopt;
    return w->seen;
}

const auto far = [] { return Clock::now() + std::chrono::hours(1); };

// The receiving side goes away (and then every sender) while a task waits on it: the task is
// woken and sees Closed, instead of staying parked for ever.
TEST(ReceiverGone, WakesTheTaskWaitingOnItWhichSeesClosed) {
    runtime::Runtime rt(small_runtime());
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> run;
    };
    const std::vector<Case> cases = {
        {"channel receiver destroyed",
         [&] {
             auto [tx, rx] = Channel<int>::bounded(4);
             auto sender = std::make_shared<std::optional<Channel<int>::Sender>>(std::move(tx));
             auto receiver = std::make_shared<std::optional<Channel<int>::Receiver>>(std::move(rx));
             return seen_after(
                 rt, [receiver] { return ended_with((*receiver)->recv_until(far())); },
                 [&] {
                     receiver->reset();
                     sender->reset();
                 });
         }},
        {"channel receiver move-assigned",
         [&] {
             auto [tx, rx] = Channel<int>::bounded(4);
             auto [other_tx, other_rx] = Channel<int>::bounded(4);
             auto sender = std::make_shared<std::optional<Channel<int>::Sender>>(std::move(tx));
             auto receiver = std::make_shared<Channel<int>::Receiver>(std::move(rx));
             auto replacement = std::make_shared<Channel<int>::Receiver>(std::move(other_rx));
             return seen_after(
                 rt, [receiver] { return ended_with(receiver->recv_until(far())); },
                 [&] {
                     *receiver = std::move(*replacement);
                     sender->reset();
                 });
         }},
        {"oneshot receiver destroyed",
         [&] {
             auto [tx, rx] = Oneshot<int>::create();
             auto sender = std::make_shared<std::optional<Oneshot<int>::Sender>>(std::move(tx));
             auto receiver = std::make_shared<std::optional<Oneshot<int>::Receiver>>(std::move(rx));
             return seen_after(
                 rt, [receiver] { return ended_with((*receiver)->recv_until(far())); },
                 [&] {
                     receiver->reset();
                     sender->reset();
                 });
         }},
        {"broadcast receiver destroyed",
         [&] {
             auto sender = std::make_shared<std::optional<Broadcast<int>::Sender>>(Broadcast<int>::create(4));
             auto receiver = std::make_shared<std::optional<Broadcast<int>::Receiver>>((*sender)->subscribe());
             return seen_after(
                 rt, [receiver] { return ended_with((*receiver)->recv_until(far())); },
                 [&] {
                     receiver->reset();
                     (void)(*sender)->send(1);
                     sender->reset();
                 });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), std::optional<std::string>("closed"));
    }
}

// The wait keeps the receiver's seen version itself: destroying the receiver while it waits
// ends the wait (false) and a later send touches nothing of the gone receiver.
TEST(ReceiverGone, WatchReceiverDestroyedWhileWaitingEndsTheWait) {
    runtime::Runtime rt(small_runtime());
    auto [tx, rx] = Watch<int>::create(0);
    auto receiver = std::make_shared<std::unique_ptr<Watch<int>::Receiver>>(
        std::make_unique<Watch<int>::Receiver>(std::move(rx)));
    auto seen = seen_after(
        rt, [receiver] { return ended_with((*receiver)->changed()); },
        [&] {
            receiver->reset();
            tx.send(1);
        });
    EXPECT_EQ(seen, std::optional<std::string>("ended"));
}

// Tasks parked on every kind of wait of the kit, each holding something whose destructor
// must run.
struct Parked {
    std::atomic<int> parked{0};
    std::atomic<int> aborted{0};
    std::atomic<int> destroyed{0};
};

struct Guard {
    std::atomic<int>* destroyed;
    ~Guard() { ++*destroyed; }
};

template <class Wait>
void park_task(runtime::Runtime& rt, Parked& p, Wait wait) {
    (void)runtime::spawn(rt.executor(), [&p, wait = std::move(wait)]() mutable -> asio::awaitable<void> {
        Guard guard{&p.destroyed};
        ++p.parked;
        try {
            co_await wait();
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) ++p.aborted;
            throw;
        }
    });
}

TEST(RuntimeStop, EndsEveryParkedWaitWithAbortSoTasksUnwind) {
    auto [ch_tx, ch_rx] = Channel<int>::bounded(1);             // empty: a receive waits
    auto [full_tx, full_rx] = Channel<int>::bounded(1);
    ASSERT_EQ(full_tx.try_send(0), runtime::SendStatus::Sent);  // full: a send waits
    auto bc_tx = Broadcast<int>::create(4);
    auto bc_rx = bc_tx.subscribe();
    auto [os_tx, os_rx] = Oneshot<int>::create();
    auto [w_tx, w_rx] = Watch<int>::create(0);
    runtime::Doorbell bell;
    runtime::CancellationToken token;

    Parked p;
    {
        runtime::Runtime rt(small_runtime());
        park_task(rt, p, [&ch_rx = ch_rx]() -> asio::awaitable<void> { (void)co_await ch_rx.recv_until(far()); });
        park_task(rt, p, [tx = full_tx]() -> asio::awaitable<void> { (void)co_await tx.send(1); });
        park_task(rt, p, [&bc_rx]() -> asio::awaitable<void> { (void)co_await bc_rx.recv(); });
        park_task(rt, p, [&os_rx = os_rx]() -> asio::awaitable<void> { (void)co_await os_rx.recv(); });
        park_task(rt, p, [&w_rx = w_rx]() -> asio::awaitable<void> { (void)co_await w_rx.changed(); });
        park_task(rt, p, [&bell]() -> asio::awaitable<void> { co_await bell.wait(); });
        park_task(rt, p, [&token]() -> asio::awaitable<void> { co_await token.cancelled(); });
        ASSERT_TRUE(eventually([&] { return p.parked.load() == 7; }));
        std::this_thread::sleep_for(20ms);
        rt.stop();
        EXPECT_EQ(p.aborted.load(), 7);
        EXPECT_EQ(p.destroyed.load(), 7);
    }
    // Nothing was taken or queued by the aborted waits.
    EXPECT_EQ(*full_rx.try_recv(), 0);
    EXPECT_EQ(full_rx.try_recv().status(), RecvStatus::Empty);
    EXPECT_EQ(ch_tx.try_send(5), runtime::SendStatus::Sent);
    EXPECT_EQ(*ch_rx.try_recv(), 5);
}

// A notification after the context is gone (a sender dropped late, try_send from a plain
// thread, a ring) does nothing; a task still parked when a bare context is destroyed is
// destroyed with it.
TEST(RuntimeGone, LaterNotificationsDoNothing) {
    for (bool bare : {false, true}) {
        SCOPED_TRACE(bare ? "bare io_context destroyed" : "runtime destroyed");
        auto [tx, rx] = Channel<int>::bounded(4);
        runtime::Doorbell bell;
        Parked p;
        auto on_channel = [&p, &rx = rx]() -> asio::awaitable<void> {
            Guard guard{&p.destroyed};
            ++p.parked;
            (void)co_await rx.recv();
        };
        auto on_bell = [&p, &bell]() -> asio::awaitable<void> {
            Guard guard{&p.destroyed};
            ++p.parked;
            co_await bell.wait();
        };
        if (bare) {
            asio::io_context io;
            asio::co_spawn(io, on_channel, asio::detached);
            asio::co_spawn(io, on_bell, asio::detached);
            io.poll();
            ASSERT_EQ(p.parked.load(), 2);
        } else {
            runtime::Runtime rt(small_runtime());
            (void)runtime::spawn(rt.executor(), on_channel);
            (void)runtime::spawn(rt.executor(), on_bell);
            ASSERT_TRUE(eventually([&] { return p.parked.load() == 2; }));
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(p.destroyed.load(), 2);
        std::thread late([&bell, tx = std::move(tx)]() mutable {
            EXPECT_EQ(tx.try_send(7), runtime::SendStatus::Sent);
            bell.ring();
            auto last = std::move(tx);
        });
        late.join();
        EXPECT_EQ(*rx.try_recv(), 7);
        EXPECT_EQ(rx.try_recv().status(), RecvStatus::Closed);
        EXPECT_TRUE(bell.try_take());
    }
}

}  // namespace
