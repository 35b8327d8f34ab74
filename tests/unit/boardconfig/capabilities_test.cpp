/*
 * Checks the chip capability table and the helpers built on it: how a chip name finds its row of
 * bands and emitters, which band a channel number falls in, and which radio plan a group of boards
 * can share. The tests are tables of inputs and expected values that call the library directly and
 * share no state. Names go in raw, with mixed case and outer blanks, so the lookup is checked
 * along with the answer. An absent or unknown chip is expected to behave like the classic row,
 * with 2.4 GHz and Ht20.
 */
#include "boardconfig/capabilities.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace {

using boardconfig::Band;
using boardconfig::caps_for;
using boardconfig::Emitter;
using boardconfig::UniformRadio;

// std::span has no operator==, so the views are copied into vectors, which compare element by
// element, order included.
std::vector<Band> bands(std::span<const Band> s) { return {s.begin(), s.end()}; }
std::vector<Emitter> emitters(std::span<const Emitter> s) { return {s.begin(), s.end()}; }

TEST(CapsFor, NormalisesTheNameAndFallsBackToTheClassicRow) {
    struct Case {
        std::optional<std::string> chip;
        std::vector<Band> bands;
        std::vector<Emitter> emitters;
        // Kept apart from bands because the two differ on the C5, which has both bands but sends
        // Ze20 on 2.4 GHz alone.
        std::vector<Band> ze20_bands;
        bool he;
        bool c5_only;
    };
    // The order counts in the comparison: the C5 row must list 5 GHz before 2.4 GHz.
    const std::vector<Band> both{Band::Ghz5, Band::Ghz24};
    const std::vector<Band> low{Band::Ghz24};
    const std::vector<Emitter> ax{Emitter::Ze20, Emitter::Ht40, Emitter::Ht20};
    const std::vector<Emitter> ht20{Emitter::Ht20};
    // White space is trimmed at the ends and case is ignored, but nothing inside the name is
    // forgiven: "ESP32-C6" and "esp32c6 rev1" get the classic row. The em space literal is split
    // because the "e" after \x83 would be read as another hex digit.
    const Case cases[] = {
        {"esp32c5", both, ax, low, true, true},
        {"ESP32C5", both, ax, low, true, true},
        {"esp32c6", low, ax, low, true, false},
        {"\tEsp32C6\r\n", low, ax, low, true, false},
        {"\xe2\x80\x83" "esp32c6", low, ax, low, true, false},  // an em space is Unicode white space
        {"esp32s3", low, ht20, {}, false, false},
        {"  esp32s3  ", low, ht20, {}, false, false},
        {std::nullopt, low, ht20, {}, false, false},
        {"", low, ht20, {}, false, false},
        {"esp32", low, ht20, {}, false, false},
        {"esp32c3", low, ht20, {}, false, false},
        {"ESP32-C6", low, ht20, {}, false, false},
        {"esp32c6 rev1", low, ht20, {}, false, false},
    };
    for (const auto& c : cases) {
        const auto caps = caps_for(c.chip);
        const std::string label = c.chip.value_or("<none>");
        EXPECT_EQ(bands(caps.bands), c.bands) << label;
        EXPECT_EQ(emitters(caps.emitters), c.emitters) << label;
        EXPECT_EQ(bands(caps.ze20_bands), c.ze20_bands) << label;
        EXPECT_EQ(caps.he_capable, c.he) << label;
        EXPECT_EQ(caps.c5_only_flags, c.c5_only) << label;
    }
}

// Band edges are tried from both sides: 14 is in and 15 is out, 35 is out and 36 is in, 177 is in
// and 178 is out.
TEST(BandOfChannel, TwoPointFourAndFiveGigahertzChannelsOnly) {
    const std::pair<std::uint32_t, std::optional<Band>> cases[] = {
        {0, std::nullopt},         {1, Band::Ghz24},          {6, Band::Ghz24},  {14, Band::Ghz24},
        {15, std::nullopt},        {35, std::nullopt},        {36, Band::Ghz5},  {149, Band::Ghz5},
        {177, Band::Ghz5},         {178, std::nullopt},       {255, std::nullopt}, {256, std::nullopt},
        {4294967295u, std::nullopt},
    };
    for (const auto& [channel, band] : cases) EXPECT_EQ(boardconfig::band_of_channel(channel), band) << channel;
}

