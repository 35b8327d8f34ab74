// The turns of a board's state changes: they go in the order the places in the board's line
// were taken, whatever order the takers come to wait in.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "pool/run_turns.hpp"
#include "unit/runtime/harness.hpp"

namespace {

using ostrel::RunTurns;
using runtime_test::block_on;
using runtime_test::eventually;

TEST(RunTurns, TurnsGoInTheOrderThePlacesWereTakenAndAnUnusedPlaceLetsTheNextGo) {
    runtime::Runtime rt;
    RunTurns turns;
    auto first = turns.line_up("a");
    auto left_unused = turns.line_up("a");
    auto second = turns.line_up("a");
    auto third = turns.line_up("a");

    // The first turn is held while the others come to wait, the last-placed first.
    auto held = block_on(rt, [&]() { return turns.take(std::move(first)); });
    std::mutex mutex;
    std::vector<int> order;
    std::vector<runtime::TaskHandle> takers;
    auto take = [&](RunTurns::Place place, int n) {
        auto body = [&, place = std::move(place), n]() mutable -> boost::asio::awaitable<void> {
            auto turn = co_await turns.take(std::move(place));
            std::lock_guard lock(mutex);
            order.push_back(n);
        };
        takers.push_back(runtime::spawn(rt.executor(), std::move(body)));
    };
    take(std::move(third), 3);
    take(std::move(second), 2);

    // Another board's line does not wait for this one.
    auto other = block_on(rt, [&]() { return turns.take("b"); });
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(order.empty());
    }

    {
        auto gone = std::move(left_unused);
    }
    {
        auto given_back = std::move(held);
    }
    ASSERT_TRUE(eventually([&] { return takers[0].is_finished() && takers[1].is_finished(); }));
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
}

}  // namespace
