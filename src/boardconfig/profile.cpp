/*
 * Answers questions about the edition's names from fixed tables, giving nullopt for a preset name
 * or format code it does not know.
 */
#include "boardconfig/profile.hpp"

#include <array>

namespace quillan {

namespace {
// These tables have static storage, so the spans returned below stay valid for the whole run.
constexpr std::array<std::string_view, 1> kProtocols{"ax"};
constexpr std::array<std::string_view, 2> kWifiModes{"ze20-emitter", "ze20-receiver"};
constexpr std::string_view kPreset = "ze20";
}  // namespace

std::span<const std::string_view> Ze20CsiProfile::extra_protocols() const { return kProtocols; }

std::span<const std::string_view> Ze20CsiProfile::extra_wifi_modes() const { return kWifiModes; }

std::optional<CsiSection> Ze20CsiProfile::resolve_preset(std::string_view name) const {
    if (name != kPreset) return std::nullopt;
    CsiSection s;
    s.csi = 1;
    s.csi_legacy = 0;
    s.csi_ht20 = 0;
    s.csi_ht40 = 0;
    s.val_scale_cfg = 2;
    // These settings have no member in CsiSection, so they travel as extra options. The explicit
    // std::uint64_t picks the number alternative, written as "1" where a bool would be written
    // "on". The four LTF members, lltf to ltf_merge, stay unset.
    s.extra_args = {
        {"csi-su", std::uint64_t{1}},  {"csi-mu", std::uint64_t{1}},      {"csi-dcm", std::uint64_t{1}},
        {"csi-beamformed", std::uint64_t{1}}, {"csi-he-stbc", std::uint64_t{2}},
    };
    s.dump_ack = false;
    s.csi_force_lltf = false;
    s.csi_vht = false;
    return s;
}

std::optional<std::string> Ze20CsiProfile::preset_cli(std::string_view name) const {
    if (name != kPreset) return std::nullopt;
    return std::string("set-csi --preset=ze20");
}

std::optional<std::string_view> Ze20CsiProfile::label_format(std::uint32_t code) const {
    switch (code) {
        case 4: return "Ze20Su";
        case 5: return "Ze20Mu";
        default: return std::nullopt;
    }
}

}  // namespace quillan
