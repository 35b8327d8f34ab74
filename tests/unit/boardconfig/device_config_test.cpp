/*
 * Pins the exact text that debug_form gives for the views and checks that clone yields an
 * independent copy. The form is one line with the type name and its fields in a fixed order, where
 * an optional shows as None or Some(...) and strings are quoted and escaped. Password fields show
 * whether a value is present but nothing about its content.
 */
#include "boardconfig/device_config.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace boardconfig;

TEST(DebugForm, CollectionViewExample) {
    CollectionView c;
    c.csi_output_enabled = true;
    c.periodicity_hz = 100;
    EXPECT_EQ(debug_form(c),
              "CollectionView { csi_output_enabled: Some(true), periodicity_hz: Some(100), unsolicited: None, "
              "phy_rate: None, protocol: None, io_tx: None, io_rx: None }");
}

TEST(DebugForm, WholeViewOnOneLine) {
    DeviceConfigView v;
    v.wifi.mode = "sta\"tion\n";
    v.wifi.channel = 255;
    v.wifi.sta_ssid = "";
    v.wifi.ap_leases = 0;
    v.wifi.hop_list = std::vector<std::uint32_t>{};
    v.wifi.hop_burst = 4294967295u;
    v.wifi.ze20 = false;
    v.collection.periodicity_hz = 18446744073709551615u;
    v.collection.phy_rate = "a\\b\x01";
    v.csi.preset = "ze20";
    v.csi.csi_he_stbc = 2;
    v.csi_delivery_mode = "raw";
    v.csi_logging_enabled = true;
    EXPECT_EQ(debug_form(v),
              "DeviceConfigView { wifi: WifiView { mode: \"sta\\\"tion\\n\", channel: Some(255), sta_ssid: Some(\"\"), "
              "sta_password: None, ap_ssid: None, ap_password: None, ap_dhcp: None, ap_leases: Some(0), "
              "ap_burst: None, inject_period_ms: None, inject_period_us: None, emitter_iface: None, reporting: None, "
              "hop_list: Some([]), hop_burst: Some(4294967295), hop_follow_ms: None, ze20: Some(false) }, "
              "collection: CollectionView { csi_output_enabled: None, periodicity_hz: Some(18446744073709551615), "
              "unsolicited: None, phy_rate: Some(\"a\\\\b\\u{1}\"), protocol: None, io_tx: None, io_rx: None }, "
              "csi: CsiView { preset: Some(\"ze20\"), lltf: None, htltf: None, stbc_htltf: None, ltf_merge: None, "
              "csi: None, csi_legacy: None, csi_ht20: None, csi_ht40: None, csi_su: None, csi_mu: None, "
              "csi_dcm: None, csi_beamformed: None, dump_ack: None, csi_force_lltf: None, csi_vht: None, "
              "csi_he_stbc: Some(2), val_scale_cfg: None }, csi_delivery_mode: Some(\"raw\"), "
              "csi_logging_enabled: Some(true) }");

    WifiView hops;
    hops.mode = "sniffer";
    hops.hop_list = {{1, 6, 11}};
    EXPECT_NE(debug_form(hops).find("hop_list: Some([1, 6, 11])"), std::string::npos);
}

TEST(DebugForm, NeverShowsAPassword) {
    const std::string passwords[] = {"hunter2", "", "Zq9", std::string(32, 'p'), "it's \"quoted\"", "p\xc3\xa4ss"};
    std::string previous;
    for (const auto& pw : passwords) {
        DeviceConfigView v;
        v.wifi.mode = "station";
        v.wifi.sta_password = pw;
        // Doubling makes the two passwords differ in length within one view as well as between
        // rows.
        v.wifi.ap_password = pw + pw;
        const std::string text = debug_form(v);
        // An empty string is found at position 0 of any text, so this search would fail for the
        // empty password without the guard.
        if (!pw.empty()) {
            EXPECT_EQ(text.find(pw), std::string::npos) << text;
        }
        EXPECT_NE(text.find("sta_password: Some("), std::string::npos);
        EXPECT_NE(text.find("ap_password: Some("), std::string::npos);
        // Every password renders alike, so the form does not even reveal a length.
        if (!previous.empty()) {
            EXPECT_EQ(text, previous);
        }
        previous = text;
    }
    WifiView absent;
    absent.mode = "station";
    EXPECT_NE(debug_form(absent).find("sta_password: None, ap_ssid: None, ap_password: None"), std::string::npos);
}

// The original is changed and then freed before the comparison, so a copy that shared the list or
// string storage would show the changes or read freed memory. The snapshot is taken before cloning
// and keeps the expected values.
TEST(Clone, IsADeepCopy) {
    auto original = std::make_unique<DeviceConfigView>();
    original->wifi.mode = "station";
    original->wifi.sta_password = std::string(100, 'k');
    original->wifi.hop_list = {{1, 6, 11}};
    original->collection.phy_rate = "mcs0-lgi";
    original->csi.preset = "ze20";
    original->csi_delivery_mode = "off";
    const DeviceConfigView snapshot = *original;

    DeviceConfigView copy = original->clone();
    original->wifi.hop_list->push_back(13);
    original->wifi.sta_password->assign("changed");
    original.reset();

    EXPECT_EQ(copy, snapshot);
    EXPECT_EQ(copy.wifi.hop_list, (std::vector<std::uint32_t>{1, 6, 11}));
}

}  // namespace
