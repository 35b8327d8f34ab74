/*
 * Turns each configuration section into one firmware command line, or into an error sentence when
 * a value is not accepted. The to_cli_command methods start from the command name and append
 * options in a fixed order, returning early on a bad value so that a partial line never reaches
 * the caller. They share the helpers for quoting, on/off options and extra options. Names beyond
 * the built-in ones come from the CsiProfile passed in, and the chip name matters only for the
 * default WiFi channel. No state is kept between calls.
 */
#include "boardconfig/sections.hpp"

#include <array>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "boardconfig/capabilities.hpp"
#include "util/text.hpp"

namespace boardconfig {

namespace {

constexpr std::array<std::string_view, 9> kWifiModes{
    "station",           "sniffer",           "wifi-ap",
    "ht20-emitter",      "ht40-emitter",      "esp-now-initiator",
    "esp-now-responder", "esp-now-simplex-source", "esp-now-simplex-peer",
};

// Accepted protocols, and the order the refusal lists them in.
constexpr std::array<std::string_view, 6> kProtocols{"b", "g", "n", "a", "lr", "ac"};
// Must hold the same names as kProtocols. One added only there would be accepted but missing from
// the error text.
constexpr std::array<std::string_view, 6> kProtocolsListed{"b", "g", "n", "lr", "a", "ac"};

constexpr std::array<std::string_view, 4> kDeliveryModes{"off", "callback", "async", "raw"};

// Counted in bytes, not characters: eleven three-byte UTF-8 characters make 33 and are too long.
constexpr std::size_t kFirmwareTextLimit = 32;

std::string_view on_off(bool flag) { return flag ? "on" : "off"; }

template <class List>
bool contains(const List& list, std::string_view item) {
    for (std::string_view x : list)
        if (x == item) return true;
    return false;
}

// The built-in names followed by the edition's, joined by ", ".
std::string join_names(std::span<const std::string_view> built_in, std::span<const std::string_view> extra) {
    std::string out;
    // One flag spans both lists, so the separator is right even when either is empty. "b, g, n,
    // lr, a, ac" with an edition's "ax" ends in "ac, ax".
    bool first = true;
    for (auto list : {built_in, extra}) {
        for (std::string_view item : list) {
            if (!first) out += ", ";
            out += item;
            first = false;
        }
    }
    return out;
}

util::Error sentence(std::string text) { return util::Error(std::move(text)); }

// C0 controls, DEL and the C1 controls (U+0080 to U+009F). A byte that does not start a
// well-formed UTF-8 sequence is taken on its own, so a stray 0x80-0x9F byte counts as well.
bool has_control_character(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        if (auto decoded = util::decode_utf8(text, pos)) {
            cp = *decoded;
        } else {
            // The cast matters where char is signed: byte 0x85 would otherwise widen to a huge
            // value and miss the C1 range. Stepping one byte also keeps the loop moving on
            // malformed text.
            cp = static_cast<unsigned char>(text[pos++]);
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    }
    return false;
}

util::Result<void> no_control_characters(std::string_view field, std::string_view text) {
    if (has_control_character(text)) return sentence(fmt::format("{} cannot contain control characters", field));
    return {};
}

}  // namespace

std::string_view to_string(Reporting reporting) { return reporting == Reporting::Report ? "report" : "none"; }

// Nothing is escaped, so the text is wrapped in whichever quote it does not contain: my net
// becomes 'my net' and Bob's becomes "Bob's". A text with both kinds has no valid form and is
// refused.
util::Result<std::string> quote_cli_arg(std::string_view field, std::string_view text) {
    if (auto clean = no_control_characters(field, text); !clean) return std::move(clean).error();
    if (text.find('\'') == std::string_view::npos) return fmt::format("'{}'", text);
    if (text.find('"') != std::string_view::npos)
        return sentence("value cannot contain both single and double quote characters");
    return fmt::format("\"{}\"", text);
}

// Pieces are appended with fmt::format, whose formatting engine is compiled into libfmt;
// fmt::format_to would compile the whole engine into this file again.
void push_on_off(std::string& line, std::string_view name, std::optional<bool> flag) {
    // Absent and false differ: an absent flag adds nothing to the line, while false adds "=off".
    if (!flag) return;
    line += fmt::format(" --{}={}", name, on_off(*flag));
}

void push_extra(std::string& line, std::string_view name, const ExtraValue& value) {
    line += fmt::format(" --{}=", name);
    if (const bool* flag = std::get_if<bool>(&value)) {
        line += on_off(*flag);
    } else if (const std::uint64_t* number = std::get_if<std::uint64_t>(&value)) {
        line += std::to_string(*number);
    } else {
        // std::get cannot throw here, since the two other alternatives were ruled out above. A new
        // alternative in ExtraValue needs its own branch before this one.
        line += std::get<std::string>(value);
    }
}

util::Result<std::string> unquoted_cli_arg(std::string_view field, std::string_view text) {
    if (auto clean = no_control_characters(field, text); !clean) return std::move(clean).error();
    // Only the space character needs a test here, because tabs and line breaks were already
    // refused as control characters.
    if (text.find(' ') != std::string_view::npos) return sentence(fmt::format("{} cannot contain blanks", field));
    return std::string(text);
}

// An absent chip and an unlisted one both give channel 1. Names are compared after normalizing, so
// the literals here must be in normalized form.
std::uint8_t default_wifi_channel(std::optional<std::string_view> chip) {
    if (!chip) return 1;
    const std::string name = normalized_chip_name(*chip);
    if (name == "esp32c5") return 149;
    if (name == "esp32c6") return 6;
    return 1;
}

// An explicit channel wins in every mode, station included. Without one, station mode yields
// nothing and the option is left out, while other modes take the chip's default, such as 6 for an
// esp32c6 sniffer.
std::optional<std::uint8_t> wifi_channel_written(std::optional<std::uint8_t> channel, std::string_view mode,
                                                 std::optional<std::string_view> chip) {
    if (channel) return channel;
    if (mode == "station") return std::nullopt;
    return default_wifi_channel(chip);
}

DeviceConfig DeviceConfig::firmware_defaults_for_chip(std::optional<std::string_view> chip) {
    DeviceConfig d;
    d.collection.periodicity_hz = 100;
    d.collection.phy_rate = "mcs0-lgi";
    d.collection.protocol = "lr";
    d.collection.csi_output_enabled = true;
    d.collection.unsolicited = false;
    d.collection.io_tx = true;
    d.collection.io_rx = true;

    d.wifi.mode = "sniffer";
    d.wifi.sta_ssid = "";
    d.wifi.ap_ssid = "morrowfin-ap";
    // The one default that depends on the chip.
    d.wifi.channel = default_wifi_channel(chip);
    d.wifi.ap_leases = 4;
    d.wifi.ap_dhcp = true;
    d.wifi.ap_burst = false;

    // The acquisition switches are numbers here, whereas CsiConfig::to_cli_command writes its own
    // as on/off flags.
    d.csi = 1;
    d.csi_legacy = 1;
    d.csi_ht20 = 1;
    d.csi_ht40 = 1;
    d.val_scale_cfg = 2;
    d.lltf = true;
    d.htltf = true;
    d.stbc_htltf = true;
    d.ltf_merge = true;
    d.dump_ack = true;
    d.csi_force_lltf = true;
    d.csi_vht = true;
    return d;
}

util::Result<std::string> WifiConfig::to_cli_command(std::optional<std::string_view> chip,
                                                     const quillan::CsiProfile& profile) const {
    const auto extra_modes = profile.extra_wifi_modes();
    // Modes must match exactly, including case, unlike protocols, which are lowercased first.
    if (!contains(kWifiModes, mode) && !contains(extra_modes, mode)) {
        return sentence(fmt::format("Unknown wifi mode '{}'; expected one of: {}", mode,
                                    join_names(kWifiModes, extra_modes)));
    }

    std::string line = fmt::format("set-wifi --mode={}", mode);

    // Holds pointers so that no text is copied. The names keep their underscores because the error
    // sentences use them, and the option spelling is derived from them below.
    const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
        {"sta_ssid", &sta_ssid},
        {"sta_password", &sta_password},
        {"ap_ssid", &ap_ssid},
        {"ap_password", &ap_password},
    };
    for (const auto& [field, value] : texts) {
        if (!*value) continue;
        // Measured before quoting, so the added quotes do not count: 32 bytes pass and 33 are
        // refused.
        if ((*value)->size() > kFirmwareTextLimit)
            return sentence(
                fmt::format("{} is {} bytes; firmware limit is {} bytes", field, (*value)->size(), kFirmwareTextLimit));
        auto quoted = quote_cli_arg(field, **value);
        if (!quoted) return std::move(quoted).error();
        std::string option(field);
        // Turns the field name into the option name, sta_ssid into sta-ssid.
        for (char& c : option)
            if (c == '_') c = '-';
        line += fmt::format(" --{}={}", option, *quoted);
    }

