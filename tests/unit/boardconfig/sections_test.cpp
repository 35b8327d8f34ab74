/*
 * Checks the command lines that each config section composes and the errors it gives instead. Most
 * tests are tables: a row fills a config, to_cli_command turns it into a Result, and outcome folds
 * the line or the error into one string to compare. Sections whose valid values depend on the
 * edition also take a profile, and running them with both kZe20 and BareProfile shows which values
 * are built in. The expected strings fix the order of the options and, where several fields are
 * wrong, which error comes first.
 */
#include "boardconfig/sections.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace boardconfig;

const quillan::Ze20CsiProfile kZe20;

// An edition that adds nothing.
class BareProfile final : public quillan::CsiProfile {
public:
    // Empty spans and nullopt leave just the built-in modes, protocols and presets, so a value
    // that works with kZe20 but fails here must come from the profile.
    std::span<const std::string_view> extra_protocols() const override { return {}; }
    std::span<const std::string_view> extra_wifi_modes() const override { return {}; }
    std::optional<quillan::CsiSection> resolve_preset(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> preset_cli(std::string_view) const override { return std::nullopt; }
    std::optional<std::string_view> label_format(std::uint32_t) const override { return std::nullopt; }
};

// "line:<text>" or "error:<sentence>", so one table column holds both outcomes.
std::string outcome(const util::Result<std::string>& r) {
    return r.ok() ? "line:" + r.value() : "error:" + r.error().message();
}

// The built-in modes in the order the error message lists them. The modes of a profile follow
// after these, so tests with kZe20 append them by hand.
const std::string kAllModes =
    "station, sniffer, wifi-ap, ht20-emitter, ht40-emitter, esp-now-initiator, esp-now-responder, "
    "esp-now-simplex-source, esp-now-simplex-peer";

// Text is put in single quotes, or in double quotes if it holds a single one. Since nothing is
// escaped, a text with both kinds cannot be written and is refused; a backslash goes through
// unchanged.
TEST(QuoteCliArg, QuotesWithoutEscapingAndRefusesControlCharacters) {
    // This error names the field passed in, while the one about quotes just says "value".
    const std::string control = "error:sta_ssid cannot contain control characters";
    // Some literals are split, as in "a\x15" "b", because a hex escape would otherwise swallow the
    // following b as another digit. The text with a zero byte gets an explicit length, or it would
    // end at that byte. The accepted row with \xe2\x80\x83 matters too: its last two bytes lie in
    // the C1 range, so the check cannot simply refuse such bytes but must see them as part of one
    // character.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"home net", "line:'home net'"},
        {"", "line:''"},
        {"it's", "line:\"it's\""},
        {"say \"hi\"", "line:'say \"hi\"'"},
        {"back\\slash", "line:'back\\slash'"},
        {"r\xc3\xa9\xe2\x80\x83x", "line:'r\xc3\xa9\xe2\x80\x83x'"},  // other non-ASCII passes
        {"it's \"x\"", "error:value cannot contain both single and double quote characters"},
        {"a\nb", control},
        {"a\rb", control},
        {"it's\n\"", control},  // control characters are checked first
        {"a\x15" "b\x03" "c", control},
        {std::string("a\0b", 3), control},
        {"a\x1b[2J", control},
        {"a\tb", control},
        {"a\x7f", control},
        {"a\xc2\x85" "b", control},  // U+0085, next line
        {"a\x85", control},          // a stray C1 byte
    };
    // PrintToString escapes the text, so a failing row does not send raw control characters to the
    // terminal.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(quote_cli_arg("sta_ssid", c.text)), c.expected) << ::testing::PrintToString(c.text);
}

TEST(PushHelpers, WriteOptions) {
    std::string line = "cmd";
    push_on_off(line, "a", true);
    push_on_off(line, "b", false);
    // An absent value writes nothing at all, which is why the expected line has no `--c`.
    push_on_off(line, "c", std::nullopt);
    push_extra(line, "d", ExtraValue{true});
    push_extra(line, "e", ExtraValue{std::uint64_t{18446744073709551615u}});
    // Strings are written raw, without quotes and even with a blank inside, so quoting is left to
    // the caller.
    push_extra(line, "f", ExtraValue{std::string("it's raw")});
    EXPECT_EQ(line, "cmd --a=on --b=off --d=on --e=18446744073709551615 --f=it's raw");
}

