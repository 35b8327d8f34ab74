#include "util/clock.hpp"

#include <gtest/gtest.h>

TEST(Clock, MillisecondsSinceEpochTruncateAndClampAtZero) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(util::ms_since_epoch(epoch + microseconds(1'999'900)), 1999);
    EXPECT_EQ(util::ms_since_epoch(epoch - seconds(5)), 0);
    EXPECT_EQ(util::ms_since_epoch(epoch), 0);
    EXPECT_GT(util::now_ms(), 1'700'000'000'000);
}