    push_on_off(line, "ap-dhcp", ap_dhcp);
    if (ap_leases) {
        if (*ap_leases < 1 || *ap_leases > 8)
            return sentence(fmt::format("ap_leases is {}; firmware accepts 1-8", *ap_leases));
        line += fmt::format(" --ap-leases={}", *ap_leases);
    }
    push_on_off(line, "ap-burst", ap_burst);

    // With no channel given and no chip known, mode sniffer and sta_ssid "lab" produce: set-wifi
    // --mode=sniffer --sta-ssid='lab' --set-channel=1.
    if (auto written = wifi_channel_written(channel, mode, chip)) line += fmt::format(" --set-channel={}", *written);

    if (emitter_iface) {
        if (*emitter_iface != "sta" && *emitter_iface != "ap")
            return sentence(fmt::format("Invalid emitter_iface '{}' (use sta or ap)", *emitter_iface));
        line += fmt::format(" --emitter-iface={}", *emitter_iface);
    }
    if (reporting) line += fmt::format(" --reporting={}", to_string(*reporting));

    for (const auto& [name, value] : extra_args) push_extra(line, name, value);
    return line;
}

std::string MeasurementConfig::to_cli_command() const {
    std::string line = fmt::format("set-measurement --periodicity-hz={}", periodicity_hz);
    push_on_off(line, "unsolicited", unsolicited);
    return line;
}

