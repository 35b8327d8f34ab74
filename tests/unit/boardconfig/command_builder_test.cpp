/*
 * Checks how a device configuration view becomes the list of console commands for a board. The
 * expected path is: the gate judges the view for the given chip, flags that the chip lacks are
 * pruned, and composers then write one line per section, from set-wifi to set-csi-delivery. A
 * refusal at one of these steps replaces the whole list with one sentence. Most tests edit a small
 * view, run it through build() and compare one string, so wording, option order and rule order are
 * all pinned. The rest look at default views, pruning, and what is logged.
 */
#include "boardconfig/command_builder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace {

using boardconfig::DeviceConfigView;
using Lines = std::vector<std::string>;

// Searched for in captured log lines by two tests, so it has to match the logged text exactly.
const char* const kPruneMessage = "pruning C5-only --csi-force-lltf/--csi-vht from config";

// Lines joined by " | ", or "error:<sentence>".
std::string outcome(const util::Result<Lines>& r) {
    // The prefix lets a single string comparison tell a refusal from a list of lines, and a failed
    // test then shows the sentence that was returned.
    if (!r.ok()) return "error:" + r.error().message();
    std::string out;
    // The separator depends on the text gathered so far: the first line gets none, and later ones
    // give "a | b". No lines at all gives an empty string.
    for (const auto& line : r.value()) out += (out.empty() ? "" : " | ") + line;
    return out;
}

// The chip is passed as a view into the caller's string, which has to live until the call returns.
// No value stands for a board whose chip is not known.
std::string build(const DeviceConfigView& view, std::optional<std::string_view> chip) {
    return outcome(cantrel::commands_for(view, chip));
}

// Sets the mode and nothing else. With no channel set, a sniffer view yields the chip's default
// channel, while a station view yields none.
DeviceConfigView minimal(std::string mode = "sniffer") {
    DeviceConfigView v;
    v.wifi.mode = std::move(mode);
    return v;
}

// Every field set, to values that every chip family accepts.
DeviceConfigView full() {
    // Some values are picked for how they are written: the protocol in capitals must come out in
    // lower case, one password holds a blank, and the other holds a single quote.
    DeviceConfigView v;
    auto& w = v.wifi;
    w.mode = "station";
    w.channel = 6;
    w.sta_ssid = "lab";
    w.sta_password = "hunter2 pw";
    w.ap_ssid = "pool-ap";
    w.ap_password = "ap'pw";
    w.ap_dhcp = true;
    w.ap_leases = 2;
    w.ap_burst = false;
    w.inject_period_ms = 10;
    w.inject_period_us = 250;
    w.reporting = "report";
    w.hop_burst = 3;       // without a hop list these are not sent
    w.hop_follow_ms = 50;
    auto& c = v.collection;
    c.csi_output_enabled = true;
    c.periodicity_hz = 200;
    c.unsolicited = true;
    c.phy_rate = "mcs3-sgi";
    c.protocol = "N";
    c.io_tx = true;
    c.io_rx = false;
    auto& s = v.csi;
    s.lltf = true;
    s.htltf = false;
    s.stbc_htltf = true;
    s.ltf_merge = false;
    s.csi = true;
    s.csi_legacy = false;
    s.csi_ht20 = true;
    s.csi_ht40 = false;
    s.csi_su = true;
    s.csi_mu = false;
    s.csi_dcm = true;
    s.csi_beamformed = false;
    s.dump_ack = true;
    // On and off are mixed so that a flag set to false is seen to be sent as "off" and not taken
    // for an unset one.
    s.csi_force_lltf = false;
    s.csi_vht = true;
    s.csi_he_stbc = 2;
    s.val_scale_cfg = 3;
    v.csi_delivery_mode = "callback";
    v.csi_logging_enabled = true;
    return v;
}

TEST(CommandsFor, LinesPerChipFamily) {
    // Text goes in single quotes, except that ap'pw holds one itself and so is wrapped in double
    // quotes. The hop burst and follow time of full() are missing here because the view has no hop
    // list.
    const std::string wifi =
        "set-wifi --mode=station --sta-ssid='lab' --sta-password='hunter2 pw' --ap-ssid='pool-ap' "
        "--ap-password=\"ap'pw\" --ap-dhcp=on --ap-leases=2 --ap-burst=off --set-channel=6 --reporting=report "
        "--inject-period-ms=10 --inject-period-us=250";
    // These sections do not depend on the chip. The protocol was given as "N" and is written as
    // "n".
    const std::string middle =
        " | set-csi-output --enabled=true | set-measurement --periodicity-hz=200 --unsolicited=on | "
        "set-rate --rate=mcs3-sgi | set-protocol --protocol=n | set-io-tasks --tx=on --rx=off | ";
    // These flags close the set-csi line in order of name and are sent to both families, so
    // pruning must leave them alone on classic chips too.
    const std::string extras = " --csi-beamformed=off --csi-dcm=on --csi-he-stbc=2 --csi-mu=off --csi-su=on";
    const std::string delivery = " | set-csi-delivery --mode=callback --logging=on";
    // The classic line has the lltf group where the ax chips have csi, csi-legacy, csi-ht20 and
    // csi-ht40. It also lacks val-scale-cfg.
    const std::string classic_csi = "set-csi --lltf=on --htltf=off --stbc-htltf=on --ltf-merge=off --dump-ack=on" + extras;

    const struct {
        std::optional<std::string> chip;
        // The C5 and C6 lines differ by csi-force-lltf and csi-vht alone, which the C6 loses.
        // Unknown and missing chips share the classic text.
        std::string full_csi;
        int default_channel;
    } cases[] = {
        {"esp32c5",
         "set-csi --csi=on --csi-legacy=off --csi-ht20=on --csi-ht40=off --dump-ack=on --csi-force-lltf=off "
         "--csi-vht=on --val-scale-cfg=3" + extras,
         149},
        {"esp32c6",
         "set-csi --csi=on --csi-legacy=off --csi-ht20=on --csi-ht40=off --dump-ack=on --val-scale-cfg=3" + extras, 6},
        {"esp32s3", classic_csi, 1},
        {"esp32c3", classic_csi, 1},
        {"esp32", classic_csi, 1},
        {std::nullopt, classic_csi, 1},
    };
    for (const auto& c : cases) {
        const std::string label = c.chip.value_or("<none>");
        EXPECT_EQ(build(full(), c.chip), wifi + middle + c.full_csi + delivery) << label;
        // A sniffer needs a channel, so the chip's default is written when the view has none: 149
        // on a C5, 6 on a C6, 1 elsewhere.
        EXPECT_EQ(build(minimal(), c.chip), "set-wifi --mode=sniffer --set-channel=" + std::to_string(c.default_channel))
            << label;
        // A station without a channel gets no --set-channel, so the chip default must not be
        // filled in for this mode.
        EXPECT_EQ(build(minimal("station"), c.chip), "set-wifi --mode=station") << label;
    }
}