// The chip name is trimmed and lowered before it is matched, so " ESP32C5\n" gives 149. Nothing
// else is forgiven: "esp32-c6" is not "esp32c6" and falls back to 1, like an absent or empty name.
TEST(DefaultWifiChannel, DependsOnTheNormalisedChip) {
    const struct {
        std::optional<std::string> chip;
        int expected;
    } cases[] = {{std::nullopt, 1}, {"", 1},          {"esp32c5", 149}, {" ESP32C5\n", 149}, {"esp32c6", 6},
                 {" ESP32C6 ", 6},  {"esp32s3", 1},   {"esp32", 1},     {"esp32-c6", 1}};
    for (const auto& c : cases) EXPECT_EQ(default_wifi_channel(c.chip), c.expected) << c.chip.value_or("<none>");
}

TEST(FirmwareDefaults, SameForEveryChipButTheChannel) {
    // Written with blanks and capitals, so the channel of 6 below also shows that the defaults use
    // the normalised name.
    const auto c6 = DeviceConfig::firmware_defaults_for_chip(" ESP32C6 ");
    EXPECT_EQ(c6.collection.periodicity_hz, 100u);
    EXPECT_EQ(c6.collection.phy_rate, "mcs0-lgi");
    EXPECT_EQ(c6.collection.protocol, "lr");
    EXPECT_EQ(c6.collection.csi_output_enabled, true);
    EXPECT_EQ(c6.collection.unsolicited, false);
    EXPECT_EQ(c6.collection.io_tx, true);
    EXPECT_EQ(c6.collection.io_rx, true);
    EXPECT_EQ(c6.wifi.mode, "sniffer");
    EXPECT_EQ(c6.wifi.sta_ssid, "");
    EXPECT_EQ(c6.wifi.ap_ssid, "morrowfin-ap");
    EXPECT_EQ(c6.wifi.ap_password, std::nullopt);
    EXPECT_EQ(c6.wifi.channel, 6);
    EXPECT_EQ(c6.wifi.ap_leases, 4);
    EXPECT_EQ(c6.wifi.ap_dhcp, true);
    EXPECT_EQ(c6.wifi.ap_burst, false);
    for (auto n : {c6.csi, c6.csi_legacy, c6.csi_ht20, c6.csi_ht40}) EXPECT_EQ(n, 1u);
    EXPECT_EQ(c6.val_scale_cfg, 2u);
    for (auto f : {c6.lltf, c6.htltf, c6.stbc_htltf, c6.ltf_merge, c6.dump_ack, c6.csi_force_lltf, c6.csi_vht})
        EXPECT_EQ(f, true);
    EXPECT_EQ(c6.csi_delivery_mode, std::nullopt);
    EXPECT_EQ(c6.csi_logging_enabled, std::nullopt);

    const struct {
        std::optional<std::string> chip;
        int channel;
    } cases[] = {{"esp32c5", 149}, {"esp32s3", 1}, {"esp32", 1}, {std::nullopt, 1}};
    for (const auto& c : cases) {
        auto d = DeviceConfig::firmware_defaults_for_chip(c.chip);
        EXPECT_EQ(d.wifi.channel, c.channel);
        // Once the channel is set to that of c6, the whole struct must be equal, which proves that
        // no other default depends on the chip.
        d.wifi.channel = 6;
        EXPECT_EQ(d, c6) << c.chip.value_or("<none>");
    }
}

