#pragma once
// A board configuration as a client sends it: the WiFi, collection and CSI sections and two
// CSI delivery settings. Plain data: read from JSON, copied, rendered for diagnostics.
//
// An absent optional field is distinct from every value (an empty text or list included) and is
// never sent to the board.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace json {
class Reader;
}

namespace boardconfig {

// Reading from JSON (every record the same way): the value is an object or an array.
// - Object: keys are matched byte for byte with the field names; a field met twice is refused
//   with "duplicate field `name`" before its value is read; other keys are skipped; a missing
//   required field is refused with "missing field `name`". null is an absent optional field.
// - Array: the fields in declaration order, null for an absent optional field; the fields that
//   may be left off the end are the later WifiView ones (inject_period_ms on) and
//   CollectionView's csi_output_enabled. Too few elements give an invalid-length error at the
//   first missing required position; too many are refused.
// `deserialize` reads the next value from `reader`, whether it reads text directly or a held
// value (json::Reader::open_held); `from_json` reads a whole text holding one view.

struct WifiView {
    std::string mode;  // the firmware's WiFi mode name; reading accepts any text
    std::optional<std::uint8_t> channel;
    std::optional<std::string> sta_ssid;
    std::optional<std::string> sta_password;  // never shown by the debug form
    std::optional<std::string> ap_ssid;
    std::optional<std::string> ap_password;  // never shown by the debug form
    std::optional<bool> ap_dhcp;
    std::optional<std::uint8_t> ap_leases;
    std::optional<bool> ap_burst;
    std::optional<std::uint32_t> inject_period_ms;
    std::optional<std::uint32_t> inject_period_us;
    std::optional<std::string> emitter_iface;
    std::optional<std::string> reporting;
    std::optional<std::vector<std::uint32_t>> hop_list;
    std::optional<std::uint32_t> hop_burst;
    std::optional<std::uint32_t> hop_follow_ms;
    std::optional<bool> ze20;

    static util::Result<WifiView> deserialize(json::Reader& reader);

    bool operator==(const WifiView&) const = default;
};

struct CollectionView {
    std::optional<bool> csi_output_enabled;
    std::optional<std::uint64_t> periodicity_hz;
    std::optional<bool> unsolicited;
    std::optional<std::string> phy_rate;
    std::optional<std::string> protocol;
    std::optional<bool> io_tx;
    std::optional<bool> io_rx;

    static util::Result<CollectionView> deserialize(json::Reader& reader);

    bool operator==(const CollectionView&) const = default;
};

struct CsiView {
    std::optional<std::string> preset;
    std::optional<bool> lltf;
    std::optional<bool> htltf;
    std::optional<bool> stbc_htltf;
    std::optional<bool> ltf_merge;
    std::optional<bool> csi;
    std::optional<bool> csi_legacy;
    std::optional<bool> csi_ht20;
    std::optional<bool> csi_ht40;
    std::optional<bool> csi_su;
    std::optional<bool> csi_mu;
    std::optional<bool> csi_dcm;
    std::optional<bool> csi_beamformed;
    std::optional<bool> dump_ack;
    std::optional<bool> csi_force_lltf;
    std::optional<bool> csi_vht;
    std::optional<std::uint32_t> csi_he_stbc;
    std::optional<std::uint32_t> val_scale_cfg;

    static util::Result<CsiView> deserialize(json::Reader& reader);

    bool operator==(const CsiView&) const = default;
};

struct DeviceConfigView {
    WifiView wifi;
    CollectionView collection;
    CsiView csi;
    std::optional<std::string> csi_delivery_mode;
    std::optional<bool> csi_logging_enabled;

    static util::Result<DeviceConfigView> deserialize(json::Reader& reader);
    static util::Result<DeviceConfigView> from_json(std::string_view text);

    // A deep copy that shares nothing with this view.
    DeviceConfigView clone() const { return *this; }

    bool operator==(const DeviceConfigView&) const = default;
};

// Hooks that let json::Reader::read(x) read a view or a section held by another record, also
// as an optional or a list member; the same rules as `deserialize`.
util::Result<void> read_json(json::Reader& reader, DeviceConfigView& out);
util::Result<void> read_json(json::Reader& reader, WifiView& out);
util::Result<void> read_json(json::Reader& reader, CollectionView& out);
util::Result<void> read_json(json::Reader& reader, CsiView& out);

// The one-line debug forms: "CollectionView { csi_output_enabled: Some(true), ... }".
// A present password renders as Some(<hidden>), whatever its text and length.
std::string debug_form(const DeviceConfigView& view);
std::string debug_form(const WifiView& view);
std::string debug_form(const CollectionView& view);
std::string debug_form(const CsiView& view);

void append_debug_form(std::string& out, const DeviceConfigView& view);
void append_debug_form(std::string& out, const WifiView& view);
void append_debug_form(std::string& out, const CollectionView& view);
void append_debug_form(std::string& out, const CsiView& view);

}  // namespace boardconfig