TEST(CommandsFor, LeavesTheViewUnchanged) {
    const DeviceConfigView view = full();
    // Cloned before the call, so that a later change to the view shows up in the comparison.
    const DeviceConfigView before = view.clone();
    // An S3 is used because it loses many fields of full(), such as csi, csi_ht20 and csi_vht.
    // Pruning the caller's view in place would make the comparison below fail.
    ASSERT_TRUE(cantrel::commands_for(view, "esp32s3").ok());
    EXPECT_EQ(view, before);
}

// Feeds the default view of a chip back through the builder, so the defaults have to pass the gate
// for their own chip and give these exact lines.
TEST(CommandsFor, DefaultViewsOfEachChip) {
    // An empty station name is still sent, as '', because the field is set. An unset field such as
    // the password gives no option at all.
    const std::string c6_wifi =
        "set-wifi --mode=sniffer --sta-ssid='' --ap-ssid='morrowfin-ap' --ap-dhcp=on --ap-leases=4 --ap-burst=off "
        "--set-channel=";
    const std::string collection =
        " | set-csi-output --enabled=true | set-measurement --periodicity-hz=100 --unsolicited=off | "
        "set-rate --rate=mcs0-lgi | set-protocol --protocol=lr | set-io-tasks --tx=on --rx=on | ";
    const struct {
        std::optional<std::string> chip;
        std::string expected;
        // The default view carries both C5-only flags whatever the chip, so pruning is logged for
        // all of these cases but the C5.
        bool logs_pruning;
    } cases[] = {
        {"esp32c6",
         c6_wifi + "6" + collection +
             "set-csi --csi=on --csi-legacy=on --csi-ht20=on --csi-ht40=on --dump-ack=on --val-scale-cfg=2",
         true},
        {"esp32s3", c6_wifi + "1" + collection + "set-csi --lltf=on --htltf=on --stbc-htltf=on --ltf-merge=on --dump-ack=on",
         true},
        {"esp32c5",
         c6_wifi + "149" + collection +
             "set-csi --csi=on --csi-legacy=on --csi-ht20=on --csi-ht40=on --dump-ack=on --csi-force-lltf=on "
             "--csi-vht=on --val-scale-cfg=2",
         false},
        {std::nullopt, c6_wifi + "1" + collection + "set-csi --lltf=on --htltf=on --stbc-htltf=on --ltf-merge=on --dump-ack=on",
         true},
    };
    for (const auto& c : cases) {
        // Made anew for each case and before the view is built, so the count below covers this
        // case alone.
        testsupport::LogCapture capture;
        EXPECT_EQ(build(cantrel::default_view_for_chip(c.chip), c.chip), c.expected) << c.chip.value_or("<none>");
        // Two flags are dropped but one message is expected, so the log entry is per call and not
        // per flag.
        EXPECT_EQ(capture.matching(kPruneMessage).size(), c.logs_pruning ? 1u : 0u) << c.chip.value_or("<none>");
    }
}

// The name has capitals and a trailing blank, so this also shows that the default view looks the
// chip up by its normalised name.
TEST(DefaultViewForChip, CarriesTheFirmwareDefaults) {
    const auto v = cantrel::default_view_for_chip("ESP32C6 ");
    EXPECT_EQ(v.wifi.mode, "sniffer");
    EXPECT_EQ(v.wifi.sta_ssid, "");
    EXPECT_EQ(v.wifi.ap_ssid, "morrowfin-ap");
    EXPECT_EQ(v.wifi.channel, 6);
    // Unset and empty are different states: an empty password would be written to the board, an
    // unset one leaves the option out.
    EXPECT_FALSE(v.wifi.sta_password.has_value());
    EXPECT_FALSE(v.wifi.ap_password.has_value());
    EXPECT_FALSE(v.wifi.hop_list.has_value());
    EXPECT_FALSE(v.wifi.reporting.has_value());
    EXPECT_FALSE(v.wifi.ze20.has_value());
    EXPECT_EQ(v.collection.periodicity_hz, 100u);
    EXPECT_EQ(v.csi.csi, true);
    EXPECT_EQ(v.csi.val_scale_cfg, 2u);
    EXPECT_FALSE(v.csi.preset.has_value());
    EXPECT_FALSE(v.csi.csi_su.has_value());
    EXPECT_FALSE(v.csi.csi_he_stbc.has_value());
    EXPECT_FALSE(v.csi_delivery_mode.has_value());
    EXPECT_FALSE(v.csi_logging_enabled.has_value());
    // The channel is the default that follows the chip: 149 for the C5 and 1 when no chip is
    // given, against 6 above.
    EXPECT_EQ(cantrel::default_view_for_chip("esp32c5").wifi.channel, 149);
    EXPECT_EQ(cantrel::default_view_for_chip(std::nullopt).wifi.channel, 1);
}

// One case of the gate: a view edit, a chip, and what commands_for gives.
struct GateCase {
    const char* label;
    // A plain function pointer is enough because the lambdas in these tables capture nothing. An
    // edit that captures needs std::function, as in the channel table further down.
    void (*edit)(DeviceConfigView&);
    std::optional<std::string> chip;
    std::string expected;
};

void run(const GateCase& c) {
    // Starts from a sniffer view without a channel, so an edit that sends nothing of its own still
    // yields a set-wifi line with the chip's default channel.
    DeviceConfigView v = minimal();
    c.edit(v);
    EXPECT_EQ(build(v, c.chip), c.expected) << c.label;
}

// Counts up from 1, so channels(17) is 1 to 17: one more than the firmware stores, and starting at
// 1.
std::vector<std::uint32_t> channels(int n) {
    std::vector<std::uint32_t> out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint32_t>(i + 1));
    return out;
}