// Named fields come out in a fixed order, with the extra arguments after them. Free text such as
// SSIDs and passwords is quoted, even when empty, while numbers, flags and choices are not.
TEST(WifiConfig, ComposesOptionsInTheirOrder) {
    WifiConfig full;
    full.mode = "wifi-ap";
    full.sta_ssid = "home net";
    full.sta_password = "it's secret";
    full.ap_ssid = "";
    full.ap_password = "pw";
    full.ap_dhcp = false;
    full.ap_leases = 8;
    full.ap_burst = true;
    full.channel = 11;
    full.emitter_iface = "ap";
    full.reporting = Reporting::Report;
    // Given out of order on purpose: they must come out sorted by name, as `hop-list`,
    // `inject-period-ms`, `ze20`.
    full.extra_args = {{"ze20", std::string("on")},
                       {"inject-period-ms", std::uint64_t{5}},
                       {"hop-list", std::string("1,6,11")}};
    EXPECT_EQ(outcome(full.to_cli_command("esp32c6", kZe20)),
              "line:set-wifi --mode=wifi-ap --sta-ssid='home net' --sta-password=\"it's secret\" --ap-ssid='' "
              "--ap-password='pw' --ap-dhcp=off --ap-leases=8 --ap-burst=on --set-channel=11 --emitter-iface=ap "
              "--reporting=report --hop-list=1,6,11 --inject-period-ms=5 --ze20=on");

    // Without a channel, station mode writes no `--set-channel`, while sniffer mode falls back to
    // the default of the chip, such as 149 for esp32c5. A given channel is written as it is,
    // including 0 and 255.
    const struct {
        std::string mode;
        std::optional<int> channel;
        std::optional<std::string> chip;
        std::string expected;
    } channels[] = {
        {"station", std::nullopt, "esp32c5", "line:set-wifi --mode=station"},
        {"station", 3, "esp32c5", "line:set-wifi --mode=station --set-channel=3"},
        {"sniffer", std::nullopt, "esp32c5", "line:set-wifi --mode=sniffer --set-channel=149"},
        {"sniffer", std::nullopt, "esp32c6", "line:set-wifi --mode=sniffer --set-channel=6"},
        {"sniffer", std::nullopt, std::nullopt, "line:set-wifi --mode=sniffer --set-channel=1"},
        {"wifi-ap", 0, "esp32c6", "line:set-wifi --mode=wifi-ap --set-channel=0"},
        {"ze20-receiver", 255, "esp32c6", "line:set-wifi --mode=ze20-receiver --set-channel=255"},
    };
    for (const auto& c : channels) {
        WifiConfig w;
        w.mode = c.mode;
        // The cast wraps, so a row with 256 would silently test channel 0; rows must stay within 0
        // to 255.
        if (c.channel) w.channel = static_cast<std::uint8_t>(*c.channel);
        EXPECT_EQ(outcome(w.to_cli_command(c.chip, kZe20)), c.expected) << c.mode;
    }
}

