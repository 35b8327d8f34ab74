#pragma once
// The firmware's configuration sections, each composed into one command line, and the
// firmware's own default configuration.
//
// A command line is the command word followed by options written " --name=value", with no line
// end. A composer returns the line, or one complete sentence saying why it cannot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "boardconfig/extra_args.hpp"
#include "boardconfig/profile.hpp"
#include "util/error.hpp"

namespace boardconfig {

// Whether the firmware reports the frames it receives in the chosen WiFi mode.
enum class Reporting : std::uint8_t { Report, None };

// "report", "none".
std::string_view to_string(Reporting reporting);

// "set-wifi"; fields in the order their options are written.
struct WifiConfig {
    std::string mode;
    std::optional<std::string> sta_ssid;  // at most 32 bytes each, quoted
    std::optional<std::string> sta_password;
    std::optional<std::string> ap_ssid;
    std::optional<std::string> ap_password;
    std::optional<bool> ap_dhcp;
    std::optional<std::uint8_t> ap_leases;  // 1 to 8
    std::optional<bool> ap_burst;
    std::optional<std::uint8_t> channel;  // absent: the chip's default, or none for "station"
    std::optional<std::string> emitter_iface;  // "sta" or "ap"
    std::optional<Reporting> reporting;
    ExtraArgs extra_args;

    util::Result<std::string> to_cli_command(std::optional<std::string_view> chip,
                                             const quillan::CsiProfile& profile) const;
};

// "set-measurement".
struct MeasurementConfig {
    std::uint64_t periodicity_hz = 0;
    std::optional<bool> unsolicited;

    std::string to_cli_command() const;
};

// "set-csi-output", whose flag is written "true" or "false".
struct CsiOutputConfig {
    bool enabled = false;

    std::string to_cli_command() const;
};

// "set-rate". The rate goes to the board unquoted: blanks and control characters are refused.
struct RateConfig {
    std::string rate;

    util::Result<std::string> to_cli_command() const;
};

// "set-protocol"; the protocol is sent lower-cased.
struct ProtocolConfig {
    std::string protocol;

    util::Result<std::string> to_cli_command(const quillan::CsiProfile& profile) const;
};

// "set-io-tasks"; at least one of the two must be present.
struct IoTasksConfig {
    std::optional<bool> tx;
    std::optional<bool> rx;

    util::Result<std::string> to_cli_command() const;
};

// "set-csi". An extra entry named "preset" names a preset instead of an option; a preset line
// carries nothing else.
struct CsiConfig {
    std::optional<bool> lltf;
    std::optional<bool> htltf;
    std::optional<bool> stbc_htltf;
    std::optional<bool> ltf_merge;
    std::optional<bool> csi;
    std::optional<bool> csi_legacy;
    std::optional<bool> csi_ht20;
    std::optional<bool> csi_ht40;
    std::optional<bool> dump_ack;
    std::optional<bool> csi_force_lltf;
    std::optional<bool> csi_vht;
    std::optional<std::uint32_t> val_scale_cfg;
    ExtraArgs extra_args;

    util::Result<std::string> to_cli_command(const quillan::CsiProfile& profile) const;
};

// "set-csi-delivery"; at least one of the two must be present.
struct CsiDeliveryConfig {
    std::optional<std::string> mode;  // "off", "callback", "async" or "raw"
    std::optional<bool> logging;

    util::Result<std::string> to_cli_command() const;
};

// The collection part of the firmware defaults.
struct CollectionSection {
    std::optional<std::uint64_t> periodicity_hz;
    std::optional<std::string> phy_rate;
    std::optional<std::string> protocol;
    std::optional<bool> csi_output_enabled;
    std::optional<bool> unsolicited;
    std::optional<bool> io_tx;
    std::optional<bool> io_rx;

    bool operator==(const CollectionSection&) const = default;
};

// The WiFi part of the firmware defaults; it has no station password.
struct WifiSection {
    std::optional<std::string> mode;
    std::optional<std::string> sta_ssid;
    std::optional<std::string> ap_ssid;
    std::optional<std::string> ap_password;
    std::optional<std::uint8_t> channel;
    std::optional<std::uint8_t> ap_leases;
    std::optional<bool> ap_dhcp;
    std::optional<bool> ap_burst;

    bool operator==(const WifiSection&) const = default;
};

// The configuration the board firmware starts with.
struct DeviceConfig {
    CollectionSection collection;
    WifiSection wifi;
    std::optional<std::uint32_t> csi;  // 0 off, anything else on
    std::optional<std::uint32_t> csi_legacy;
    std::optional<std::uint32_t> csi_ht20;
    std::optional<std::uint32_t> csi_ht40;
    std::optional<std::uint32_t> val_scale_cfg;
    std::optional<bool> lltf;
    std::optional<bool> htltf;
    std::optional<bool> stbc_htltf;
    std::optional<bool> ltf_merge;
    std::optional<bool> dump_ack;
    std::optional<bool> csi_force_lltf;
    std::optional<bool> csi_vht;
    std::optional<std::string> csi_delivery_mode;
    std::optional<bool> csi_logging_enabled;

    // The same for every chip but for the WiFi channel (default_wifi_channel).
    static DeviceConfig firmware_defaults_for_chip(std::optional<std::string_view> chip);

    bool operator==(const DeviceConfig&) const = default;
};

// Every client text written to the board's console goes through one of these two: a control
// character (C0, DEL, C1) would reach the console itself, where it ends, erases or interrupts the
// line. A refusal names the field.
//
// Quoted: the text in single quotes, or in double quotes when it holds an apostrophe. Nothing
// inside is escaped: a control character, or both quote kinds at once, is refused.
util::Result<std::string> quote_cli_arg(std::string_view field, std::string_view text);
// Unquoted: the text as it is. A blank would end the value and start another option, so blanks
// are refused as well as control characters.
util::Result<std::string> unquoted_cli_arg(std::string_view field, std::string_view text);

// Appends " --name=on" or " --name=off"; nothing for an absent flag.
void push_on_off(std::string& line, std::string_view name, std::optional<bool> flag);

// Appends " --name=value": a flag as on/off, a number in decimal, a text as it is.
void push_extra(std::string& line, std::string_view name, const ExtraValue& value);

// 149 for an ESP32-C5, 6 for an ESP32-C6, 1 for anything else and for no chip.
std::uint8_t default_wifi_channel(std::optional<std::string_view> chip);

// The channel a "set-wifi" line sets: the given one; none for "station" without one; else the
// chip's default.
std::optional<std::uint8_t> wifi_channel_written(std::optional<std::uint8_t> channel, std::string_view mode,
                                                 std::optional<std::string_view> chip);

}  // namespace boardconfig