// Most views here break one rule. The 17 hops on a C6 break more: the list also starts at 1 while
// the default channel is 6, and the expected sentence shows that length is judged before the
// start.
TEST(Gate, EachRuleRefusesWithItsSentence) {
    const GateCase cases[] = {
        {"hop list on a classic chip", [](DeviceConfigView& v) { v.wifi.hop_list = channels(17); }, "esp32s3",
         "error:channel-hop stitching requires an 802.11ax chip (ESP32-C5/C6); this device is esp32s3"},
        {"hop list without a chip", [](DeviceConfigView& v) { v.wifi.hop_list = {{1, 6}}; }, std::nullopt,
         "error:channel-hop stitching requires an 802.11ax chip (ESP32-C5/C6); this device is unknown"},
        {"17 hops", [](DeviceConfigView& v) { v.wifi.hop_list = channels(17); }, "esp32c6",
         "error:channel-hop list has 17 channels; the firmware stores at most 16"},
        {"hop list off the channel",
         [](DeviceConfigView& v) {
             // The list contains channel 6, but as its second entry. Being in the list is not
             // enough, it has to come first.
             v.wifi.channel = 6;
             v.wifi.hop_list = {{1, 6}};
         },
         "esp32c6",
         "error:channel-hop list must start at the configured channel (6); the firmware brings the radio up on the "
         "list's first entry (1)"},
        {"ze20-emitter on a classic chip", [](DeviceConfigView& v) { v.wifi.mode = "ze20-emitter"; }, "esp32s3",
         "error:mode 'ze20-emitter' requires an 802.11ax chip (ESP32-C5/C6); this device is esp32s3"},
        {"ze20-emitter on 5 GHz",
         [](DeviceConfigView& v) {
             // Channel 36 is a valid channel of the C5, so it is the Ze20 rule and not the band
             // rule that refuses this view.
             v.wifi.mode = "ze20-emitter";
             v.wifi.channel = 36;
         },
         "esp32c5",
         "error:mode 'ze20-emitter' cannot transmit HE frames on channel 36 on esp32c5 with the current firmware "
         "\xe2\x80\x94 use a 2.4 GHz channel for ZE20, or ht40-emitter / ht20-emitter on 5 GHz"},
        {"ze20-emitter on channel 15",
         [](DeviceConfigView& v) {
             // Channel 15 lies in no band, yet the emitter's own sentence is expected. The chip is
             // quoted as the caller wrote it, trailing blank included, which explains the two
             // blanks before "with".
             v.wifi.mode = "ze20-emitter";
             v.wifi.channel = 15;
         },
         "ESP32C6 ",
         "error:mode 'ze20-emitter' cannot transmit HE frames on channel 15 on ESP32C6  with the current firmware "
         "\xe2\x80\x94 use a 2.4 GHz channel for ZE20, or ht40-emitter / ht20-emitter on 5 GHz"},
        {"ht40-emitter on a classic chip", [](DeviceConfigView& v) { v.wifi.mode = "ht40-emitter"; }, "esp32s3",
         "error:mode 'ht40-emitter' is not supported on esp32s3: the classic MACs emit over ESP-NOW, which cannot "
         "carry a 40 MHz bonded PPDU \xe2\x80\x94 use ht20-emitter"},
        {"ze20-receiver on a hyphenated name", [](DeviceConfigView& v) { v.wifi.mode = "ze20-receiver"; }, "ESP32-C6",
         "error:mode 'ze20-receiver' requires an 802.11ax chip (ESP32-C5/C6); this device is ESP32-C6"},
        {"ax on a classic chip", [](DeviceConfigView& v) { v.collection.protocol = "ax"; }, "esp32s3",
         "error:protocol 'ax' (802.11ax) requires an ESP32-C5/C6; this device is esp32s3"},
        {"AX in capitals on a classic chip", [](DeviceConfigView& v) { v.collection.protocol = "AX"; }, "esp32s3",
         "error:protocol 'ax' (802.11ax) requires an ESP32-C5/C6; this device is esp32s3"},
        {"Ax without a chip", [](DeviceConfigView& v) { v.collection.protocol = "Ax"; }, std::nullopt,
         "error:protocol 'ax' (802.11ax) requires an ESP32-C5/C6; this device is unknown"},
        {"ze20 preset on a classic chip", [](DeviceConfigView& v) { v.csi.preset = "ze20"; }, "esp32s3",
         "error:CSI preset 'ze20' requires an ESP32-C5/C6; this device is esp32s3"},
        {"ze20 off on a classic chip", [](DeviceConfigView& v) { v.wifi.ze20 = false; }, "esp32s3",
         "error:ZE20 over ESP-NOW requires an ESP32-C5/C6; this device is esp32s3"},
        {"ze20 on in sniffer mode", [](DeviceConfigView& v) { v.wifi.ze20 = true; }, "esp32c6",
         "error:ZE20 over ESP-NOW applies to esp-now-initiator / esp-now-responder, not 'sniffer' \xe2\x80\x94 use "
         "ze20-emitter / ze20-receiver for an emitter link"},
        {"ze20 on with a legacy rate",
         [](DeviceConfigView& v) {
             // Chip and mode both suit ZE20 here, so the rate is what is left to refuse. The
             // sentence quotes it as given.
             v.wifi.mode = "esp-now-initiator";
             v.wifi.ze20 = true;
             v.collection.phy_rate = "11M-L";
         },
         "esp32c6",
         "error:ZE20 over ESP-NOW needs an MCS PHY rate; '11M-L' is a legacy rate and goes out as 11b/g, so the peer "
         "would measure L-LTF only"},
        {"emitter_iface off an emitter", [](DeviceConfigView& v) { v.wifi.emitter_iface = "sta"; }, "esp32c6",
         "error:emitter_iface is set but mode 'sniffer' is not an emitter; unset it or pick an emitter mode"},
        {"reporting misspelt",
         [](DeviceConfigView& v) {
             // Station mode may set reporting, so this fails on the spelling alone. Reporting is
             // case-sensitive, unlike the protocol.
             v.wifi.mode = "station";
             v.wifi.reporting = "REPORT";
         },
         "esp32c6", "error:reporting 'REPORT' is not valid; use 'report' or 'none'"},
        {"reporting in sniffer mode", [](DeviceConfigView& v) { v.wifi.reporting = "report"; }, "esp32c6",
         "error:reporting is set but mode 'sniffer' fixes it: a sniffer always reports, an emitter never does, and "
         "each simplex end is pinned by which end it is. Unset it or pick one of: station, wifi-ap, "
         "esp-now-initiator, esp-now-responder"},
        {"csi with raw delivery, before pruning",
         [](DeviceConfigView& v) {
             // An S3 loses the csi flag in pruning, so a gate that ran after pruning would not see
             // the conflict. The refusal shows that it judges the view as the client gave it.
             v.csi.csi = true;
             v.csi_delivery_mode = "raw";
         },
         "esp32s3",
         "error:csi is enabled but csi_delivery_mode is 'raw', which delivers and logs nothing \xe2\x80\x94 a capture "
         "from this board would be empty. Use 'off' for a receiver, or disable csi"},
        {"csi with logging off",
         [](DeviceConfigView& v) {
             // The same conflict through the other field: the delivery mode is unset, and logging
             // switched off is enough for a refusal.
             v.csi.csi = true;
             v.csi_logging_enabled = false;
         },
         "esp32c5",
         "error:csi is enabled but csi_logging_enabled is false, so no frame ever leaves the board \xe2\x80\x94 a "
         "capture from it would be empty. Leave logging on for a receiver"},
    };
    for (const auto& c : cases) run(c);
}