TEST(WifiConfig, RefusesWithTheFirstFailingField) {
    // The two sides of the limit: 32 bytes is the longest accepted text and 33 the shortest
    // refused one.
    const std::string s32(32, 's');
    const std::string s33(33, 's');
    // 16 two-byte characters: 16 characters but 32 bytes; 17 of them are 34 bytes.
    std::string e32, e34;
    for (int i = 0; i < 16; ++i) e32 += "\xc3\xa9";
    e34 = e32 + "\xc3\xa9";

    const struct {
        const char* label;
        // The long strings are passed in because a lambda that captured them could not become a
        // function pointer. Rows that do not need them leave the parameters unnamed.
        void (*edit)(WifiConfig&, const std::string&, const std::string&);
        std::string expected;
    } cases[] = {
        {"unknown mode", [](WifiConfig& w, auto&, auto&) { w.mode = "Station"; },
         "error:Unknown wifi mode 'Station'; expected one of: " + kAllModes + ", ze20-emitter, ze20-receiver"},
        {"leading space", [](WifiConfig& w, auto&, auto&) { w.mode = " station"; },
         "error:Unknown wifi mode ' station'; expected one of: " + kAllModes + ", ze20-emitter, ze20-receiver"},
        {"mode before ssid",
         [](WifiConfig& w, auto&, auto& s33) {
             // Both fields are wrong, and the expected error speaks of the mode alone, so the mode
             // is checked first.
             w.mode = "x";
             w.ap_ssid = s33;
         },
         "error:Unknown wifi mode 'x'; expected one of: " + kAllModes + ", ze20-emitter, ze20-receiver"},
        {"sta_ssid 33", [](WifiConfig& w, auto&, auto& s33) { w.sta_ssid = s33; },
         "error:sta_ssid is 33 bytes; firmware limit is 32 bytes"},
        {"sta before ap",
         [](WifiConfig& w, auto&, auto& s33) {
             // The AP name is too long and the station name holds a newline. The station error
             // must win, although its field is set second here.
             w.ap_ssid = s33;
             w.sta_ssid = "a\nb";
         },
         "error:sta_ssid cannot contain control characters"},
        {"sta_password 33", [](WifiConfig& w, auto&, auto& s33) { w.sta_password = s33; },
         "error:sta_password is 33 bytes; firmware limit is 32 bytes"},
        {"ap_ssid 33", [](WifiConfig& w, auto&, auto& s33) { w.ap_ssid = s33; },
         "error:ap_ssid is 33 bytes; firmware limit is 32 bytes"},
        {"ap_password 33", [](WifiConfig& w, auto&, auto& s33) { w.ap_password = s33; },
         "error:ap_password is 33 bytes; firmware limit is 32 bytes"},
        {"both quotes", [](WifiConfig& w, auto&, auto&) { w.ap_password = "it's \"x\""; },
         "error:value cannot contain both single and double quote characters"},
        {"leases 0", [](WifiConfig& w, auto&, auto&) { w.ap_leases = 0; },
         "error:ap_leases is 0; firmware accepts 1-8"},
        {"leases 9", [](WifiConfig& w, auto&, auto&) { w.ap_leases = 9; },
         "error:ap_leases is 9; firmware accepts 1-8"},
        {"leases 1", [](WifiConfig& w, auto&, auto&) { w.ap_leases = 1; },
         "line:set-wifi --mode=station --ap-leases=1"},
        {"emitter iface", [](WifiConfig& w, auto&, auto&) { w.emitter_iface = "STA"; },
         "error:Invalid emitter_iface 'STA' (use sta or ap)"},
        {"ssid of 32 bytes", [](WifiConfig& w, auto& s32, auto&) { w.sta_ssid = s32; },
         "line:set-wifi --mode=station --sta-ssid='" + s32 + "'"},
    };
    for (const auto& c : cases) {
        WifiConfig w;
        // Station mode adds no default channel, so the expected lines of accepted rows hold
        // nothing but the option under test.
        w.mode = "station";
        c.edit(w, s32, s33);
        EXPECT_EQ(outcome(w.to_cli_command(std::nullopt, kZe20)), c.expected) << c.label;
    }

    // The limit counts bytes, not characters: 16 two-byte characters just fit, while 17 of them
    // make 34 bytes and are refused.
    WifiConfig multibyte;
    multibyte.mode = "station";
    multibyte.sta_ssid = e32;
    EXPECT_EQ(outcome(multibyte.to_cli_command(std::nullopt, kZe20)),
              "line:set-wifi --mode=station --sta-ssid='" + e32 + "'");
    multibyte.sta_ssid = e34;
    EXPECT_EQ(outcome(multibyte.to_cli_command(std::nullopt, kZe20)),
              "error:sta_ssid is 34 bytes; firmware limit is 32 bytes");
}

// The same config goes through both profiles. With BareProfile the mode is not only refused but
// also missing from the list in the error.
TEST(WifiConfig, Ze20ModesComeOnlyFromTheProfile) {
    for (const char* mode : {"ze20-emitter", "ze20-receiver"}) {
        WifiConfig w;
        w.mode = mode;
        w.channel = 6;
        EXPECT_EQ(outcome(w.to_cli_command("esp32c6", kZe20)), std::string("line:set-wifi --mode=") + mode + " --set-channel=6");
        EXPECT_EQ(outcome(w.to_cli_command("esp32c6", BareProfile())),
                  "error:Unknown wifi mode '" + std::string(mode) + "'; expected one of: " + kAllModes);
    }
}

// These two sections return a plain string and not a Result, as they have no input to refuse. An
// absent `unsolicited` is left out, and `--enabled` is written as true or false where other flags
// use on and off.
TEST(SimpleComposers, ExactLines) {
    EXPECT_EQ((MeasurementConfig{100, std::nullopt}.to_cli_command()), "set-measurement --periodicity-hz=100");
    EXPECT_EQ((MeasurementConfig{18446744073709551615u, true}.to_cli_command()),
              "set-measurement --periodicity-hz=18446744073709551615 --unsolicited=on");
    EXPECT_EQ((MeasurementConfig{0, false}.to_cli_command()), "set-measurement --periodicity-hz=0 --unsolicited=off");
    EXPECT_EQ(CsiOutputConfig{true}.to_cli_command(), "set-csi-output --enabled=true");
    EXPECT_EQ(CsiOutputConfig{false}.to_cli_command(), "set-csi-output --enabled=false");
}