TEST(ChipCaps, EmitterOnBandNeedsAZe20BandForZe20) {
    struct Case {
        const char* chip;
        Emitter emitter;
        Band band;
        bool expected;
    };
    const Case cases[] = {
        {"esp32c5", Emitter::Ze20, Band::Ghz5, false},  // 5 GHz is a band of the C5, not a ZE20 band
        {"esp32c5", Emitter::Ze20, Band::Ghz24, true},
        {"esp32c5", Emitter::Ht20, Band::Ghz5, true},
        {"esp32c5", Emitter::Ht40, Band::Ghz5, true},
        {"esp32c6", Emitter::Ht20, Band::Ghz5, false},
        {"esp32c6", Emitter::Ze20, Band::Ghz24, true},
        {"esp32s3", Emitter::Ze20, Band::Ghz24, false},
        {"esp32s3", Emitter::Ht40, Band::Ghz24, false},
        {"esp32s3", Emitter::Ht20, Band::Ghz24, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(caps_for(c.chip).supports_emitter_on(c.emitter, c.band), c.expected)
            << c.chip << " " << to_string(c.emitter) << " on " << to_string(c.band);
    }
    // The wider questions, without a band and emitter pair: the C6 has Ht40 but no 5 GHz, and a
    // missing chip has no Ht40.
    EXPECT_TRUE(caps_for("esp32c5").supports_band(Band::Ghz5));
    EXPECT_FALSE(caps_for("esp32c6").supports_band(Band::Ghz5));
    EXPECT_TRUE(caps_for("esp32c6").supports_emitter(Emitter::Ht40));
    EXPECT_FALSE(caps_for(std::nullopt).supports_emitter(Emitter::Ht40));
}

TEST(UniformRadio, PicksThePlanEveryBoardSupports) {
    struct Case {
        std::vector<std::string> chips;
        std::optional<UniformRadio> expected;
    };
    // Both plans sit on channel 6 and differ in the emitter. One S3 or C3 in the group moves it
    // from Ze20 to Ht20, while no boards at all gives no plan.
    const UniformRadio ze20{Band::Ghz24, 6, Emitter::Ze20};
    const UniformRadio ht20{Band::Ghz24, 6, Emitter::Ht20};
    const Case cases[] = {
        {{}, std::nullopt},
        {{"esp32c5"}, ze20},
        {{"esp32c5", "esp32c5"}, ze20},
        {{"esp32c5", "esp32c6"}, ze20},
        {{"esp32c6", "ESP32C5 "}, ze20},
        {{"esp32c6", "esp32s3"}, ht20},
        {{"esp32c5", "esp32c6", "esp32s3"}, ht20},
        {{"esp32c5", "esp32c3"}, ht20},
        {{"esp32s3"}, ht20},
        {{""}, ht20},
    };
    for (const auto& c : cases) {
        // The brackets keep blanks and empty names visible in a failure, as in "[esp32c6][ESP32C5
        // ]".
        std::string label;
        for (const auto& chip : c.chips) label += "[" + chip + "]";
        EXPECT_EQ(boardconfig::uniform_radio(c.chips), c.expected) << label;
    }
}

TEST(UniformRadio, TextForm) {
    EXPECT_EQ(to_string(UniformRadio{Band::Ghz24, 6, Emitter::Ze20}),
              "UniformRadio { band: Ghz24, channel: 6, emitter: Ze20 }");
    EXPECT_EQ(to_string(UniformRadio{Band::Ghz5, 149, Emitter::Ht20}),
              "UniformRadio { band: Ghz5, channel: 149, emitter: Ht20 }");
    EXPECT_EQ(to_string(Emitter::Ht40), "Ht40");
}

}  // namespace
