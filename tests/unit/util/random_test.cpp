#include "util/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

TEST(Uuid, VersionAndVariantBits) {
    for (int i = 0; i < 64; ++i) {
        auto u = util::Uuid::v4();
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
        EXPECT_TRUE(std::regex_match(u.to_string(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << u.to_string();
    }
}

TEST(Uuid, ShapesFixedBytes) {
    std::array<std::uint8_t, 16> raw{};
    raw.fill(0xFF);
    auto u = util::Uuid::v4_from_bytes(raw);
    EXPECT_EQ(u.to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    raw.fill(0x00);
    EXPECT_EQ(util::Uuid::v4_from_bytes(raw).to_string(), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(util::Uuid::v4_from_bytes(raw).short_hex(), "00000000");
}

TEST(Uuid, FreshValuesDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) seen.insert(util::Uuid::v4().to_string());
    EXPECT_EQ(seen.size(), 100u);
}