// The rate is not compared with a list of known rates, so even an empty one passes. It is written
// without quotes, which is why blanks are refused: "mcs0-lgi --rate=11m" would otherwise add a
// second option to the line. U+2003 is a space in Unicode but does not count as a blank here.
TEST(RateConfig, PassesTheRateButRefusesBlanksAndControlCharacters) {
    const struct {
        std::string rate;
        std::string expected;
    } cases[] = {
        {"mcs0-lgi", "line:set-rate --rate=mcs0-lgi"},
        {"11M L", "error:phy_rate cannot contain blanks"},
        {"mcs0-lgi --rate=11m", "error:phy_rate cannot contain blanks"},
        {"a\x15" "b\x03" "c", "error:phy_rate cannot contain control characters"},
        {"a \nb", "error:phy_rate cannot contain control characters"},  // control characters are checked first
        {"", "line:set-rate --rate="},
        {"mcs0-lgi\r\nset-wifi --mode=station", "error:phy_rate cannot contain control characters"},
        {"a\nb", "error:phy_rate cannot contain control characters"},
        {std::string("a\0b", 3), "error:phy_rate cannot contain control characters"},
        {"a\tb", "error:phy_rate cannot contain control characters"},
        {"a\x1b[2J", "error:phy_rate cannot contain control characters"},
        {"a\x7f", "error:phy_rate cannot contain control characters"},
        {"mcs0\xc2\x85set-wifi", "error:phy_rate cannot contain control characters"},  // U+0085, next line
        {"a\xc2\x9b" "2J", "error:phy_rate cannot contain control characters"},         // U+009B
        {"a\x85", "error:phy_rate cannot contain control characters"},                   // a stray C1 byte
        {"r\xc3\xa9\xe2\x80\x83x", "line:set-rate --rate=r\xc3\xa9\xe2\x80\x83x"},  // other non-ASCII passes
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(RateConfig{c.rate}.to_cli_command()), c.expected) << c.rate;
}

