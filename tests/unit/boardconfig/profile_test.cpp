/*
 * Pins what Ze20CsiProfile adds: one protocol, two wifi modes, one preset and two format labels.
 * The preset has two sides, a command line from preset_cli and a CsiSection from resolve_preset,
 * and both must know the same name. Whatever the profile does not know gives nullopt.
 */
#include "boardconfig/profile.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using quillan::Ze20CsiProfile;

// Copies the views into strings so that they compare directly with a vector of expected names.
std::vector<std::string> names(std::span<const std::string_view> s) { return {s.begin(), s.end()}; }

TEST(Ze20CsiProfile, AddsTheAxProtocolAndTheZe20Modes) {
    const Ze20CsiProfile profile;
    EXPECT_EQ(names(profile.extra_protocols()), std::vector<std::string>{"ax"});
    EXPECT_EQ(names(profile.extra_wifi_modes()), (std::vector<std::string>{"ze20-emitter", "ze20-receiver"}));
}

TEST(Ze20CsiProfile, KnowsOnlyTheZe20PresetSpelledExactly) {
    const Ze20CsiProfile profile;
    EXPECT_EQ(profile.preset_cli("ze20"), "set-csi --preset=ze20");
    // Near misses in case, blanks and length: the name is neither trimmed nor lowered before it is
    // matched.
    for (const char* name : {"default", "ZE20", "ze20 ", " ze20", "", "ze2"}) {
        EXPECT_EQ(profile.preset_cli(name), std::nullopt) << name;
        EXPECT_EQ(profile.resolve_preset(name), std::nullopt) << name;
    }
}

TEST(Ze20CsiProfile, ResolvesTheZe20PresetToItsSettings) {
    const auto section = Ze20CsiProfile().resolve_preset("ze20");
    ASSERT_TRUE(section.has_value());
    quillan::CsiSection expected;
    expected.csi = 1;
    expected.csi_legacy = 0;
    expected.csi_ht20 = 0;
    expected.csi_ht40 = 0;
    expected.val_scale_cfg = 2;
    expected.extra_args = {
        {"csi-beamformed", std::uint64_t{1}}, {"csi-dcm", std::uint64_t{1}},     {"csi-he-stbc", std::uint64_t{2}},
        {"csi-mu", std::uint64_t{1}},         {"csi-su", std::uint64_t{1}},
    };
    expected.dump_ack = false;
    expected.csi_force_lltf = false;
    expected.csi_vht = false;
    // Comparing the whole section also covers members not set above, which must be absent and not
    // merely off.
    EXPECT_EQ(*section, expected);
    EXPECT_FALSE(section->lltf.has_value());
    EXPECT_FALSE(section->ltf_merge.has_value());
}

TEST(Ze20CsiProfile, LabelsFormatCodesFourAndFive) {
    const Ze20CsiProfile profile;
    EXPECT_EQ(profile.label_format(4), "Ze20Su");
    EXPECT_EQ(profile.label_format(5), "Ze20Mu");
    for (std::uint32_t code : {0u, 1u, 3u, 6u, 0xFFFFFFFFu}) EXPECT_EQ(profile.label_format(code), std::nullopt) << code;
}

// Calls go through a shared pointer to the const base class, so they must reach the overrides.
TEST(Ze20CsiProfile, WorksThroughTheInterface) {
    const std::shared_ptr<const quillan::CsiProfile> shared = std::make_shared<Ze20CsiProfile>();
    EXPECT_EQ(shared->label_format(4), "Ze20Su");
    EXPECT_EQ(names(shared->extra_protocols()), std::vector<std::string>{"ax"});
}

}  // namespace