// The near side of the rules above, plus what the composers leave out. When pruning empties the
// CSI section, no bare set-csi line may remain, and unsolicited without a periodicity sends
// nothing.
TEST(Gate, AcceptedCombinations) {
    const GateCase cases[] = {
        {"16 hops start at the channel",
         [](DeviceConfigView& v) {
             // The channel is set to match the first hop. Without it the C5 default of 149 would
             // apply and the list would be refused.
             v.wifi.channel = 1;
             v.wifi.hop_list = channels(13);
             // 13 channels plus these three make 16, the most that is accepted, and the list spans
             // both bands, which takes a C5.
             v.wifi.hop_list->insert(v.wifi.hop_list->end(), {36, 40, 44});
             v.wifi.hop_burst = 2;
             v.wifi.hop_follow_ms = 40;
         },
         "esp32c5",
         "set-wifi --mode=sniffer --set-channel=1 --hop-burst=2 --hop-follow-ms=40 "
         "--hop-list=1,2,3,4,5,6,7,8,9,10,11,12,13,36,40,44"},
        {"one hop sends no burst or follow time",
         [](DeviceConfigView& v) {
             // The single entry equals the C6 default channel, so the start rule holds with no
             // channel set. With one hop there is nothing to move between, and both timing options
             // are left out.
             v.wifi.hop_list = {{6}};
             v.wifi.hop_burst = 2;
             v.wifi.hop_follow_ms = 40;
         },
         "esp32c6", "set-wifi --mode=sniffer --set-channel=6 --hop-list=6"},
        {"empty hop list sends nothing, even on a classic chip",
         [](DeviceConfigView& v) {
             // The type is spelled out because a bare {} would clear the optional. This is a list
             // that is present but empty, and it must count as no hopping, so the S3 is not
             // refused.
             v.wifi.hop_list = std::vector<std::uint32_t>{};
             v.wifi.hop_burst = 2;
         },
         "esp32s3", "set-wifi --mode=sniffer --set-channel=1"},
        {"extras sorted by name after reporting",
         [](DeviceConfigView& v) {
             // The fields are set in a different order from the one expected: after --reporting
             // come hop-list, inject-period-ms and ze20, sorted by name.
             v.wifi.mode = "esp-now-initiator";
             v.wifi.reporting = "none";
             v.wifi.inject_period_ms = 20;
             v.wifi.ze20 = true;
             v.wifi.hop_list = {{6, 11}};
             v.collection.phy_rate = "mcs7-sgi";
         },
         "esp32c6",
         "set-wifi --mode=esp-now-initiator --set-channel=6 --reporting=none --hop-list=6,11 --inject-period-ms=20 "
         "--ze20=on | set-rate --rate=mcs7-sgi"},
        {"ze20 off needs no ESP-NOW mode",
         [](DeviceConfigView& v) { v.wifi.ze20 = false; }, "esp32c5",
         "set-wifi --mode=sniffer --set-channel=149 --ze20=off"},
        {"ze20-emitter on 2.4 GHz",
         [](DeviceConfigView& v) {
             // The channel has to be given on a C5, since its default of 149 is a 5 GHz channel
             // and would be refused for this mode.
             v.wifi.mode = "ze20-emitter";
             v.wifi.channel = 6;
             v.wifi.emitter_iface = "ap";
         },
         "esp32c5", "set-wifi --mode=ze20-emitter --set-channel=6 --emitter-iface=ap"},
        {"ht40-emitter on 5 GHz", [](DeviceConfigView& v) {
             // Ht40 is allowed on the 5 GHz channel that is refused for ze20-emitter on the same
             // chip.
             v.wifi.mode = "ht40-emitter";
             v.wifi.channel = 36;
         },
         "esp32c5", "set-wifi --mode=ht40-emitter --set-channel=36"},
        {"ht20-emitter anywhere", [](DeviceConfigView& v) { v.wifi.mode = "ht20-emitter"; }, std::nullopt,
         "set-wifi --mode=ht20-emitter --set-channel=1"},
        {"capitalised chip name is recognised",
         [](DeviceConfigView& v) {
             // Both the chip and the protocol are matched without regard to case, and the protocol
             // is written in lower case.
             v.wifi.mode = "ze20-receiver";
             v.collection.protocol = "AX";
         },
         "ESP32C6 ", "set-wifi --mode=ze20-receiver --set-channel=6 | set-protocol --protocol=ax"},
        {"reporting with station mode",
         [](DeviceConfigView& v) {
             // The same value is refused in sniffer mode, so it is the mode that makes this view
             // acceptable.
             v.wifi.mode = "station";
             v.wifi.reporting = "report";
         },
         "esp32s3", "set-wifi --mode=station --reporting=report"},
        {"csi on with delivery off and logging on",
         [](DeviceConfigView& v) {
             // Delivery "off" passes with csi on, while "raw" is refused. The two must not be
             // treated as the same thing.
             v.csi.csi = true;
             v.csi_delivery_mode = "off";
             v.csi_logging_enabled = true;
         },
         "esp32c6", "set-wifi --mode=sniffer --set-channel=6 | set-csi --csi=on | set-csi-delivery --mode=off --logging=on"},
        {"raw delivery with csi off",
         [](DeviceConfigView& v) {
             // The flag is set, but to false. The raw delivery rule has to look at its value and
             // not just at whether it is present.
             v.csi.csi = false;
             v.csi_delivery_mode = "raw";
         },
         "esp32c6", "set-wifi --mode=sniffer --set-channel=6 | set-csi --csi=off | set-csi-delivery --mode=raw"},
        {"ze20 preset wins over flags", [](DeviceConfigView& v) {
             // With a preset, the set-csi line carries the preset and none of the separate flags,
             // even those the chip supports.
             v.csi.preset = "ze20";
             v.csi.csi = true;
             v.csi.csi_su = true;
             v.csi.val_scale_cfg = 1;
         },
         "esp32c6", "set-wifi --mode=sniffer --set-channel=6 | set-csi --preset=ze20"},
        {"default preset", [](DeviceConfigView& v) { v.csi.preset = "default"; }, "esp32s3",
         "set-wifi --mode=sniffer --set-channel=1 | set-csi --preset=default"},
        {"unsolicited alone sends nothing", [](DeviceConfigView& v) { v.collection.unsolicited = true; }, "esp32c6",
         "set-wifi --mode=sniffer --set-channel=6"},
        {"pruned-away csi sends no line on an ax chip", [](DeviceConfigView& v) { v.csi.lltf = true; }, "esp32c5",
         "set-wifi --mode=sniffer --set-channel=149"},
        {"pruned-away csi sends no line on a classic chip", [](DeviceConfigView& v) { v.csi.val_scale_cfg = 2; },
         "esp32s3", "set-wifi --mode=sniffer --set-channel=1"},
        {"C5-only flags are sent on a C5", [](DeviceConfigView& v) { v.csi.csi_force_lltf = true; }, "esp32c5",
         "set-wifi --mode=sniffer --set-channel=149 | set-csi --csi-force-lltf=on"},
        {"C5-only flags are dropped elsewhere", [](DeviceConfigView& v) { v.csi.csi_vht = true; }, "esp32c6",
         "set-wifi --mode=sniffer --set-channel=6"},
        {"io tasks with one flag", [](DeviceConfigView& v) { v.collection.io_rx = false; }, "esp32c6",
         "set-wifi --mode=sniffer --set-channel=6 | set-io-tasks --rx=off"},
    };
    for (const auto& c : cases) run(c);
}

