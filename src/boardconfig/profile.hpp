#pragma once
// quillan: the edition profile. An edition of the board firmware adds protocols, WiFi modes,
// CSI presets and format-code labels through it; Ze20CsiProfile is the one edition we have.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "boardconfig/extra_args.hpp"

namespace quillan {

// Resolved CSI settings of a preset, shaped like the CSI fields of the firmware defaults.
struct CsiSection {
    std::optional<std::uint32_t> csi;  // acquisition switches: 0 off, anything else on
    std::optional<std::uint32_t> csi_legacy;
    std::optional<std::uint32_t> csi_ht20;
    std::optional<std::uint32_t> csi_ht40;
    std::optional<std::uint32_t> val_scale_cfg;
    boardconfig::ExtraArgs extra_args;
    std::optional<bool> lltf;
    std::optional<bool> htltf;
    std::optional<bool> stbc_htltf;
    std::optional<bool> ltf_merge;
    std::optional<bool> dump_ack;
    std::optional<bool> csi_force_lltf;
    std::optional<bool> csi_vht;

    bool operator==(const CsiSection&) const = default;
};

// Immutable; safe to use from any thread at once.
class CsiProfile {
public:
    virtual ~CsiProfile() = default;

    // Protocol names accepted after the built-in ones.
    virtual std::span<const std::string_view> extra_protocols() const = 0;
    // WiFi mode names accepted after the built-in ones.
    virtual std::span<const std::string_view> extra_wifi_modes() const = 0;
    // The settings a named preset stands for, or nothing for an unknown name.
    virtual std::optional<CsiSection> resolve_preset(std::string_view name) const = 0;
    // The complete "set-csi" line of a named preset, or nothing for an unknown name.
    virtual std::optional<std::string> preset_cli(std::string_view name) const = 0;
    // The label of a decoded record's format code, or nothing.
    virtual std::optional<std::string_view> label_format(std::uint32_t code) const = 0;
};

// The ZE20 (802.11ax, 20 MHz) vocabulary. Names compare exactly and case-sensitively.
class Ze20CsiProfile final : public CsiProfile {
public:
    std::span<const std::string_view> extra_protocols() const override;
    std::span<const std::string_view> extra_wifi_modes() const override;
    std::optional<CsiSection> resolve_preset(std::string_view name) const override;
    std::optional<std::string> preset_cli(std::string_view name) const override;
    std::optional<std::string_view> label_format(std::uint32_t code) const override;
};

}  // namespace quillan
