/*
 * Checks a board configuration against the abilities of its chip and turns it into firmware
 * command lines. commands_for runs the gate on the view as given, prunes a copy of the CSI flags
 * the chip lacks, then passes each section to its composer and collects the lines in a fixed
 * order. The first refusal, from the gate or a composer, ends the work and no lines are returned.
 * default_view_for_chip goes the other way and fills a view from the firmware defaults. The
 * functions share no mutable state; what they know of a chip comes from the capability table.
 */
#include "boardconfig/command_builder.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "boardconfig/capabilities.hpp"
#include "boardconfig/profile.hpp"
#include "telemetry/log.hpp"

namespace cantrel {

using boardconfig::Band;
using boardconfig::ChipCaps;
using boardconfig::DeviceConfigView;
using boardconfig::Emitter;

namespace {

// The limit is inclusive: a list of 16 channels passes the gate and one of 17 is refused.
constexpr std::size_t kMaxHopChannels = 16;

// The gate both tests the mode against this list and prints it in the refusal, so the rule and its
// text stay in step.
constexpr std::array<std::string_view, 4> kReportingModes{"station", "wifi-ap", "esp-now-initiator",
                                                          "esp-now-responder"};

// The returned error converts to the failed Result of the caller, which lets each gate rule be a
// single return statement.
util::Error refuse(std::string text) { return util::Error(std::move(text)); }

// The chip as texts shown to the user name it.
std::string_view shown(std::optional<std::string_view> chip) { return chip ? *chip : "unknown"; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The channels a view sets the radio to: the one its WiFi line writes, then each of its hop
// list. The first whose band is not one `fits` takes; a number in no band never fits.
template <class Fits>
std::optional<std::uint32_t> first_unfit(std::optional<std::uint8_t> written, std::span<const std::uint32_t> hops,
                                         Fits fits) {
    // A number in no band, such as 20, is unfit before the caller's predicate is asked, so the
    // predicate only sees real bands.
    auto unfit = [&](std::uint32_t channel) {
        const auto band = boardconfig::band_of_channel(channel);
        return !band || !fits(*band);
    };
    // The written channel is judged before the hops, so when several are unfit the refusal names
    // it first.
    if (written && unfit(*written)) return *written;
    for (std::uint32_t hop : hops)
        if (unfit(hop)) return hop;
    return std::nullopt;
}

// Follows the order of the chip's table row: an ESP32-C5 gives "5 GHz (channels 36-177), 2.4 GHz
// (channels 1-14)".
std::string bands_text(const ChipCaps& caps) {
    std::string out;
    for (Band band : caps.bands) {
        if (!out.empty()) out += ", ";
        out += boardconfig::band_with_channels(band);
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first: with a shorter text the unsigned subtraction would wrap round
    // and substr would throw. For "ze20-emitter" and "-emitter" the comparison starts at 12 - 8 =
    // 4.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string join(std::span<const std::string_view> items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out;
}

// Tests whether a field is present, not its value: csi_legacy set to false still counts, because
// switching a flag off is also a setting to send. A field added to csi_config belongs here too, or
// a view holding only that field would send no set-csi line.
bool any_csi_field(const boardconfig::CsiView& c) {
    return c.preset || c.lltf || c.htltf || c.stbc_htltf || c.ltf_merge || c.csi || c.csi_legacy || c.csi_ht20 ||
           c.csi_ht40 || c.csi_su || c.csi_mu || c.csi_dcm || c.csi_beamformed || c.dump_ack || c.csi_force_lltf ||
           c.csi_vht || c.csi_he_stbc || c.val_scale_cfg;
}

// Fields with a member of their own are copied as they are, absent ones included. The others
// travel as extra arguments keyed by option name, and are added only when set, since they are
// dereferenced here.
boardconfig::CsiConfig csi_config(const boardconfig::CsiView& c) {
    boardconfig::CsiConfig out;
    out.lltf = c.lltf;
    out.htltf = c.htltf;
    out.stbc_htltf = c.stbc_htltf;
    out.ltf_merge = c.ltf_merge;
    out.csi = c.csi;
    out.csi_legacy = c.csi_legacy;
    out.csi_ht20 = c.csi_ht20;
    out.csi_ht40 = c.csi_ht40;
    out.dump_ack = c.dump_ack;
    out.csi_force_lltf = c.csi_force_lltf;
    out.csi_vht = c.csi_vht;
    out.val_scale_cfg = c.val_scale_cfg;
    if (c.preset) out.extra_args.emplace("preset", *c.preset);
    if (c.csi_su) out.extra_args.emplace("csi-su", *c.csi_su);
    if (c.csi_mu) out.extra_args.emplace("csi-mu", *c.csi_mu);
    if (c.csi_dcm) out.extra_args.emplace("csi-dcm", *c.csi_dcm);
    if (c.csi_beamformed) out.extra_args.emplace("csi-beamformed", *c.csi_beamformed);
    if (c.csi_he_stbc) out.extra_args.emplace("csi-he-stbc", std::uint64_t{*c.csi_he_stbc});
    return out;
}

// Appends a composer's line, or hands on its refusal.
util::Result<void> add(std::vector<std::string>& lines, util::Result<std::string> line) {
    // The error is moved on unchanged and the list is left as it was, so the caller can return the
    // composer's own sentence.
    if (!line) return std::move(line).error();
    lines.push_back(std::move(line).value());
    return {};
}

}  // namespace

// Rules run one after another and the first that fails returns, so their order decides which
// sentence the user sees when several are broken. Narrow rules with advice in their text therefore
// come before the general band check.
util::Result<void> gate(const DeviceConfigView& view, std::optional<std::string_view> chip) {
    const ChipCaps caps = boardconfig::caps_for(chip);
    const bool ax = caps.is_ax();
    const auto& wifi = view.wifi;
    const auto& mode = wifi.mode;

    // The rules judge the channels the board is set to, not only the one the client gave.
    const auto written = boardconfig::wifi_channel_written(wifi.channel, mode, chip);
    // An absent list and an empty one both become an empty span, so the rules below need no
    // separate case. The span refers to the view's own list and copies nothing.
    const std::span<const std::uint32_t> hops =
        wifi.hop_list ? std::span<const std::uint32_t>(*wifi.hop_list) : std::span<const std::uint32_t>();
    // Asks for the emitter and the band together: on an ESP32-C5 channel 6 fits and channel 149
    // does not, while a chip without Ze20 fits nowhere.
    auto ze20_fits = [&](Band band) { return caps.supports_emitter_on(Emitter::Ze20, band); };

    // phy_rate is sent unquoted and quoted back in a refusal below: it is judged before anything
    // else looks at it, so "mcs0 --rate=11m" passes no rule.
    if (view.collection.phy_rate) {
        if (auto rate = boardconfig::unquoted_cli_arg("phy_rate", *view.collection.phy_rate); !rate)
            return std::move(rate).error();
    }

    // An empty list means no hopping and skips these rules. The size is checked before front() is
    // compared, and front() is valid because the list is known to hold an entry.
    if (!hops.empty()) {
        if (!ax)
            return refuse(fmt::format(
                "channel-hop stitching requires an 802.11ax chip (ESP32-C5/C6); this device is {}", shown(chip)));
        if (hops.size() > kMaxHopChannels)
            return refuse(fmt::format("channel-hop list has {} channels; the firmware stores at most {}", hops.size(),
                                      kMaxHopChannels));
        // With 6 written, the list 6,1,11 passes and 1,6,11 is refused. When no channel is written
        // there is nothing to compare and the list stands.
        if (written && std::uint32_t{*written} != hops.front())
            return refuse(fmt::format("channel-hop list must start at the configured channel ({}); the firmware "
                                      "brings the radio up on the list's first entry ({})",
                                      *written, hops.front()));
    }

    // Modes without a branch here pass on to the common rules below. Comparison is exact, so the
    // spelling of the mode matters.
    if (mode == "ze20-emitter") {
        if (!ax)
            return refuse(fmt::format("mode '{}' requires an 802.11ax chip (ESP32-C5/C6); this device is {}", mode,
                                      shown(chip)));
        // On an ESP32-C5 channel 149 is caught here and answered with a way out; the general band
        // check further down would let it pass, because the chip does have 5 GHz.
        if (auto off = first_unfit(written, hops, ze20_fits))
            return refuse(fmt::format("mode 'ze20-emitter' cannot transmit HE frames on channel {} on {} with the "
                                      "current firmware \u2014 use a 2.4 GHz channel for ZE20, or ht40-emitter / "
                                      "ht20-emitter on 5 GHz",
                                      *off, shown(chip)));
    } else if (mode == "ht40-emitter") {
        // Asks for the emitter alone, not for a band: a chip with Ht40 may use it on each band it
        // has, and the band check below covers the channel.
        if (!caps.supports_emitter(Emitter::Ht40))
            return refuse(fmt::format("mode 'ht40-emitter' is not supported on {}: the classic MACs emit over "
                                      "ESP-NOW, which cannot carry a 40 MHz bonded PPDU \u2014 use ht20-emitter",
                                      shown(chip)));
    } else if (mode == "ht20-emitter") {
        if (caps.emitters.empty())
            return refuse(fmt::format("chip {} cannot emit; assign it a receiver role", shown(chip)));
    } else if (mode == "ze20-receiver") {
        // Only the chip is judged. The ZE20 band limit concerns sending, so a receiver on an
        // ESP32-C5 may sit on channel 149.
        if (!ax)
            return refuse(fmt::format("mode '{}' requires an 802.11ax chip (ESP32-C5/C6); this device is {}", mode,
                                      shown(chip)));
    }

    // Applies in each mode, and to the whole hop list: on an ESP32-C6 the list 6,149 is refused
    // for 149 even though the radio would start on 6.
    if (auto off = first_unfit(written, hops, [&](Band band) { return caps.supports_band(band); }))
        return refuse(
            fmt::format("channel {} is outside the bands of this device ({}): {}", *off, shown(chip), bands_text(caps)));

    // The protocol composer lower-cases the protocol, so the gate does too.
    if (view.collection.protocol && ascii_lower(*view.collection.protocol) == "ax" && !ax)
        return refuse(fmt::format("protocol 'ax' (802.11ax) requires an ESP32-C5/C6; this device is {}", shown(chip)));

    // An absent preset compares unequal to the text, so it passes without a separate test.
    if (view.csi.preset == "ze20" && !ax)
        return refuse(fmt::format("CSI preset 'ze20' requires an ESP32-C5/C6; this device is {}", shown(chip)));

    // The presence of the setting already needs an 802.11ax chip, even when it is false, since
    // wifi_config would send "ze20" as "off". The rules inside apply only when it is switched on.
    if (wifi.ze20) {
        if (!ax) return refuse(fmt::format("ZE20 over ESP-NOW requires an ESP32-C5/C6; this device is {}", shown(chip)));
        if (*wifi.ze20) {
            if (mode != "esp-now-initiator" && mode != "esp-now-responder")
                return refuse(fmt::format("ZE20 over ESP-NOW applies to esp-now-initiator / esp-now-responder, not "
                                          "'{}' \u2014 use ze20-emitter / ze20-receiver for an emitter link",
                                          mode));
            const auto& rate = view.collection.phy_rate;
            // An absent rate passes; only a rate that was given and does not begin with "mcs" is
            // refused.
            if (rate && !rate->starts_with("mcs"))
                return refuse(fmt::format("ZE20 over ESP-NOW needs an MCS PHY rate; '{}' is a legacy rate and goes "
                                          "out as 11b/g, so the peer would measure L-LTF only",
                                          *rate));
            if (auto off = first_unfit(written, hops, ze20_fits))
                return refuse(fmt::format("ZE20 over ESP-NOW cannot send HE frames on channel {} on {} with the "
                                          "current firmware \u2014 use a 2.4 GHz channel for ZE20, or set ze20 off on "
                                          "5 GHz",
                                          *off, shown(chip)));
        }
    }

    // Goes by the ending of the mode name, so a new mode ending in "-emitter" is accepted here
    // without a change.
    if (wifi.emitter_iface && !ends_with(mode, "-emitter"))
        return refuse(fmt::format(
            "emitter_iface is set but mode '{}' is not an emitter; unset it or pick an emitter mode", mode));

    if (wifi.reporting) {
        const auto& reporting = *wifi.reporting;
        // The value is checked before the mode. wifi_config relies on it: it maps just these two
        // words and would silently leave out another one.
        if (reporting != "report" && reporting != "none")
            return refuse(fmt::format("reporting '{}' is not valid; use 'report' or 'none'", reporting));
        bool allowed = false;
        for (std::string_view m : kReportingModes) allowed = allowed || m == mode;
        if (!allowed)
            return refuse(fmt::format("reporting is set but mode '{}' fixes it: a sniffer always reports, an "
                                      "emitter never does, and each simplex end is pinned by which end it is. Unset "
                                      "it or pick one of: {}",
                                      mode, join(kReportingModes)));
    }

    // Only an explicit true triggers these checks; an absent csi passes. Likewise an absent
    // delivery mode or logging switch is not refused, only "raw" and an explicit false.
    if (view.csi.csi == true) {
        if (view.csi_delivery_mode == "raw")
            return refuse("csi is enabled but csi_delivery_mode is 'raw', which delivers and logs nothing \u2014 a "
                          "capture from this board would be empty. Use 'off' for a receiver, or disable csi");
        if (view.csi_logging_enabled == false)
            return refuse("csi is enabled but csi_logging_enabled is false, so no frame ever leaves the board \u2014 a "
                          "capture from it would be empty. Leave logging on for a receiver");
    }
    return {};
}

// The two families of CSI flags exclude each other: an HE-capable chip loses the lltf group, the
// others lose the csi group. A reset field is absent, not false, so it adds nothing to the command
// and does not count in any_csi_field.
void prune_csi_flags_for_chip(DeviceConfigView& view, std::optional<std::string_view> chip) {
    const ChipCaps caps = boardconfig::caps_for(chip);
    auto& c = view.csi;
    if (caps.he_capable) {
        c.lltf.reset();
        c.htltf.reset();
        c.stbc_htltf.reset();
        c.ltf_merge.reset();
    } else {
        c.csi.reset();
        c.csi_legacy.reset();
        c.csi_ht20.reset();
        c.csi_ht40.reset();
        c.val_scale_cfg.reset();
    }
    // Kept apart from the split above because HE capability is not enough: an ESP32-C6 is
    // HE-capable and still loses these two. The test for a set flag keeps the log quiet when
    // nothing is dropped.
    if (!caps.c5_only_flags && (c.csi_force_lltf || c.csi_vht)) {
        bravolt::log_debug(kLogTarget, "pruning C5-only --csi-force-lltf/--csi-vht from config",
                           bravolt::field("chip", shown(chip)));
        c.csi_force_lltf.reset();
        c.csi_vht.reset();
    }
}

// Does no checking of its own and expects a view that has passed the gate. Absent fields stay
// absent in the section.
boardconfig::WifiConfig wifi_config(const boardconfig::WifiView& w) {
    boardconfig::WifiConfig out;
    out.mode = w.mode;
    out.sta_ssid = w.sta_ssid;
    out.sta_password = w.sta_password;
    out.ap_ssid = w.ap_ssid;
    out.ap_password = w.ap_password;
    out.emitter_iface = w.emitter_iface;
    out.channel = w.channel;
    out.ap_leases = w.ap_leases;
    out.ap_dhcp = w.ap_dhcp;
    out.ap_burst = w.ap_burst;
    // The gate lets only "report" and "none" through.
    if (w.reporting == "report") out.reporting = boardconfig::Reporting::Report;
    if (w.reporting == "none") out.reporting = boardconfig::Reporting::None;

    auto& extra = out.extra_args;
    if (w.inject_period_ms) extra.emplace("inject-period-ms", std::uint64_t{*w.inject_period_ms});
    if (w.inject_period_us) extra.emplace("inject-period-us", std::uint64_t{*w.inject_period_us});
    // An explicit false is sent as "off"; only an absent setting leaves the option out.
    if (w.ze20) extra.emplace("ze20", std::string(*w.ze20 ? "on" : "off"));
    // An empty list is treated like an absent one, so no option with an empty value is sent. The
    // entries are joined without blanks, which keeps the list a single argument: 1, 6 and 11
    // become "1,6,11".
    if (w.hop_list && !w.hop_list->empty()) {
        std::string hops;
        for (std::size_t i = 0; i < w.hop_list->size(); ++i) {
            if (i > 0) hops += ',';
            hops += std::to_string((*w.hop_list)[i]);
        }
        extra.emplace("hop-list", std::move(hops));
        // Burst and follow times are sent only when there are at least two channels to hop
        // between; with a single entry they are dropped without a refusal.
        if (w.hop_list->size() >= 2) {
            if (w.hop_burst) extra.emplace("hop-burst", std::uint64_t{*w.hop_burst});
            if (w.hop_follow_ms) extra.emplace("hop-follow-ms", std::uint64_t{*w.hop_follow_ms});
        }
    }
    return out;
}

util::Result<std::vector<std::string>> commands_for(const DeviceConfigView& view,
                                                    std::optional<std::string_view> chip) {
    // The gate must see the view before pruning, otherwise a flag removed for this chip could no
    // longer be judged.
    if (auto passed = gate(view, chip); !passed) return std::move(passed).error();

    // The caller's view is const and stays as it was, so pruning works on a clone. All sections
    // below read from the clone.
    DeviceConfigView pruned = view.clone();
    prune_csi_flags_for_chip(pruned, chip);

    // One profile serves the WiFi, protocol and CSI composers, so the three lines are built from
    // the same values.
    const quillan::Ze20CsiProfile profile;
    const auto& collection = pruned.collection;
    std::vector<std::string> lines;

    // The order of these blocks is the order of the lines the board receives. The WiFi line has no
    // condition, so a successful result is never empty.
    if (auto r = add(lines, wifi_config(pruned.wifi).to_cli_command(chip, profile)); !r) return std::move(r).error();
    if (collection.csi_output_enabled)
        lines.push_back(boardconfig::CsiOutputConfig{*collection.csi_output_enabled}.to_cli_command());
    // The periodicity decides whether this line is sent; unsolicited only goes along with it.
    if (collection.periodicity_hz)
        lines.push_back(
            boardconfig::MeasurementConfig{*collection.periodicity_hz, collection.unsolicited}.to_cli_command());
    if (collection.phy_rate) {
        if (auto r = add(lines, boardconfig::RateConfig{*collection.phy_rate}.to_cli_command()); !r)
            return std::move(r).error();
    }
    if (collection.protocol) {
        if (auto r = add(lines, boardconfig::ProtocolConfig{*collection.protocol}.to_cli_command(profile)); !r)
            return std::move(r).error();
    }
    // One of the two is enough for the line. Both are handed over as they are, so the composer can
    // tell an absent one from one that is set.
    if (collection.io_tx || collection.io_rx) {
        if (auto r = add(lines, boardconfig::IoTasksConfig{collection.io_tx, collection.io_rx}.to_cli_command()); !r)
            return std::move(r).error();
    }
    // Judged after pruning: a view whose only CSI field is lltf sends no set-csi line to an
    // ESP32-C5, because that field has been cleared.
    if (any_csi_field(pruned.csi)) {
        if (auto r = add(lines, csi_config(pruned.csi).to_cli_command(profile)); !r) return std::move(r).error();
    }
    if (pruned.csi_delivery_mode || pruned.csi_logging_enabled) {
        boardconfig::CsiDeliveryConfig delivery{pruned.csi_delivery_mode, pruned.csi_logging_enabled};
        if (auto r = add(lines, delivery.to_cli_command()); !r) return std::move(r).error();
    }
    return lines;
}

// Copies field by field, since the defaults and the view are different types. A view field that is
// not assigned here keeps the initial value of DeviceConfigView.
boardconfig::DeviceConfigView default_view_for_chip(std::optional<std::string_view> chip) {
    const auto d = boardconfig::DeviceConfig::firmware_defaults_for_chip(chip);
    DeviceConfigView v;

    v.collection.periodicity_hz = d.collection.periodicity_hz;
    v.collection.phy_rate = d.collection.phy_rate;
    v.collection.protocol = d.collection.protocol;
    v.collection.csi_output_enabled = d.collection.csi_output_enabled;
    v.collection.unsolicited = d.collection.unsolicited;
    v.collection.io_tx = d.collection.io_tx;
    v.collection.io_rx = d.collection.io_rx;

    // The view holds a plain mode, not an optional one, so a chip without a default mode gets
    // "sniffer".
    v.wifi.mode = d.wifi.mode.value_or("sniffer");
    v.wifi.sta_ssid = d.wifi.sta_ssid;
    v.wifi.ap_ssid = d.wifi.ap_ssid;
    v.wifi.ap_password = d.wifi.ap_password;
    v.wifi.channel = d.wifi.channel;
    v.wifi.ap_leases = d.wifi.ap_leases;
    v.wifi.ap_dhcp = d.wifi.ap_dhcp;
    v.wifi.ap_burst = d.wifi.ap_burst;

    // The defaults hold these four as optional numbers and the view as optional switches: 0
    // becomes false, another number true, and absent stays absent, so that "not set" is not
    // mistaken for "off".
    auto switch_of = [](std::optional<std::uint32_t> n) -> std::optional<bool> {
        if (!n) return std::nullopt;
        return *n != 0;
    };
    v.csi.csi = switch_of(d.csi);
    v.csi.csi_legacy = switch_of(d.csi_legacy);
    v.csi.csi_ht20 = switch_of(d.csi_ht20);
    v.csi.csi_ht40 = switch_of(d.csi_ht40);
    v.csi.lltf = d.lltf;
    v.csi.htltf = d.htltf;
    v.csi.stbc_htltf = d.stbc_htltf;
    v.csi.ltf_merge = d.ltf_merge;
    v.csi.dump_ack = d.dump_ack;
    v.csi.csi_force_lltf = d.csi_force_lltf;
    v.csi.csi_vht = d.csi_vht;
    v.csi.val_scale_cfg = d.val_scale_cfg;

    v.csi_delivery_mode = d.csi_delivery_mode;
    v.csi_logging_enabled = d.csi_logging_enabled;
    return v;
}

}  // namespace cantrel