// The channel rules judge every channel a view sets the radio to (the one the WiFi line writes,
// the client's or the chip's default, and each hop-list entry), on every chip family.
TEST(Gate, ChannelsAsWrittenOnEachChip) {
    // The sentence names the bands in the order of the capability table, which is why 5 GHz comes
    // first for the C5.
    const std::string c5_bands = "5 GHz (channels 36-177), 2.4 GHz (channels 1-14)";
    const std::string low_bands = "2.4 GHz (channels 1-14)";
    // Builds the expected refusal: outside(36, "esp32c6") ends in "(esp32c6): 2.4 GHz (channels
    // 1-14)". The name "unknown" stands for no chip and gets the 2.4 GHz text.
    auto outside = [&](std::uint32_t channel, std::string_view chip) {
        return "error:channel " + std::to_string(channel) + " is outside the bands of this device (" +
               std::string(chip) + "): " + (chip == "esp32c5" ? c5_bands : low_bands);
    };
    // For ze20-emitter this sentence comes before the band rule: a C6 on channel 36 is told about
    // HE frames, although 36 is also outside its bands.
    auto no_he = [](std::uint32_t channel, std::string_view chip) {
        return "error:mode 'ze20-emitter' cannot transmit HE frames on channel " + std::to_string(channel) + " on " +
               std::string(chip) +
               " with the current firmware \xe2\x80\x94 use a 2.4 GHz channel for ZE20, or ht40-emitter / "
               "ht20-emitter on 5 GHz";
    };
    // Here the order is the other way round: a C6 on 149 gets the band sentence, and this one is
    // left for a C5, where 149 is in a band but not a ZE20 one.
    auto no_he_over_esp_now = [](std::uint32_t channel, std::string_view chip) {
        return "error:ZE20 over ESP-NOW cannot send HE frames on channel " + std::to_string(channel) + " on " +
               std::string(chip) +
               " with the current firmware \xe2\x80\x94 use a 2.4 GHz channel for ZE20, or set ze20 off on 5 GHz";
    };
    // Comes before the band rule: ze20-receiver on 255 is refused on an S3 for its chip and on a
    // C6 for its channel.
    auto needs_ax = [](std::string_view mode, std::string_view chip) {
        return "error:mode '" + std::string(mode) + "' requires an 802.11ax chip (ESP32-C5/C6); this device is " +
               std::string(chip);
    };
    // Comes before the mode rule as well: an S3 set to ze20-emitter with a hop list is told about
    // stitching, not about the mode.
    auto no_stitching = [](std::string_view chip) {
        return "error:channel-hop stitching requires an 802.11ax chip (ESP32-C5/C6); this device is " +
               std::string(chip);
    };
    // The first argument may be the chip's default: hop_start(149, 6) is a C5 with no channel set
    // and a list that begins at 6. This goes before the band check of the entries, so a C6 with a
    // list from 36 gets hop_start(6, 36).
    auto hop_start = [](int channel, int first) {
        return "error:channel-hop list must start at the configured channel (" + std::to_string(channel) +
               "); the firmware brings the radio up on the list's first entry (" + std::to_string(first) + ")";
    };
    // Judged after the band rule: an S3 on 149 is refused for the channel, and on 6 or its default
    // channel for the chip.
    auto esp_now_needs_ax = [](std::string_view chip) {
        return "error:ZE20 over ESP-NOW requires an ESP32-C5/C6; this device is " + std::string(chip);
    };
    // Judged before the band rule: an S3 in this mode on 149 is refused for the mode, though the
    // channel lies outside its bands too.
    auto ht40_unsupported = [](std::string_view chip) {
        return "error:mode 'ht40-emitter' is not supported on " + std::string(chip) +
               ": the classic MACs emit over ESP-NOW, which cannot carry a 40 MHz bonded PPDU \xe2\x80\x94 use "
               "ht20-emitter";
    };
    // Returns an edit that runs later, in the loop, so it captures by copy. References to these
    // parameters would dangle once this call has returned.
    auto mode_on = [](std::string mode, std::optional<std::uint8_t> channel) {
        return [mode, channel](DeviceConfigView& v) {
            v.wifi.mode = mode;
            v.wifi.channel = channel;
        };
    };
    // Hop entries are 32 bits wide where the channel has 8, so 4294967295 can be tried. In {36,
    // 40, 4294967295} a C5 accepts the first two and names the last, while a C6 already stops at
    // 36.
    auto hopping = [](std::string mode, std::optional<std::uint8_t> channel, std::vector<std::uint32_t> hops) {
        return [mode, channel, hops](DeviceConfigView& v) {
            v.wifi.mode = mode;
            v.wifi.channel = channel;
            v.wifi.hop_list = hops;
        };
    };
    // Takes the flag as a value because off matters too: on 149 a C5 refuses ZE20 switched on, but
    // sends --ze20=off without complaint.
    auto ze20_esp_now = [](std::optional<std::uint8_t> channel, bool on) {
        return [channel, on](DeviceConfigView& v) {
            v.wifi.mode = "esp-now-initiator";
            v.wifi.channel = channel;
            v.wifi.ze20 = on;
        };
    };
    // The whole set-wifi line for a view that sets a mode and a channel at most. Rows with more
    // options append them to it.
    auto line = [](std::string_view mode, int channel) {
        return "set-wifi --mode=" + std::string(mode) + " --set-channel=" + std::to_string(channel);
    };

    // What commands_for gives on an ESP32-C5, an ESP32-C6, an ESP32-S3 and a board without a chip.
    const struct {
        const char* label;
        // The edits built by mode_on, hopping and ze20_esp_now hold captured values, which a
        // function pointer cannot carry.
        std::function<void(DeviceConfigView&)> edit;
        // One expectation per chip, in the order of the chips array below. Columns swapped here
        // would compare a board with another board's text.
        std::string c5, c6, s3, none;
    } rows[] = {
        {"sniffer without a channel", mode_on("sniffer", std::nullopt), line("sniffer", 149), line("sniffer", 6),
         line("sniffer", 1), line("sniffer", 1)},
        {"station without a channel", mode_on("station", std::nullopt), "set-wifi --mode=station",
         "set-wifi --mode=station", "set-wifi --mode=station", "set-wifi --mode=station"},
        {"sniffer on 14", mode_on("sniffer", 14), line("sniffer", 14), line("sniffer", 14), line("sniffer", 14),
         line("sniffer", 14)},
        {"sniffer on 36", mode_on("sniffer", 36), line("sniffer", 36), outside(36, "esp32c6"), outside(36, "esp32s3"),
         outside(36, "unknown")},
        {"station on 177", mode_on("station", 177), line("station", 177), outside(177, "esp32c6"),
         outside(177, "esp32s3"), outside(177, "unknown")},
        // Numbers that name no channel of either band.
        {"station on 0", mode_on("station", 0), outside(0, "esp32c5"), outside(0, "esp32c6"), outside(0, "esp32s3"),
         outside(0, "unknown")},
        {"sniffer on 15", mode_on("sniffer", 15), outside(15, "esp32c5"), outside(15, "esp32c6"),
         outside(15, "esp32s3"), outside(15, "unknown")},
        {"wifi-ap on 35", mode_on("wifi-ap", 35), outside(35, "esp32c5"), outside(35, "esp32c6"),
         outside(35, "esp32s3"), outside(35, "unknown")},
        {"sniffer on 178", mode_on("sniffer", 178), outside(178, "esp32c5"), outside(178, "esp32c6"),
         outside(178, "esp32s3"), outside(178, "unknown")},
        {"ze20-receiver on 255", mode_on("ze20-receiver", 255), outside(255, "esp32c5"), outside(255, "esp32c6"),
         needs_ax("ze20-receiver", "esp32s3"), needs_ax("ze20-receiver", "unknown")},
        {"ht20-emitter on 149", mode_on("ht20-emitter", 149), line("ht20-emitter", 149), outside(149, "esp32c6"),
         outside(149, "esp32s3"), outside(149, "unknown")},
        {"ht40-emitter on 149", mode_on("ht40-emitter", 149), line("ht40-emitter", 149), outside(149, "esp32c6"),
         ht40_unsupported("esp32s3"), ht40_unsupported("unknown")},
        {"ze20-receiver on 149", mode_on("ze20-receiver", 149), line("ze20-receiver", 149), outside(149, "esp32c6"),
         needs_ax("ze20-receiver", "esp32s3"), needs_ax("ze20-receiver", "unknown")},
        // ZE20 frames go out on a ZE20 band only, the chip's default channel included.
        {"ze20-emitter without a channel", mode_on("ze20-emitter", std::nullopt), no_he(149, "esp32c5"),
         line("ze20-emitter", 6), needs_ax("ze20-emitter", "esp32s3"), needs_ax("ze20-emitter", "unknown")},
        {"ze20-emitter on 6", mode_on("ze20-emitter", 6), line("ze20-emitter", 6), line("ze20-emitter", 6),
         needs_ax("ze20-emitter", "esp32s3"), needs_ax("ze20-emitter", "unknown")},
        {"ze20-emitter on 36", mode_on("ze20-emitter", 36), no_he(36, "esp32c5"), no_he(36, "esp32c6"),
         needs_ax("ze20-emitter", "esp32s3"), needs_ax("ze20-emitter", "unknown")},
        {"ze20-emitter hopping to 149", hopping("ze20-emitter", 6, {6, 149}), no_he(149, "esp32c5"),
         no_he(149, "esp32c6"), no_stitching("esp32s3"), no_stitching("unknown")},
        {"ZE20 over ESP-NOW without a channel", ze20_esp_now(std::nullopt, true), no_he_over_esp_now(149, "esp32c5"),
         line("esp-now-initiator", 6) + " --ze20=on", esp_now_needs_ax("esp32s3"), esp_now_needs_ax("unknown")},
        {"ZE20 over ESP-NOW on 149", ze20_esp_now(149, true), no_he_over_esp_now(149, "esp32c5"),
         outside(149, "esp32c6"), outside(149, "esp32s3"), outside(149, "unknown")},
        {"ZE20 over ESP-NOW on 6", ze20_esp_now(6, true), line("esp-now-initiator", 6) + " --ze20=on",
         line("esp-now-initiator", 6) + " --ze20=on", esp_now_needs_ax("esp32s3"), esp_now_needs_ax("unknown")},
        {"ZE20 off over ESP-NOW on 149", ze20_esp_now(149, false), line("esp-now-initiator", 149) + " --ze20=off",
         outside(149, "esp32c6"), outside(149, "esp32s3"), outside(149, "unknown")},
        // A hop list starts at the channel written, the default too, and every entry lies in a band.
        {"hop list off the default channel", hopping("sniffer", std::nullopt, {6, 11}), hop_start(149, 6),
         line("sniffer", 6) + " --hop-list=6,11", no_stitching("esp32s3"), no_stitching("unknown")},
        {"hop list to a number in no band", hopping("sniffer", 36, {36, 40, 4294967295u}), outside(4294967295u, "esp32c5"),
         outside(36, "esp32c6"), no_stitching("esp32s3"), no_stitching("unknown")},
        {"hop list to a number in no band, without a channel", hopping("sniffer", std::nullopt, {36, 40, 4294967295u}),
         hop_start(149, 36), hop_start(6, 36), no_stitching("esp32s3"), no_stitching("unknown")},
        {"station hop list without a channel", hopping("station", std::nullopt, {1, 6}),
         "set-wifi --mode=station --hop-list=1,6", "set-wifi --mode=station --hop-list=1,6", no_stitching("esp32s3"),
         no_stitching("unknown")},
        {"station hop list into 5 GHz", hopping("station", std::nullopt, {1, 36}),
         "set-wifi --mode=station --hop-list=1,36", outside(36, "esp32c6"), no_stitching("esp32s3"),
         no_stitching("unknown")},
    };
    // One chip for each of the differing rows, C5, C6 and classic, and then no chip, which has to
    // act as classic and be called "unknown" in sentences.
    const std::optional<std::string> chips[] = {"esp32c5", "esp32c6", "esp32s3", std::nullopt};
    for (const auto& row : rows) {
        // Lines the four columns up with chips[i] by position. Pointers are enough, since the row
        // outlives the inner loop.
        const std::string* expected[] = {&row.c5, &row.c6, &row.s3, &row.none};
        for (std::size_t i = 0; i < 4; ++i) {
            // A new view for each chip, so that nothing done for one chip can carry over to the
            // next.
            DeviceConfigView v = minimal();
            row.edit(v);
            EXPECT_EQ(build(v, chips[i]), *expected[i]) << row.label << " on " << chips[i].value_or("<none>");
        }
    }
}

