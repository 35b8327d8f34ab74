/*
 * Checks that only protocol 4 counts as supported: its neighbours, zero, the largest 32-bit value
 * and an absent protocol must all give false.
 */
#include "boardconfig/device_info.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(DeviceInfo, ProtocolSupportedOnlyForFour) {
    const struct {
        std::optional<std::uint32_t> protocol;
        bool expected;
    } cases[] = {{4, true}, {3, false}, {5, false}, {0, false}, {std::nullopt, false}, {0xFFFFFFFFu, false}};
    for (const auto& c : cases) {
        boardconfig::DeviceInfo info;
        info.firmware_version = "1.2.3";
        info.chip = "esp32c6";
        info.protocol = c.protocol;
        // A failing row without a protocol prints 999.
        EXPECT_EQ(info.protocol_supported(), c.expected) << c.protocol.value_or(999);
    }
}

}  // namespace
