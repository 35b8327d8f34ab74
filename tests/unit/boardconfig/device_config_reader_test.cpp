/*
 * Checks how JSON text is read into a DeviceConfigView and its sections. Two tables drive most of
 * it: every row is read once straight from the text by read_direct and once from a captured copy
 * by read_held, and the results are compared with an expected view or an expected error text.
 * Error texts pass through body, which cuts off the position and fails the test when there is
 * none, so the tables need not spell positions out. The later tests cover where the two forms
 * differ, lists that end early, exact positions, a view nested in another record, and passwords
 * kept out of debug_form.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "boardconfig/device_config.hpp"
#include "json/reader.hpp"

namespace {

using namespace boardconfig;

// An error text without its " at line L column C" ending, which every error must have.
std::string body(const util::Error& error) {
    // regex_match needs the whole text to fit, so a message that goes on after its column number
    // counts as having no position. The first group is greedy and keeps everything up to the last
    // " at line".
    static const std::regex kTail(R"((.*) at line [0-9]+ column [0-9]+)");
    std::smatch m;
    const std::string& text = error.message();
    // The dot in kTail does not match a newline, so a message of several lines would fail below as
    // well; this check names the real cause.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    if (!std::regex_match(text, m, kTail)) {
        // An ASSERT cannot be used in a function that returns a value. The failure is recorded and
        // the full text is returned, so the caller's comparison still prints something useful.
        ADD_FAILURE() << "no position in: " << text;
        return text;
    }
    return m[1];
}

// Reads `text` as a T straight from the text, as a whole text.
template <class T>
util::Result<T> read_direct(std::string_view text) {
    json::Reader reader(text);
    auto value = T::deserialize(reader);
    if (!value) return value;
    // A good value is not enough: finish must also succeed, so a complete value with more text
    // behind it ends as an error.
    if (auto end = reader.finish(); !end) return std::move(end).error();
    return value;
}

// Reads `text` as a T from a held copy, the way a payload that came before its tag is read.
template <class T>
util::Result<T> read_held(std::string_view text) {
    json::Reader outer(text);
    // The outer reader takes the value unread and is then finished, so broken text is refused
    // here, before T looks at any field.
    auto raw = outer.capture();
    if (!raw) return std::move(raw).error();
    if (auto end = outer.finish(); !end) return std::move(end).error();
    // The held reader needs no finish of its own: it covers one captured value, and what follows
    // that value was checked on the outer reader. Errors about the content of T therefore come
    // from deserialize alone.
    json::Reader held = outer.open_held(*raw);
    return T::deserialize(held);
}

// "ok" with the value checked by the caller, or "error:<body>".
template <class T>
std::string outcome(const util::Result<T>& r) {
    return r.ok() ? "ok" : "error:" + body(r.error());
}

// The smallest object the reader takes. The rows in Refuses leave out each section and `mode` in
// turn, and each time the error names the missing one.
const char* const kMinimal = R"({"wifi":{"mode":"sniffer"},"collection":{},"csi":{}})";

// The view that kMinimal must read as, with every optional field absent. It is also the base that
// each accepted row edits.
DeviceConfigView minimal_view() {
    DeviceConfigView v;
    v.wifi.mode = "sniffer";
    return v;
}

// One accepted text. `expect` is a plain function pointer, so the lambdas in the table cannot
// capture anything and each row must spell out its own values.
struct Accepted {
    const char* label;
    std::string json;
    void (*expect)(DeviceConfigView&);  // edits the minimal view into the expected one
};

TEST(DeviceConfigViewReader, Accepts) {
    // A balanced list 200000 levels deep, put under an unknown key. A skip that spent one stack
    // frame on each level would be likely to run out of stack here.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const Accepted cases[] = {
        {"minimal", kMinimal, [](DeviceConfigView&) {}},
        {"members in any order", R"({"csi":{},"collection":{},"wifi":{"mode":"sniffer"}})", [](DeviceConfigView&) {}},
        {"null is absent", R"({"wifi":{"mode":"sniffer","channel":null,"hop_list":null},"collection":{"phy_rate":null},"csi":{"preset":null},"csi_delivery_mode":null})",
         [](DeviceConfigView&) {}},
        {"unknown keys anywhere",
         R"({"x":{"y":[1,{"z":null}]},"wifi":{"Mode":"S","mode":"sniffer","extra":[[]],"extra":1},"collection":{"?":"a"},"csi":{"wifi":{}},"csi_delivery_mode2":true})",
         [](DeviceConfigView&) {}},
        {"deeply nested unknown value", R"({"wifi":{"mode":"sniffer","deep":)" + deep + R"(},"collection":{},"csi":{}})",
         [](DeviceConfigView&) {}},
        {"escaped keys", R"({"w\u0069fi":{"mod\u0065":"sn\u0069ffer"},"collection":{},"csi":{}})",
         [](DeviceConfigView&) {}},
        {"limits", R"({"wifi":{"mode":"","channel":255,"ap_leases":0,"sta_ssid":"","hop_list":[]},"collection":{"periodicity_hz":18446744073709551615},"csi":{"val_scale_cfg":4294967295,"csi_he_stbc":0}})",
         [](DeviceConfigView& v) {
             // These are edge values: 255 is the largest channel (256 is refused below), and the
             // two long numbers are the largest 64-bit and 32-bit unsigned values. The reader does
             // not judge meaning, so an empty mode is accepted.
             v.wifi.mode = "";
             v.wifi.channel = 255;
             v.wifi.ap_leases = 0;
             v.wifi.sta_ssid = "";
             // An empty list is a present value and must not compare equal to an absent one. The
             // same holds for the zeros and the empty strings around it.
             v.wifi.hop_list = std::vector<std::uint32_t>{};
             v.collection.periodicity_hz = 18446744073709551615u;
             v.csi.val_scale_cfg = 4294967295u;
             v.csi.csi_he_stbc = 0;
         }},
        {"every field",
         R"({"wifi":{"mode":"station","channel":6,"sta_ssid":"lab","sta_password":"pw","ap_ssid":"ap","ap_password":"apw","ap_dhcp":true,"ap_leases":4,"ap_burst":false,"inject_period_ms":10,"inject_period_us":20,"emitter_iface":"sta","reporting":"report","hop_list":[6,11],"hop_burst":2,"hop_follow_ms":30,"ze20":true},)"
         R"("collection":{"csi_output_enabled":true,"periodicity_hz":100,"unsolicited":false,"phy_rate":"mcs0-lgi","protocol":"ax","io_tx":true,"io_rx":false},)"
         R"("csi":{"preset":"ze20","lltf":true,"htltf":false,"stbc_htltf":true,"ltf_merge":false,"csi":true,"csi_legacy":false,"csi_ht20":true,"csi_ht40":false,"csi_su":true,"csi_mu":false,"csi_dcm":true,"csi_beamformed":false,"dump_ack":true,"csi_force_lltf":false,"csi_vht":true,"csi_he_stbc":2,"val_scale_cfg":3},)"
         R"("csi_delivery_mode":"off","csi_logging_enabled":true})",
         [](DeviceConfigView& v) {
             // Values are given by position, so they must follow the field order of WifiView. A
             // field added or moved there means changing this row and the list rows as well.
             v.wifi = WifiView{"station", 6, "lab", "pw", "ap", "apw", true, 4, false, 10, 20, "sta", "report",
                               std::vector<std::uint32_t>{6, 11}, 2, 30, true};
             v.collection = CollectionView{true, 100, false, "mcs0-lgi", "ax", true, false};
             // The flags alternate between true and false, so two neighbouring fields swapped by
             // the reader would show up as a difference.
             v.csi = CsiView{"ze20", true, false, true, false, true, false, true, false, true,
                             false, true, false, true, false, true, 2, 3};
             v.csi_delivery_mode = "off";
             v.csi_logging_enabled = true;
         }},
        {"array forms",
         R"([["station",1,null,null,null,null,null,null,null],[null,5,null,null,null,null,null],)"
         R"([null,null,null,null,null,true,null,null,null,null,null,null,null,null,null,null,null,7],null,false])",
         [](DeviceConfigView& v) {
             // A record may also be written as a list, where the position picks the field and null
             // leaves it absent. In the csi list the sixth element is `csi` and the eighteenth is
             // `val_scale_cfg`. The wifi list stops after nine elements, which is allowed.
             v.wifi.mode = "station";
             v.wifi.channel = 1;
             v.collection.periodicity_hz = 5;
             v.csi.csi = true;
             v.csi.val_scale_cfg = 7;
             v.csi_logging_enabled = false;
         }},
        {"full wifi array",
         R"([["ap",null,null,null,null,null,null,null,null,1,2,"ap","none",[1],3,4,false],{},{},"raw",null])",
         [](DeviceConfigView& v) {
             // All 17 wifi elements are given here, the tenth being `inject_period_ms`. The other
             // two sections are objects inside the outer list, so both forms may be mixed in one
             // text.
             v.wifi.mode = "ap";
             v.wifi.inject_period_ms = 1;
             v.wifi.inject_period_us = 2;
             v.wifi.emitter_iface = "ap";
             v.wifi.reporting = "none";
             v.wifi.hop_list = {{1}};
             v.wifi.hop_burst = 3;
             v.wifi.hop_follow_ms = 4;
             v.wifi.ze20 = false;
             v.csi_delivery_mode = "raw";
         }},
        {"whitespace", " \n{ \"wifi\" : { \"mode\" : \"sniffer\" } ,\r\n\t\"collection\":{ }, \"csi\" : {}} \n",
         [](DeviceConfigView&) {}},
    };
    for (const auto& c : cases) {
        DeviceConfigView expected = minimal_view();
        // The edit starts from a fresh minimal view, so a row states just what differs, and a
        // field that gets a value unasked fails the comparison.
        c.expect(expected);
        const auto direct = read_direct<DeviceConfigView>(c.json);
        // This has to be an ASSERT because the value is read on the next line. One failing row
        // therefore ends the test and the later rows do not run.
        ASSERT_TRUE(direct.ok()) << c.label << ": " << direct.error().message();
        EXPECT_EQ(direct.value(), expected) << c.label << "\n" << debug_form(direct.value());
        const auto held = read_held<DeviceConfigView>(c.json);
        // The label is a C string, so one side is made a std::string to compare the characters and
        // not the pointers.
        if (c.label == std::string("deeply nested unknown value")) {
            // A held payload is depth-limited as a whole; only the direct form skips freely.
            EXPECT_FALSE(held.ok());
            continue;
        }
        ASSERT_TRUE(held.ok()) << c.label << ": " << held.error().message();
        EXPECT_EQ(held.value(), expected) << c.label;
    }
}

struct Refused {
    const char* label;
    std::string json;
    std::string expected;  // the error's text without its position; a prefix where marked
    // Rows that leave this out are compared in full. With true only the start is pinned, so the
    // rest of the message, such as what was expected, may change freely.
    bool prefix = false;
};

// Gives an empty string for zero or fewer times. The csi row uses 16 times "null," plus a last
// "null" without a comma, which makes 17 elements.
std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Puts a fragment, pasted as it stands, into an otherwise valid view, so an error must come from
// the fragment. with_collection does the same for the collection section.
std::string with_wifi(const std::string& wifi) { return R"({"wifi":)" + wifi + R"(,"collection":{},"csi":{}})"; }
std::string with_collection(const std::string& c) {
    return R"({"wifi":{"mode":"s"},"collection":)" + c + R"(,"csi":{}})";
}

// Pins which error wins and how it is worded. Missing sections are named in the order wifi,
// collection, csi, whatever order the text has: a text with only `csi` is told about `wifi`. The
// length in an error is not always the number of elements given: an empty wifi list reports 0 but
// an empty collection list reports 1.
TEST(DeviceConfigViewReader, Refuses) {
    // Number errors depend on how the number is written. 256 is an integer that does not fit the
    // field, so it is an invalid value; 6.0 and 6e0 are floating point, so they are an invalid
    // type. 18446744073709551616 is one past the largest 64-bit integer and is reported as
    // floating point, while 4294967296 still counts as an integer and is just too large for its
    // field.
    const Refused cases[] = {
        {"empty object", "{}", "missing field `wifi`"},
        {"wifi and collection missing", R"({"csi":{}})", "missing field `wifi`"},
        {"collection missing", R"({"csi":{},"wifi":{"mode":"s"}})", "missing field `collection`"},
        {"csi missing", R"({"wifi":{"mode":"s"},"collection":{}})", "missing field `csi`"},
        {"mode missing", with_wifi(R"({"Mode":"station"})"), "missing field `mode`"},
        {"wifi null", R"({"wifi":null,"collection":{},"csi":{}})", "invalid type: null, expected WifiView"},
        {"collection a list of nothing", with_collection("[]"),
         "invalid length 1, expected CollectionView with 7 elements"},
        {"csi a string", R"({"wifi":{"mode":"s"},"collection":{},"csi":"x"})",
         "invalid type: string, expected CsiView", true},
        {"not a record", "5", "invalid type: integer `5`, expected DeviceConfigView"},
        {"null view", "null", "invalid type: null, expected DeviceConfigView"},
        {"true view", "true", "invalid type: boolean `true`, expected DeviceConfigView"},
        {"mode null", with_wifi(R"({"mode":null})"), "invalid type: null", true},
        {"mode a number", with_wifi(R"({"mode":1})"), "invalid type: integer `1`", true},
        {"channel 256", with_wifi(R"({"mode":"s","channel":256})"), "invalid value: integer `256`", true},
        {"channel -1", with_wifi(R"({"mode":"s","channel":-1})"), "invalid value: integer `-1`", true},
        {"channel 6.0", with_wifi(R"({"mode":"s","channel":6.0})"), "invalid type: floating point `6.0`", true},
        {"channel 6e0", with_wifi(R"({"mode":"s","channel":6e0})"), "invalid type: floating point `6e0`", true},
        {"channel \"6\"", with_wifi(R"({"mode":"s","channel":"6"})"), "invalid type: string", true},
        {"periodicity past u64", with_collection(R"({"periodicity_hz":18446744073709551616})"),
         "invalid type: floating point `18446744073709551616`", true},
        {"inject period past u32", with_wifi(R"({"mode":"s","inject_period_ms":4294967296})"),
         "invalid value: integer `4294967296`", true},
        {"bool as a number", with_collection(R"({"io_tx":1})"), "invalid type: integer `1`", true},
        {"hop list with null", with_wifi(R"({"mode":"s","hop_list":[1,null]})"), "invalid type: null", true},
        {"hop list negative", with_wifi(R"({"mode":"s","hop_list":[-1]})"), "invalid value: integer `-1`", true},
        {"hop list not a list", with_wifi(R"({"mode":"s","hop_list":6})"), "invalid type: integer `6`", true},
        {"duplicate before its value", R"({"wifi":{"mode":"a","mode":)", "duplicate field `mode`"},
        {"duplicate section", R"({"wifi":{"mode":"a"},"wifi":null})", "duplicate field `wifi`"},
        {"duplicate null field", with_collection(R"({"protocol":null,"protocol":"n"})"), "duplicate field `protocol`"},
        {"wifi array of 8", with_wifi(R"(["s",null,null,null,null,null,null,null])"),
         "invalid length 8, expected WifiView with 17 elements"},
        {"wifi empty array", with_wifi("[]"), "invalid length 0, expected WifiView with 17 elements"},
        {"csi array of 17", R"({"wifi":{"mode":"s"},"collection":{},"csi":[)" + repeat("null,", 16) + "null]}",
         "invalid length 17, expected CsiView with 18 elements"},
        {"collection array of 2", with_collection("[true,5]"), "invalid length 2, expected CollectionView with 7 elements"},
        {"view array of 4", R"([{"mode":"s"},{},{},null])", "invalid length 4, expected DeviceConfigView with 5 elements"},
        {"array form of a required section needs a value", R"([null,{},{},null,null])",
         "invalid type: null, expected WifiView"},
        {"malformed unknown value", with_wifi(R"({"mode":"s","x":[1,]})"), "expected", true},
    };
    for (const auto& c : cases) {
        const auto direct = read_direct<DeviceConfigView>(c.json);
        ASSERT_FALSE(direct.ok()) << c.label;
        const std::string text = body(direct.error());
        if (c.prefix) {
            // substr cuts at the end of a short text instead of throwing, so a message shorter
            // than the expected start fails as a plain mismatch.
            EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.label << ": " << text;
        } else {
            EXPECT_EQ(text, c.expected) << c.label;
        }
        // The held form refuses the same view with the same text, unless the text itself is
        // not well-formed (then the outer reader refuses it before the view is read).
        const auto held = read_held<DeviceConfigView>(c.json);
        ASSERT_FALSE(held.ok()) << c.label;
        // One of these rows breaks off right after the second `"mode":` and the other holds
        // `[1,]`. The direct reader can still report the duplicate in the first, because a
        // repeated key is refused before its value is looked at.
        if (c.label != std::string("duplicate before its value") &&
            c.label != std::string("malformed unknown value")) {
            EXPECT_EQ(body(held.error()), text) << c.label;
        }
    }
}

// The same wifi list with one element too many gives two different errors. The direct form
// complains about leftover text and gives no count, while the held form reports the full length of
// 18.
TEST(DeviceConfigViewReader, TooManyArrayElementsDependsOnTheForm) {
    const std::string wifi18 = R"(["s",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])";
    const auto direct = read_direct<WifiView>(wifi18);
    ASSERT_FALSE(direct.ok());
    // 19 is the length of "trailing characters"; whatever follows it in the message is not pinned.
    EXPECT_EQ(body(direct.error()).substr(0, 19), "trailing characters");
    const auto held = read_held<WifiView>(wifi18);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(body(held.error()), "invalid length 18, expected WifiView with 17 elements");

    // The outer record follows the same rule in held form: six elements are reported against the
    // five it has.
    const auto view6 = read_held<DeviceConfigView>(R"([{"mode":"s"},{},{},null,null,1])");
    ASSERT_FALSE(view6.ok());
    EXPECT_EQ(body(view6.error()), "invalid length 6, expected DeviceConfigView with 5 elements");
}

// A wifi list may stop after its ninth element, `ap_burst`; the table above shows eight being
// refused. Elements that are left out read as absent, just like null.
TEST(DeviceConfigViewReader, SectionArraysThatMayEndEarly) {
    const auto wifi9 = read_direct<WifiView>(R"(["wifi-ap",11,"a","b","c","d",true,3,false])");
    ASSERT_TRUE(wifi9.ok()) << wifi9.error().message();
    WifiView expected;
    expected.mode = "wifi-ap";
    expected.channel = 11;
    expected.sta_ssid = "a";
    expected.sta_password = "b";
    expected.ap_ssid = "c";
    expected.ap_password = "d";
    expected.ap_dhcp = true;
    expected.ap_leases = 3;
    expected.ap_burst = false;
    EXPECT_EQ(wifi9.value(), expected);

    // Twelve elements: the tenth sets `inject_period_ms`, the twelfth sets `emitter_iface`, and
    // the five fields after it stay absent.
    const auto wifi12 = read_direct<WifiView>(R"(["x",null,null,null,null,null,null,null,null,5,null,"sta"])");
    ASSERT_TRUE(wifi12.ok()) << wifi12.error().message();
    EXPECT_EQ(wifi12.value().inject_period_ms, 5u);
    EXPECT_EQ(wifi12.value().emitter_iface, "sta");
    EXPECT_FALSE(wifi12.value().ze20.has_value());

    const auto collection = read_direct<CollectionView>(R"([false,1,true,"r","p",false,true])");
    ASSERT_TRUE(collection.ok()) << collection.error().message();
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(collection.value(), (CollectionView{false, 1, true, "r", "p", false, true}));

    const auto csi_empty = read_direct<CsiView>("{}");
    ASSERT_TRUE(csi_empty.ok());
    EXPECT_EQ(csi_empty.value(), CsiView{});
}

TEST(DeviceConfigViewReader, ErrorsCarryLineAndColumn) {
    const auto dup = DeviceConfigView::from_json("{\"wifi\":{\"mode\":\"a\",\n  \"mode\":\"b\"}}");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().message(), "duplicate field `mode` at line 2 column 3");

    const auto missing = DeviceConfigView::from_json("{\n\"csi\":{}\n}");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "missing field `wifi` at line 3 column 1");

    const auto trailing = DeviceConfigView::from_json(std::string(kMinimal) + " x");
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(body(trailing.error()).substr(0, 19), "trailing characters");

    // Whitespace after the value is accepted, unlike the stray `x` above.
    const auto ok = DeviceConfigView::from_json(std::string(kMinimal) + " \n");
    EXPECT_TRUE(ok.ok());
}

TEST(DeviceConfigViewReader, ReadsAsAMemberOfAnotherRecord) {
    // A record of another library holding a view, as a command payload does.
    const std::string text = std::string(R"({"device":"ttyACM0","config":)") + kMinimal + R"(,"spare":null})";
    json::Reader r(text);
    // The order of the names sets the index handed to the callback: 0 is `device`, 1 is `config`,
    // 2 is `spare`.
    static constexpr std::string_view kNames[] = {"device", "config", "spare"};
    json::FieldSet seen(kNames);
    std::string device;
    DeviceConfigView config;
    // Starts with a value on purpose: the null in the text has to clear it, and a reader that
    // merely skipped null would fail the last check.
    std::optional<WifiView> spare = WifiView{};
    auto res = r.read_object("ApplyConfig", seen, [&](std::size_t field) -> util::Result<void> {
        if (field == 0) return r.read(device);
        if (field == 1) return r.read(config);
        return r.read(spare);
    });
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(config, minimal_view());
    EXPECT_FALSE(spare.has_value());

    json::Reader bad(R"({"config":{"wifi":{},"collection":{},"csi":{}}})");
    json::FieldSet seen_bad(kNames);
    // The callback ignores the index because `config` is the only key in this text. The error from
    // inside the nested view must come out of read_object with its text unchanged.
    auto refused = bad.read_object("ApplyConfig", seen_bad, [&](std::size_t) { return bad.read(config); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(body(refused.error()), "missing field `mode`");
}

TEST(DeviceConfigViewReader, ReadsThePasswordButNeverShowsIt) {
    const auto view = DeviceConfigView::from_json(
        with_wifi(R"({"mode":"station","sta_password":"s3cr3t-sta","ap_password":"s3cr3t-ap"})"));
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view.value().wifi.sta_password, "s3cr3t-sta");
    const std::string shown = debug_form(view.value());
    // Both passwords begin with the same characters, so one search covers them both.
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
}

}  // namespace