// Each view with more than one bad field must give the sentence of the rule that runs first. The
// last two rows show that the delivery mode and the preset are case-sensitive: "Raw" and "ZE20"
// are both unknown words.
TEST(Gate, FirstFailureWins) {
    const GateCase cases[] = {
        {"protocol before preset",
         [](DeviceConfigView& v) {
             // Both settings need an ax chip and would be refused on an S3 by themselves, so the
             // sentence shows which rule comes first.
             v.collection.protocol = "ax";
             v.csi.preset = "ze20";
         },
         "esp32s3", "error:protocol 'ax' (802.11ax) requires an ESP32-C5/C6; this device is esp32s3"},
        {"stitching before length",
         [](DeviceConfigView& v) {
             // The list has 17 entries and starts at 1 instead of 9, so length and start are
             // broken too, but the chip is what gets reported.
             v.wifi.channel = 9;
             v.wifi.hop_list = channels(17);
         },
         "esp32s3", "error:channel-hop stitching requires an 802.11ax chip (ESP32-C5/C6); this device is esp32s3"},
        {"gate before composer",
         [](DeviceConfigView& v) {
             // The WiFi section is composed before the CSI one, yet the preset is what is
             // reported, because the gate judges the whole view before a line is written.
             v.wifi.ap_leases = 0;
             v.csi.preset = "ze20";
         },
         "esp32s3", "error:CSI preset 'ze20' requires an ESP32-C5/C6; this device is esp32s3"},
        {"an unknown mode passes the gate and fails in the composer, before later sections",
         [](DeviceConfigView& v) {
             // Three fields hold unknown words, each belonging to a different section. The mode is
             // reported because set-wifi is composed first.
             v.wifi.mode = "monitor";
             v.collection.protocol = "zz";
             v.csi_delivery_mode = "never";
         },
         "esp32c6",
         "error:Unknown wifi mode 'monitor'; expected one of: station, sniffer, wifi-ap, ht20-emitter, ht40-emitter, "
         "esp-now-initiator, esp-now-responder, esp-now-simplex-source, esp-now-simplex-peer, ze20-emitter, "
         "ze20-receiver"},
        {"a later composer's refusal drops the earlier lines",
         [](DeviceConfigView& v) {
             // By the time the protocol fails, set-wifi and set-measurement could be composed
             // already. The result is the error alone, so a caller is not handed half a
             // configuration.
             v.collection.periodicity_hz = 10;
             v.collection.protocol = "zz";
         },
         "esp32c6", "error:unknown protocol 'zz'; expected one of: b, g, n, lr, a, ac, ax"},
        {"delivery mode checked last",
         [](DeviceConfigView& v) { v.csi_delivery_mode = "Raw"; }, "esp32c6",
         "error:Unknown csi-delivery mode 'Raw'; expected off, callback, async, or raw"},
        {"unknown preset", [](DeviceConfigView& v) { v.csi.preset = "ZE20"; }, "esp32c6",
         "error:unknown preset 'ZE20'; expected default"},
    };
    for (const auto& c : cases) run(c);
}