std::string CsiOutputConfig::to_cli_command() const {
    // This option is written as true/false, so push_on_off, which writes on/off, does not fit.
    return fmt::format("set-csi-output --enabled={}", enabled ? "true" : "false");
}

util::Result<std::string> RateConfig::to_cli_command() const {
    // The rate goes into the line without quotes, so a blank inside it has to be refused rather
    // than wrapped.
    auto written = unquoted_cli_arg("phy_rate", rate);
    if (!written) return std::move(written).error();
    return fmt::format("set-rate --rate={}", *written);
}

util::Result<std::string> ProtocolConfig::to_cli_command(const quillan::CsiProfile& profile) const {
    std::string lowered = protocol;
    // Lowercases ASCII letters only, independent of the locale: "LR" is sent as "lr". Edition
    // names are compared with the lowered text, so they must be lowercase to match. The refusal
    // still shows the caller's spelling.
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto extra = profile.extra_protocols();
    if (contains(kProtocols, lowered) || contains(extra, lowered))
        return fmt::format("set-protocol --protocol={}", lowered);
    return sentence(fmt::format("unknown protocol '{}'; expected one of: {}", protocol,
                                join_names(kProtocolsListed, extra)));
}

util::Result<std::string> IoTasksConfig::to_cli_command() const {
    // Presence is what counts, not the value: tx set to false alone is enough and gives
    // "set-io-tasks --tx=off".
    if (!tx && !rx) return sentence("at least one of tx or rx must be provided");
    std::string line = "set-io-tasks";
    push_on_off(line, "tx", tx);
    push_on_off(line, "rx", rx);
    return line;
}

util::Result<std::string> CsiConfig::to_cli_command(const quillan::CsiProfile& profile) const {
    std::string line = "set-csi";
    // A preset replaces the whole command: every return in this block skips the individual flags
    // and the other extra options. The string_view lookup builds no temporary string, thanks to
    // the map's transparent std::less<>.
    if (auto preset = extra_args.find(std::string_view("preset")); preset != extra_args.end()) {
        // get_if gives null when the preset is held as a flag or a number.
        const std::string* name = std::get_if<std::string>(&preset->second);
        if (name == nullptr) return sentence("preset must be a string");
        if (*name == "default") return line + " --preset=default";
        // The profile supplies the complete line, so "ze20" with Ze20CsiProfile returns "set-csi
        // --preset=ze20" and `line` is dropped.
        if (auto cli = profile.preset_cli(*name)) return std::move(*cli);
        return sentence(fmt::format("unknown preset '{}'; expected default", *name));
    }
    const std::pair<std::string_view, const std::optional<bool>*> flags[] = {
        {"lltf", &lltf},
        {"htltf", &htltf},
        {"stbc-htltf", &stbc_htltf},
        {"ltf-merge", &ltf_merge},
        {"csi", &csi},
        {"csi-legacy", &csi_legacy},
        {"csi-ht20", &csi_ht20},
        {"csi-ht40", &csi_ht40},
        {"dump-ack", &dump_ack},
        {"csi-force-lltf", &csi_force_lltf},
        {"csi-vht", &csi_vht},
    };
    // With nothing set, the result is the bare "set-csi", which is not treated as an error here.
    for (const auto& [name, flag] : flags) push_on_off(line, name, *flag);
    // Tests presence, so a scale of 0 is still written.
    if (val_scale_cfg) line += fmt::format(" --val-scale-cfg={}", *val_scale_cfg);
    for (const auto& [name, value] : extra_args) push_extra(line, name, value);
    return line;
}

util::Result<std::string> CsiDeliveryConfig::to_cli_command() const {
    if (!mode && !logging) return sentence("at least one of mode or logging must be provided");
    std::string line = "set-csi-delivery";
    if (mode) {
        // Checked only when a mode is given, since logging may be changed alone. Mode "raw" with
        // logging false gives "set-csi-delivery --mode=raw --logging=off".
        if (!contains(kDeliveryModes, *mode))
            return sentence(fmt::format(
                "Unknown csi-delivery mode '{}'; expected off, callback, async, or raw", *mode));
        line += fmt::format(" --mode={}", *mode);
    }
    push_on_off(line, "logging", logging);
    return line;
}

}  // namespace boardconfig