// The name is lowered before it is matched and written, so "LR" gives `lr`, but the error repeats
// it as it was typed. It is not trimmed: " n" is refused.
TEST(ProtocolConfig, LowersAndChecksAgainstBuiltInsAndTheProfile) {
    const struct {
        std::string protocol;
        std::string expected;
    } cases[] = {
        {"b", "line:set-protocol --protocol=b"},
        {"LR", "line:set-protocol --protocol=lr"},
        {"Ac", "line:set-protocol --protocol=ac"},
        {"AX", "line:set-protocol --protocol=ax"},
        {"ax", "line:set-protocol --protocol=ax"},
        {" n", "error:unknown protocol ' n'; expected one of: b, g, n, lr, a, ac, ax"},
        {"HE", "error:unknown protocol 'HE'; expected one of: b, g, n, lr, a, ac, ax"},
        {"", "error:unknown protocol ''; expected one of: b, g, n, lr, a, ac, ax"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(ProtocolConfig{c.protocol}.to_cli_command(kZe20)), c.expected) << c.protocol;
    // Without the profile `ax` is refused, and it also disappears from the list of expected names.
    EXPECT_EQ(outcome(ProtocolConfig{"ax"}.to_cli_command(BareProfile())),
              "error:unknown protocol 'ax'; expected one of: b, g, n, lr, a, ac");
}

// A task set to false counts as provided, so turning tx off alone is a valid command. Only a
// config with both absent is refused.
TEST(IoTasksConfig, NeedsAtLeastOneTask) {
    EXPECT_EQ(outcome((IoTasksConfig{true, false}.to_cli_command())), "line:set-io-tasks --tx=on --rx=off");
    EXPECT_EQ(outcome((IoTasksConfig{std::nullopt, true}.to_cli_command())), "line:set-io-tasks --rx=on");
    EXPECT_EQ(outcome((IoTasksConfig{false, std::nullopt}.to_cli_command())), "line:set-io-tasks --tx=off");
    EXPECT_EQ(outcome((IoTasksConfig{}.to_cli_command())), "error:at least one of tx or rx must be provided");
}

// The flags are written in a fixed order whatever order they were set in, then the scale, then the
// extra arguments sorted by name.
TEST(CsiConfig, FlagsThenScaleThenSortedExtras) {
    CsiConfig all;
    all.lltf = true;
    all.htltf = false;
    all.stbc_htltf = true;
    all.ltf_merge = false;
    all.csi = true;
    all.csi_legacy = false;
    all.csi_ht20 = true;
    all.csi_ht40 = false;
    all.dump_ack = true;
    all.csi_force_lltf = false;
    all.csi_vht = true;
    all.val_scale_cfg = 4294967295u;
    all.extra_args = {{"csi-su", true}, {"csi-he-stbc", std::uint64_t{2}}, {"csi-beamformed", false}};
    EXPECT_EQ(outcome(all.to_cli_command(kZe20)),
              "line:set-csi --lltf=on --htltf=off --stbc-htltf=on --ltf-merge=off --csi=on --csi-legacy=off "
              "--csi-ht20=on --csi-ht40=off --dump-ack=on --csi-force-lltf=off --csi-vht=on "
              "--val-scale-cfg=4294967295 --csi-beamformed=off --csi-he-stbc=2 --csi-su=on");
    // Nothing set still gives a bare command and no error, unlike IoTasksConfig and
    // CsiDeliveryConfig.
    EXPECT_EQ(outcome(CsiConfig{}.to_cli_command(kZe20)), "line:set-csi");
}

// A `preset` among the extra arguments takes over the whole command. "ze20" has to come from the
// profile, whereas "default" is accepted although Ze20CsiProfile does not know that name. The
// error suggests just "default", whichever profile is used.
TEST(CsiConfig, APresetReplacesEverythingElse) {
    const struct {
        ExtraValue preset;
        std::string expected;
    } cases[] = {
        {std::string("ze20"), "line:set-csi --preset=ze20"},
        {std::string("default"), "line:set-csi --preset=default"},
        {std::string("ZE20"), "error:unknown preset 'ZE20'; expected default"},
        {std::string(""), "error:unknown preset ''; expected default"},
        {true, "error:preset must be a string"},
        {std::uint64_t{20}, "error:preset must be a string"},
    };
    for (const auto& c : cases) {
        // The other settings are filled in so that their absence from the expected line shows they
        // were dropped.
        CsiConfig cfg;
        cfg.csi = true;
        cfg.lltf = false;
        cfg.val_scale_cfg = 2;
        cfg.extra_args = {{"preset", c.preset}, {"csi-su", true}};
        EXPECT_EQ(outcome(cfg.to_cli_command(kZe20)), c.expected) << c.expected;
    }
    CsiConfig bare;
    // With a profile that has no presets even the exact name is refused.
    bare.extra_args = {{"preset", std::string("ze20")}};
    EXPECT_EQ(outcome(bare.to_cli_command(BareProfile())), "error:unknown preset 'ze20'; expected default");
}

// Either part may be given alone, but not neither. Modes are matched exactly, so "Raw" is refused
// even though the logging part is fine, and an empty mode counts as given and is refused as
// unknown, not treated as absent.
TEST(CsiDeliveryConfig, ModeAndLogging) {
    const struct {
        std::optional<std::string> mode;
        std::optional<bool> logging;
        std::string expected;
    } cases[] = {
        {"raw", std::nullopt, "line:set-csi-delivery --mode=raw"},
        {"off", true, "line:set-csi-delivery --mode=off --logging=on"},
        {"callback", false, "line:set-csi-delivery --mode=callback --logging=off"},
        {"async", std::nullopt, "line:set-csi-delivery --mode=async"},
        {std::nullopt, false, "line:set-csi-delivery --logging=off"},
        {std::nullopt, std::nullopt, "error:at least one of mode or logging must be provided"},
        {"Raw", true, "error:Unknown csi-delivery mode 'Raw'; expected off, callback, async, or raw"},
        {"", std::nullopt, "error:Unknown csi-delivery mode ''; expected off, callback, async, or raw"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(CsiDeliveryConfig{c.mode, c.logging}.to_cli_command()), c.expected) << c.expected;
}

}  // namespace