// The rate is written to the console without quotes, so a blank would start a new option and a
// line break a new command. These views show that the check also runs ahead of the gate's other
// rules.
TEST(Gate, BlanksAndControlCharactersInThePhyRateAreRefusedFirst) {
    const GateCase cases[] = {
        {"line break injection",
         [](DeviceConfigView& v) { v.collection.phy_rate = "mcs0-lgi\r\nset-wifi --mode=station"; }, "esp32c6",
         "error:phy_rate cannot contain control characters"},
        {"before the hop-list rule",
         [](DeviceConfigView& v) {
             // A hop list on an S3 is refused by itself, so getting the phy_rate sentence proves
             // the order.
             v.wifi.hop_list = {{1}};
             // The length is needed because a plain literal would end at the NUL and leave "x",
             // which holds no control character.
             v.collection.phy_rate = std::string("x\0y", 3);
         },
         "esp32s3", "error:phy_rate cannot contain control characters"},
        {"before the rule that quotes the rate",
         [](DeviceConfigView& v) {
             // The ZE20 rule for legacy rates repeats the rate in its sentence. Checking for
             // control characters first keeps a line break out of that error text.
             v.wifi.mode = "esp-now-responder";
             v.wifi.ze20 = true;
             v.collection.phy_rate = "11M\nset-csi --csi=off";
         },
         "esp32c6", "error:phy_rate cannot contain control characters"},
        {"escape sequences", [](DeviceConfigView& v) { v.collection.phy_rate = "\x1b[2J"; }, std::nullopt,
         "error:phy_rate cannot contain control characters"},
        {"a C1 control", [](DeviceConfigView& v) { v.collection.phy_rate = "mcs0\xc2\x85set-csi --csi=off"; },
         "esp32c6", "error:phy_rate cannot contain control characters"},
        {"an option added after an MCS rate",
         [](DeviceConfigView& v) {
             // The value begins like an MCS rate and chip and mode suit ZE20, so the blank is what
             // has to stop the second --rate.
             v.wifi.mode = "esp-now-initiator";
             v.wifi.ze20 = true;
             v.collection.phy_rate = "mcs0-lgi --rate=11m";
         },
         "esp32c6", "error:phy_rate cannot contain blanks"},
    };
    for (const auto& c : cases) run(c);
    // The counterpart: a view with every field set passes, including a password with a blank in
    // it, because the ban on blanks covers the unquoted rate and not quoted text.
    EXPECT_TRUE(cantrel::gate(full(), "esp32c6").ok());
}

// Every client text of a view that reaches the board's console: quoted, it may hold blanks but
// no control character; unquoted, neither; a word from a fixed list, nothing else.
TEST(ConsoleText, ClientTextIsQuotedCleanOrRefused) {
    // Some literals are split because a hex escape takes in every hex digit that follows: "\x15b"
    // would be one escape and not ^U followed by "b". The string with the NUL needs its length, or
    // it would end after "a".
    const std::string controls[] = {
        "a\x15" "b\x03" "c",          // ^U erases the line, ^C interrupts it
        std::string("a\0b", 3),      // NUL
        "a\x1b[2J",                  // ESC
        "a\tb", "a\x7f", "a\nb", "a\rb",
        "a\xc2\x85" "b",              // U+0085, next line
        "a\x85",                     // a stray C1 byte
    };
    using Set = void (*)(DeviceConfigView&, const std::string&);
    const struct {
        const char* field;
        Set set;
        std::string option;  // what the WiFi line carries for "a b"
    } quoted[] = {
        {"sta_ssid", [](DeviceConfigView& v, const std::string& t) { v.wifi.sta_ssid = t; }, " --sta-ssid='a b'"},
        {"sta_password", [](DeviceConfigView& v, const std::string& t) { v.wifi.sta_password = t; },
         " --sta-password='a b'"},
        {"ap_ssid", [](DeviceConfigView& v, const std::string& t) { v.wifi.ap_ssid = t; }, " --ap-ssid='a b'"},
        {"ap_password", [](DeviceConfigView& v, const std::string& t) { v.wifi.ap_password = t; },
         " --ap-password='a b'"},
    };
    for (const auto& f : quoted) {
        for (const auto& text : controls) {
            // Station mode writes no default channel, so the accepted line is just the mode
            // followed by the option under test.
            DeviceConfigView v = minimal("station");
            f.set(v, text);
            // PrintToString escapes the text, so a failure does not send raw control characters to
            // the terminal.
            EXPECT_EQ(build(v, "esp32c6"), "error:" + std::string(f.field) + " cannot contain control characters")
                << f.field << " " << ::testing::PrintToString(text);
        }
        // The same fields with a plain blank: quoting has to keep "a b" together as one value
        // instead of refusing it.
        DeviceConfigView v = minimal("station");
        f.set(v, "a b");
        EXPECT_EQ(build(v, "esp32c6"), "set-wifi --mode=station" + f.option) << f.field;
    }

    // The rate must refuse the same control characters, though it is not quoted. The tab is a
    // blank as well, and the expected sentence shows that control characters are looked for first.
    for (const auto& text : controls) {
        DeviceConfigView v = minimal("station");
        v.collection.phy_rate = text;
        EXPECT_EQ(build(v, "esp32c6"), "error:phy_rate cannot contain control characters")
            << ::testing::PrintToString(text);
    }
    DeviceConfigView rate = minimal("station");
    // Printable text with a blank gets a sentence of its own, as a space is not a control
    // character.
    rate.collection.phy_rate = "mcs0-lgi --rate=11m";
    EXPECT_EQ(build(rate, "esp32c6"), "error:phy_rate cannot contain blanks");

    // The other texts are written unquoted only once they match a word of their list.
    const struct {
        const char* field;
        // Each setter adds the text to the end of a word, so a check that looked at the beginning
        // alone would let the tail through to the console.
        Set set;
    } words[] = {
        {"mode", [](DeviceConfigView& v, const std::string& t) { v.wifi.mode = "station" + t; }},
        {"emitter_iface",
         [](DeviceConfigView& v, const std::string& t) {
             // An emitter mode is needed, as otherwise the view would be refused for the mode and
             // the text would not be tested.
             v.wifi.mode = "ht20-emitter";
             v.wifi.emitter_iface = "sta" + t;
         }},
        {"reporting", [](DeviceConfigView& v, const std::string& t) { v.wifi.reporting = "none" + t; }},
        {"protocol", [](DeviceConfigView& v, const std::string& t) { v.collection.protocol = "n" + t; }},
        {"preset", [](DeviceConfigView& v, const std::string& t) { v.csi.preset = "default" + t; }},
        {"csi_delivery_mode", [](DeviceConfigView& v, const std::string& t) { v.csi_delivery_mode = "off" + t; }},
    };
    std::vector<std::string> tails(std::begin(controls), std::end(controls));
    // A printable tail that would add an option to the line, next to the control characters.
    tails.push_back(" --x=y");
    for (const auto& f : words) {
        for (const auto& tail : tails) {
            DeviceConfigView v = minimal("station");
            f.set(v, tail);
            // Checks that the view is refused and not the sentence, because these fields word
            // their refusals differently.
            EXPECT_FALSE(cantrel::commands_for(v, "esp32c6").ok()) << f.field << " " << ::testing::PrintToString(tail);
        }
    }
}

TEST(PruneCsiFlags, LogsWhichChipLostTheC5OnlyFlags) {
    const struct {
        std::optional<std::string> chip;
        // Says whether the flag stays set in the view, not its value. In the first row
        // csi_force_lltf is present and false, and losing it is still logged.
        bool force_lltf;
        bool vht;
        // At most one entry per call, even when both flags go. The name is logged as given, so
        // "ESP32S3 " keeps its case and blank, and no chip is logged as "unknown".
        std::vector<std::string> logged_chips;
    } cases[] = {
        {"esp32c6", true, false, {"esp32c6"}},
        {"ESP32S3 ", false, true, {"ESP32S3 "}},
        {std::nullopt, true, true, {"unknown"}},
        {"esp32c5", true, true, {}},
        {"esp32c6", false, false, {}},
    };
    for (const auto& c : cases) {
        // In place before the call, so the lines read below include what is logged while the
        // commands are built.
        testsupport::LogCapture capture("trace");
        DeviceConfigView v = full();
        // Distinct values that do not occur elsewhere in the view, so finding one in a log line
        // can only mean that the password was written there.
        v.wifi.sta_password = "hunter2-secret";
        v.wifi.ap_password = "apsecret-xyz";
        // Clears the flag instead of setting it to false. With both gone, a C6 still loses lltf
        // and others from full(), but that must not be logged.
        if (!c.force_lltf) v.csi.csi_force_lltf.reset();
        if (!c.vht) v.csi.csi_vht.reset();
        ASSERT_TRUE(cantrel::commands_for(v, c.chip).ok());

        const auto lines = capture.lines();
        std::vector<std::string> chips;
        for (const auto& line : lines) {
            // Looks at each captured line and not just the pruning message, so a password in some
            // other entry fails the test as well. The continue further down therefore has to stay
            // below these two checks.
            EXPECT_EQ(line.find("hunter2-secret"), std::string::npos) << line;
            EXPECT_EQ(line.find("apsecret-xyz"), std::string::npos) << line;
            if (line.find(kPruneMessage) == std::string::npos) continue;
            EXPECT_NE(line.find("\"level\":\"DEBUG\""), std::string::npos) << line;
            EXPECT_NE(line.find("\"target\":\"cantrel\""), std::string::npos) << line;
            const auto at = line.find("\"chip\":\"");
            // Leaves the test if the field is missing, so the substr below does not work from
            // npos.
            ASSERT_NE(at, std::string::npos) << line;
            // The searched text "chip":" is 8 characters long with its quotes, so this is where
            // the name begins. It runs to the next quote, which is enough for names that hold none
            // themselves.
            const auto start = at + 8;
            chips.push_back(line.substr(start, line.find('"', start) - start));
        }
        // Compares the whole list, so a message too many fails just as a missing or wrong name
        // does.
        EXPECT_EQ(chips, c.logged_chips) << c.chip.value_or("<none>");
    }
}

// Calls the pruning directly and looks at the fields, which the command lines show only
// indirectly. Unlike commands_for, it changes the view it is given.
TEST(PruneCsiFlags, ClearsPerFamily) {
    // full() sets each field checked below, so an empty one afterwards was cleared by the call.
    DeviceConfigView he = full();
    cantrel::prune_csi_flags_for_chip(he, "esp32c6");
    // In these conditions an optional counts as true when it holds a value, even the value false.
    // That is what is wanted here: htltf was false and must now be unset.
    EXPECT_FALSE(he.csi.lltf || he.csi.htltf || he.csi.stbc_htltf || he.csi.ltf_merge);
    EXPECT_FALSE(he.csi.csi_force_lltf || he.csi.csi_vht);
    // Kept means still present: csi_legacy and csi_ht40 hold false and count as true in this
    // expression.
    EXPECT_TRUE(he.csi.csi && he.csi.csi_legacy && he.csi.csi_ht20 && he.csi.csi_ht40 && he.csi.val_scale_cfg);

    DeviceConfigView classic = full();
    // No chip is pruned like a classic one, matching the command lines expected for a board
    // without a name.
    cantrel::prune_csi_flags_for_chip(classic, std::nullopt);
    EXPECT_FALSE(classic.csi.csi || classic.csi.csi_legacy || classic.csi.csi_ht20 || classic.csi.csi_ht40 ||
                 classic.csi.val_scale_cfg);
    // The mirror image of the C6: the group of four that was cleared there stays here, and the csi
    // group goes.
    EXPECT_TRUE(classic.csi.lltf && classic.csi.htltf && classic.csi.stbc_htltf && classic.csi.ltf_merge);
    // Neither family-specific group covers these, so pruning for a classic chip leaves them in
    // place.
    EXPECT_TRUE(classic.csi.csi_su && classic.csi.csi_he_stbc && classic.csi.dump_ack);

    DeviceConfigView c5 = full();
    cantrel::prune_csi_flags_for_chip(c5, "esp32c5");
    // The C5 keeps both flags. csi_force_lltf holds false, and as an option that is present it is
    // still sent, as "off".
    EXPECT_TRUE(c5.csi.csi_force_lltf && c5.csi.csi_vht);
}

}  // namespace
