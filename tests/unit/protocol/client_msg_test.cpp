/*
 * Feeds literal JSON frames to PoolClientMsg::deserialize and compares the outcome with commands
 * built by hand, with the start of an error text, or with the text debug_form prints. Accepted
 * frames go through read_ok and refused ones through read_error, so a test body states just the
 * frame and what it should give. Many cases are tried with the tag before the payload and again
 * after it, because a payload that arrives first has to be held until the tag says how to read it.
 * The sample list, the list of names in the unknown-variant text and the index lookups all rest on
 * one order of commands, so a new command must take the same position in each.
 */
#include "protocol/client_msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace pomerel;

// Gives the error text for a frame that should be refused. If the frame is accepted, the result is
// "accepted: " plus the parsed command, which cannot match an expected prefix, so the caller's
// comparison fails and shows what was read.
std::string read_error(std::string_view text) {
    auto r = PoolClientMsg::deserialize(text);
    if (r.ok()) return "accepted: " + debug_form(r.value());
    // A refusal carries exactly one message. This is EXPECT because the fatal ASSERT macros can
    // only be used in functions that return void.
    EXPECT_EQ(r.error().messages().size(), 1u);
    return r.error().message();
}

// Gives the command for a frame that should be accepted. A refusal is recorded as a test failure
// with the frame and the error, and the caller then carries on with a placeholder.
PoolClientMsg read_ok(std::string_view text) {
    auto r = PoolClientMsg::deserialize(text);
    if (!r.ok()) {
        ADD_FAILURE() << text << " -> " << r.error().message();
        // The placeholder may equal what the caller expects, as in the list_devices cases, but the
        // failure recorded above still fails the test.
        return commands::ListDevices{};
    }
    return std::move(r).value();
}

// A view that touches every section, a list and a password.
const char* const kConfigJson =
    R"({"wifi":{"mode":"sniffer","channel":11,"sta_password":"hunter2","hop_list":[1,6,11]},)"
    R"("collection":{"periodicity_hz":100,"phy_rate":"mcs0-lgi"},"csi":{"lltf":true,"val_scale_cfg":2},)"
    R"("csi_delivery_mode":"async","ignored":[{"deep":[[]]}]})";

// The hand-built counterpart of kConfigJson; change the two together. The JSON's "ignored" key has
// no member here because the reader is expected to skip it, and members not set below keep their
// defaults, so a stray value read from the JSON would break the comparison.
boardconfig::DeviceConfigView config_view() {
    boardconfig::DeviceConfigView v;
    v.wifi.mode = "sniffer";
    v.wifi.channel = 11;
    v.wifi.sta_password = "hunter2";
    v.wifi.hop_list = std::vector<std::uint32_t>{1, 6, 11};
    v.collection.periodicity_hz = 100;
    v.collection.phy_rate = "mcs0-lgi";
    v.csi.lltf = true;
    v.csi.val_scale_cfg = 2;
    v.csi_delivery_mode = "async";
    return v;
}

// Every command, with a payload as the agent sends it and the command it must give.
struct Sample {
    // Tag text of the command, used both to build the frames and to check wire_name().
    std::string wire;
    // Raw JSON pasted unquoted into the frames, so it must be a complete JSON value. Commands
    // without fields use the text null.
    std::string payload;
    PoolClientMsg expected;
};

// The order of entries must match the alternatives of PoolClientMsg::Command, since the test below
// compares each entry's position with the variant index: recover_board stands at position 8, for
// example, and so must be alternative 8.
std::vector<Sample> samples() {
    // Commands are filled by position, so Flash{"d", true, false, 921600} sets device, erase,
    // defmt and flash_baud in that order. Swapping the two bools would still compile, which is why
    // the flash sample gives them different values. A SensorConfig runs width, height, fps,
    // sample_rate, channels: the camera sample fills the first two from an array, the microphone
    // sample the last two from an object.
    return {
        {"register_ok", R"({"session":"s1","pool_id":"p1","claim_code":"AB-12","expected":["a","b"],"protocol":10})",
         commands::RegisterOk{"s1", "p1", "AB-12", {"a", "b"}, 10}},
        {"register_err", R"({"reason":"bad token"})", commands::RegisterErr{"bad token"}},
        {"list_devices", "null", commands::ListDevices{}},
        {"list_sensors", "null", commands::ListSensors{}},
        {"claim", R"({"device":"ttyACM0"})", commands::Claim{"ttyACM0"}},
        {"release", R"({"device":"ttyACM0"})", commands::Release{"ttyACM0"}},
        {"identify", R"({"device":"ttyACM0"})", commands::Identify{"ttyACM0"}},
        {"attach", R"({"device":"ttyACM0"})", commands::Attach{"ttyACM0"}},
        {"recover_board", R"({"device":"ttyACM0"})", commands::RecoverBoard{"ttyACM0"}},
        {"reinit", "null", commands::Reinit{}},
        {"flash", R"({"device":"d","erase":true,"defmt":false,"flash_baud":921600})",
         commands::Flash{"d", true, false, 921600}},
        {"apply_config", std::string(R"({"device":"d","config":)") + kConfigJson + "}",
         commands::ApplyConfig{"d", config_view()}},
        {"start_run", R"({"device":"d"})", commands::StartRun{"d"}},
        {"stop_run", R"({"device":"d"})", commands::StopRun{"d"}},
        {"subscribe", R"({"device":"d"})", commands::Subscribe{"d"}},
        {"unsubscribe", R"({"device":"d"})", commands::Unsubscribe{"d"}},
        {"subscribe_raw", R"({"device":"d"})", commands::SubscribeRaw{"d"}},
        {"unsubscribe_raw", R"({"device":"d"})", commands::UnsubscribeRaw{"d"}},
        {"send_command", R"({"device":"d","line":"stats\n"})", commands::SendCommand{"d", "stats\n"}},
        {"subscribe_camera", R"({"sensor":"cam0","config":[640,480]})",
         commands::SubscribeCamera{"cam0", SensorConfig{640, 480, std::nullopt, std::nullopt, std::nullopt}}},
        {"unsubscribe_camera", R"({"sensor":"cam0"})", commands::UnsubscribeCamera{"cam0"}},
        {"subscribe_mic", R"({"sensor":"","config":{"sample_rate":16000,"channels":1}})",
         commands::SubscribeMic{"", SensorConfig{std::nullopt, std::nullopt, std::nullopt, 16000, 1}}},
        {"unsubscribe_mic", R"({"sensor":"mic0"})", commands::UnsubscribeMic{"mic0"}},
    };
}

// Runs each sample through four spellings of the same frame, all of which must give an equal
// command.
TEST(PoolClientMsg, EveryCommandInBothMemberOrdersAndTheArrayForm) {
    const auto all = samples();
    // Ties the list to the variant's size. A command added without a sample stops the test here,
    // where the loop would otherwise leave it untested without a word.
    ASSERT_EQ(all.size(), std::variant_size_v<PoolClientMsg::Command>);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& s = all[i];
        SCOPED_TRACE(s.wire);
        // Catches a sample out of order, or an alternative moved within the variant.
        EXPECT_EQ(s.expected.command().index(), i);
        EXPECT_EQ(s.expected.wire_name(), s.wire);
        // In turn: tag first, so the payload can be read directly; payload first, so it must be
        // held; the two-element array of tag and payload; and tag first again with spaces, tabs
        // and line breaks between tokens, before the opening brace and after the closing one.
        const std::string frames[] = {
            R"({"cmd":")" + s.wire + R"(","data":)" + s.payload + "}",
            R"({"data":)" + s.payload + R"(,"cmd":")" + s.wire + "\"}",
            R"([")" + s.wire + "\"," + s.payload + "]",
            " \t\r\n{ \"cmd\" : \"" + s.wire + "\" ,\n \"data\" :\n" + s.payload + " } \n",
        };
        for (const auto& frame : frames) EXPECT_EQ(read_ok(frame), s.expected) << frame;
    }
}

// A command without fields may leave "data" out or give it as null. A command with fields may do
// neither: Refusals expects "missing field `data`" for a bare claim, and a type error when its
// data is null.
TEST(PoolClientMsg, UnitCommandsTakeAbsentOrNullData) {
    for (const auto* frame : {R"({"cmd":"list_devices"})", R"({"cmd":"list_devices","data":null})",
                              R"({"data":null,"cmd":"list_devices"})", R"(["list_devices",null])"}) {
        EXPECT_EQ(read_ok(frame), PoolClientMsg(commands::ListDevices{})) << frame;
    }
    EXPECT_EQ(read_ok(R"({"cmd":"reinit"})"), PoolClientMsg(commands::Reinit{}));
    // Unknown keys on both sides of the tag must not be mistaken for a payload.
    EXPECT_EQ(read_ok(R"({"x":1,"cmd":"list_sensors","y":2})"), PoolClientMsg(commands::ListSensors{}));
}

// A key the reader does not know is skipped with its whole value, both in the frame and inside the
// payload, whichever of tag and payload comes first.
TEST(PoolClientMsg, UnknownKeysAreSkippedAtEveryLevel) {
    const auto expected = PoolClientMsg(commands::Claim{"ttyACM0"});
    EXPECT_EQ(read_ok(R"({"id":7,"cmd":"claim","x":[1,{"y":null}],"data":{"device":"ttyACM0","extra":true}})"),
              expected);
    // "extra" occurs twice in the payload and is still accepted; the duplicate check covers known
    // keys, not skipped ones.
    EXPECT_EQ(read_ok(R"({"data":{"extra":[{}],"device":"ttyACM0","extra":1},"z":"","cmd":"claim","w":0})"),
              expected);
    // The tag may also be an object with one member, the wire name, whose value is null. Refusals
    // covers the limits: a value of 1, no members and two members are all turned away.
    EXPECT_EQ(read_ok(R"({"cmd":{"claim":null},"data":{"device":"ttyACM0"}})"), expected);
    EXPECT_EQ(read_ok(R"({"data":{"device":"ttyACM0"},"cmd":{"claim":null}})"), expected);
    EXPECT_EQ(read_ok(R"({"cmd":"cl\u0061im","data":{"d\u0065vice":"tty\u0041CM0"}})"), expected);
}

// An absent bool reads as false, an absent list as empty, and an absent or null optional as unset.
// Null is not accepted for the bools or the list, as Refusals shows for erase and expected.
TEST(PoolClientMsg, PayloadDefaultsAndOptionals) {
    EXPECT_EQ(read_ok(R"({"cmd":"flash","data":{"device":"d"}})"),
              PoolClientMsg(commands::Flash{"d", false, false, std::nullopt}));
    EXPECT_EQ(read_ok(R"({"cmd":"flash","data":{"device":"d","flash_baud":null}})"),
              PoolClientMsg(commands::Flash{"d", false, false, std::nullopt}));
    // 4294967295 is 2^32 - 1, the largest u32. Refusals tries the next number up and expects an
    // error.
    EXPECT_EQ(read_ok(R"({"cmd":"flash","data":{"device":"d","flash_baud":4294967295,"defmt":true}})"),
              PoolClientMsg(commands::Flash{"d", false, true, 4294967295u}));
    EXPECT_EQ(read_ok(R"({"cmd":"register_ok","data":{"session":"s","pool_id":"p"}})"),
              PoolClientMsg(commands::RegisterOk{"s", "p", std::nullopt, {}, std::nullopt}));
    // An empty claim_code is a value in its own right: the optional holds an empty string, while
    // null and an absent key leave it unset.
    EXPECT_EQ(read_ok(R"({"cmd":"register_ok","data":{"session":"s","pool_id":"p","claim_code":"","expected":[]}})"),
              PoolClientMsg(commands::RegisterOk{"s", "p", std::string(), {}, std::nullopt}));
    EXPECT_EQ(read_ok(R"({"cmd":"register_ok","data":{"session":"s","pool_id":"p","claim_code":null,"protocol":null}})"),
              PoolClientMsg(commands::RegisterOk{"s", "p", std::nullopt, {}, std::nullopt}));
}

// A sensor config may be an object or an array in member order, and either may be partial.
TEST(PoolClientMsg, SensorConfigForms) {
    const auto none = std::nullopt;
    // null means no config at all, while {} and [] give a config that is present with nothing set.
    // In an array, null holds a place open and missing trailing elements stay unset, so
    // [null,null,30,null,2] sets fps to 30 and channels to 2.
    const std::pair<std::string, std::optional<SensorConfig>> cases[] = {
        {"null", none},
        {"{}", SensorConfig{}},
        {"[]", SensorConfig{}},
        {"[640,480]", SensorConfig{640, 480, none, none, none}},
        {"[null,null,30,null,2]", SensorConfig{none, none, 30, none, 2}},
        {R"({"fps":30,"width":null,"other":[1]})", SensorConfig{none, none, 30, none, none}},
        {"[1,2,3,4,5]", SensorConfig{1, 2, 3, 4, 5}},
    };
    for (const auto& [config, expected] : cases) {
        // Each form is read directly after the tag, then again from a held payload with the config
        // ahead of the sensor.
        for (const auto& frame : {R"({"cmd":"subscribe_camera","data":{"sensor":"c","config":)" + config + "}}",
                                  R"({"data":{"config":)" + config + R"(,"sensor":"c"},"cmd":"subscribe_camera"})"}) {
            EXPECT_EQ(read_ok(frame), PoolClientMsg(commands::SubscribeCamera{"c", expected})) << frame;
        }
    }
    // Leaving the key out gives the same result as null.
    EXPECT_EQ(read_ok(R"({"cmd":"subscribe_mic","data":{"sensor":"m"}})"),
              PoolClientMsg(commands::SubscribeMic{"m", std::nullopt}));
}

// Tail of the error for an unrecognised tag, appended to "unknown variant `...`". It lists the
// wire names in variant order, so a new command has to be added here at its own position.
const std::string kUnknown =
    ", expected one of `register_ok`, `register_err`, `list_devices`, `list_sensors`, `claim`, "
    "`release`, `identify`, `attach`, `recover_board`, `reinit`, `flash`, `apply_config`, "
    "`start_run`, `stop_run`, `subscribe`, `unsubscribe`, `subscribe_raw`, `unsubscribe_raw`, "
    "`send_command`, `subscribe_camera`, `unsubscribe_camera`, `subscribe_mic`, `unsubscribe_mic`";

// Each frame must be refused with a text that begins as listed and goes on to give a position.
// Where a frame has more than one fault, the text also fixes which is reported first: a
// register_ok with an empty payload names session, not pool_id.
TEST(PoolClientMsg, Refusals) {
    struct Case {
        std::string frame;
        // Compared as a prefix, so an entry may stop early where the rest of the wording does not
        // matter.
        std::string starts_with;  // the error text up to " at line"
    };
    // A repeated key is refused as soon as the key is read, so the claim frame cut off after its
    // second "device": still reports a duplicate, and a null "data" counts as a first one. Names
    // are case-sensitive: "Device" is skipped as unknown, which leaves device missing. For
    // numbers, 4294967296 is an integer outside u32, while 18446744073709551616 (2^64) exceeds 64
    // bits and is reported as floating point, as are forms with a point or an exponent such as
    // 1e2. The \xff case is not a raw literal, so that the real byte reaches the reader.
    const std::vector<Case> cases = {
        // The frame's own shape.
        {"", "expected a value"},
        {"null", "invalid type: null, expected PoolClientMsg"},
        {R"("claim")", "invalid type: string, expected PoolClientMsg"},
        {"[]", "invalid length 0, expected PoolClientMsg"},
        {R"(["list_devices"])", "invalid length 1, expected PoolClientMsg"},
        {R"(["claim",{"device":"d"},1])", "trailing characters"},
        {R"([1,null])", "invalid type: integer `1`, expected a wire name"},
        {R"([{"claim":null},{"device":"d"}])", "invalid type: object, expected a wire name"},
        {R"(["Claim",{"device":"d"}])", "unknown variant `Claim`" + kUnknown},
        {R"({"cmd":"claim","data":{"device":"d"}}{})", "trailing characters"},
        {R"({"cmd":"claim","data":{"device":"d"}} x)", "trailing characters"},
        // Tag and content keys.
        {"{}", "missing field `cmd`"},
        {R"({"data":{"device":"ttyACM0"}})", "missing field `cmd`"},
        {R"({"cmd":"claim"})", "missing field `data`"},
        {R"({"cmd":"claim","cmd":"release","data":{"device":"ttyACM0"}})", "duplicate field `cmd`"},
        {R"({"cmd":"claim","data":{"device":"d"},"cmd":"claim"})", "duplicate field `cmd`"},
        {R"({"cmd":"claim","data":{"device":"d"},"data":{"device":"d"}})", "duplicate field `data`"},
        {R"({"data":null,"data":null,"cmd":"reinit"})", "duplicate field `data`"},
        {R"({"data":{"device":"d"},"cmd":"claim","data":1})", "duplicate field `data`"},
        {R"({"data":{"device":"d"},"cmd":"claim","cmd":"claim"})", "duplicate field `cmd`"},
        {R"({"cmd":"Claim","data":{"device":"ttyACM0"}})", "unknown variant `Claim`" + kUnknown},
        {R"({"cmd":" claim","data":{"device":"ttyACM0"}})", "unknown variant ` claim`" + kUnknown},
        {R"({"data":{"device":"d"},"cmd":"claim "})", "unknown variant `claim `" + kUnknown},
        {R"({"cmd":null,"data":{"device":"ttyACM0"}})", "expected a wire name, found null"},
        {R"({"cmd":4,"data":{"device":"ttyACM0"}})", "expected a wire name"},
        {R"({"cmd":["claim"],"data":{"device":"ttyACM0"}})", "expected a wire name"},
        {R"({"cmd":{"claim":1},"data":{"device":"ttyACM0"}})", "invalid type: integer `1`"},
        {R"({"cmd":{"claim":null,"release":null},"data":{"device":"d"}})", "invalid length 2"},
        {R"({"cmd":{},"data":{"device":"d"}})", "invalid length 0"},
        {R"({"cmd":{"clam":null},"data":{"device":"d"}})", "unknown variant `clam`" + kUnknown},
        // Unit commands with a payload.
        {R"({"cmd":"list_devices","data":{}})", "invalid type: object, expected unit variant ListDevices"},
        {R"({"data":{},"cmd":"list_sensors"})", "invalid type: object, expected unit variant ListSensors"},
        {R"(["reinit",false])", "invalid type: boolean `false`, expected unit variant Reinit"},
        // Record payloads.
        {R"({"cmd":"claim","data":{}})", "missing field `device`"},
        {R"({"cmd":"claim","data":null})", "invalid type: null, expected struct variant Claim"},
        {R"({"cmd":"claim","data":["ttyACM0"]})", "invalid type: array, expected struct variant Claim"},
        {R"({"data":"ttyACM0","cmd":"claim"})", "invalid type: string, expected struct variant Claim"},
        {R"({"cmd":"claim","data":{"device":"a","device":})", "duplicate field `device`"},
        {R"({"cmd":"claim","data":{"Device":"a"}})", "missing field `device`"},
        {R"({"cmd":"claim","data":{"device":null}})", "invalid type: null, expected string"},
        {R"({"cmd":"claim","data":{"device":7}})", "invalid type: integer `7`, expected string"},
        {R"({"cmd":"register_ok","data":{}})", "missing field `session`"},
        {R"({"cmd":"register_ok","data":{"session":"s"}})", "missing field `pool_id`"},
        {R"({"cmd":"register_ok","data":{"pool_id":"p"}})", "missing field `session`"},
        {R"({"cmd":"register_ok","data":{"session":"s","pool_id":"p","expected":null}})", "invalid type: null"},
        {R"({"cmd":"register_ok","data":{"session":"s","pool_id":"p","expected":["a",null]}})", "invalid type: null"},
        {R"({"cmd":"apply_config","data":{}})", "missing field `device`"},
        {R"({"cmd":"apply_config","data":{"device":"d"}})", "missing field `config`"},
        {R"({"cmd":"apply_config","data":{"device":"d","config":null}})", "invalid type: null, expected"},
        {R"({"cmd":"send_command","data":{"line":"x"}})", "missing field `device`"},
        {R"({"cmd":"send_command","data":{"device":"d"}})", "missing field `line`"},
        {R"({"cmd":"subscribe_mic","data":{}})", "missing field `sensor`"},
        {R"({"cmd":"flash","data":{"device":"d","erase":null}})", "invalid type: null, expected bool"},
        {R"({"cmd":"flash","data":{"device":"d","erase":1}})", "invalid type: integer `1`, expected bool"},
        // u32 range and number forms.
        {R"({"cmd":"flash","data":{"device":"d","flash_baud":4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"cmd":"flash","data":{"device":"d","flash_baud":-1}})", "invalid value: integer `-1`, expected u32"},
        {R"({"cmd":"flash","data":{"device":"d","flash_baud":921600.0}})",
         "invalid type: floating point `921600.0`, expected u32"},
        {R"({"cmd":"flash","data":{"device":"d","flash_baud":9.216e5}})", "invalid type: floating point"},
        {R"({"cmd":"flash","data":{"device":"d","flash_baud":1e2}})", "invalid type: floating point `1e2`"},
        {R"({"cmd":"flash","data":{"device":"d","flash_baud":18446744073709551616}})",
         "invalid type: floating point `18446744073709551616`, expected u32"},
        {R"({"cmd":"flash","data":{"device":"d","flash_baud":"921600"}})", "invalid type: string, expected u32"},
        {R"({"cmd":"register_ok","data":{"session":"s","pool_id":"p","protocol":-0.5}})", "invalid type"},
        // SensorConfig.
        {R"({"cmd":"subscribe_camera","data":{"sensor":"c","config":[1,2,3,4,5,6]}})", "trailing characters"},
        {R"({"cmd":"subscribe_camera","data":{"sensor":"c","config":"640x480"}})",
         "invalid type: string, expected struct SensorConfig"},
        {R"({"cmd":"subscribe_camera","data":{"sensor":"c","config":{"fps":1,"fps":2}}})", "duplicate field `fps`"},
        {R"({"cmd":"subscribe_camera","data":{"sensor":"c","config":{"fps":-1}}})", "invalid value"},
        // Malformed JSON anywhere, skipped values included.
        {R"({"cmd":"claim","x":[1,2,,],"data":{"device":"d"}})", "expected a value"},
        {R"({"cmd":"claim","data":{"device":"d","x":tru}})", "expected"},
        {R"({"cmd":"claim","data":{"device":"d","x":01}})", "expected"},
        {R"({"cmd":"claim","data":{"device":"d\q"}})", "expected an escape character"},
        {"{\"cmd\":\"claim\",\"data\":{\"device\":\"\xff\"}}", "expected valid UTF-8"},
        {R"({"cmd":"claim","data":{"device":"d"})", "expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const auto text = read_error(c.frame);
        // rfind with start 0 can match only at the beginning, which makes this a starts-with test.
        EXPECT_EQ(text.rfind(c.starts_with, 0), 0u) << text;
        // Together with the next check this requires a position in the text, whatever the kind of
        // error.
        EXPECT_NE(text.find(" at line "), std::string::npos) << text;
        EXPECT_NE(text.find(" column "), std::string::npos) << text;
        // The message must stay on one line.
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

// Builds arrays nested to the given depth, so nested(3) is [[[]]]. Brackets balance, which leaves
// depth as the only possible ground for refusal.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Shows that the depth limit applies to held payloads and not to values that are skipped outright.
TEST(PoolClientMsg, NestingDepth) {
    // The frame's object is level 1 and the payload level 2, so a value under a payload key
    // that opens at level 3 may hold 125 levels (3..127) and no more.
    const auto frame = [](const std::string& value, bool data_first) {
        // With data_first the payload precedes the tag and has to be held; otherwise the tag is
        // known by the time "x" is met and its value can be skipped.
        return data_first ? R"({"data":{"device":"d","x":)" + value + R"(},"cmd":"claim"})"
                          : R"({"cmd":"claim","data":{"device":"d","x":)" + value + "}}";
    };
    // Skipped under an ignored key after the tag: no limit.
    EXPECT_EQ(read_ok(frame(nested(125), false)), PoolClientMsg(commands::Claim{"d"}));
    // One level past the held limit, and still accepted because nothing is stored.
    EXPECT_EQ(read_ok(frame(nested(126), false)), PoolClientMsg(commands::Claim{"d"}));
    // A skip that recursed once per bracket would risk running out of stack at this depth.
    EXPECT_EQ(read_ok(frame(nested(100000), false)), PoolClientMsg(commands::Claim{"d"}));
    // Held before the tag: the whole payload counts.
    EXPECT_EQ(read_ok(frame(nested(125), true)), PoolClientMsg(commands::Claim{"d"}));
    // The same value as accepted above, now held: two outer levels plus 126 make 128, one over the
    // limit of 127.
    EXPECT_EQ(read_error(frame(nested(126), true)).rfind("nesting too deep", 0), 0u);
    EXPECT_EQ(read_error(frame(nested(100000), true)).rfind("nesting too deep", 0), 0u);
    // An ignored key of the frame itself is skipped without a limit as well.
    EXPECT_EQ(read_ok(R"({"z":)" + nested(100000) + R"(,"cmd":"claim","data":{"device":"d"}})"),
              PoolClientMsg(commands::Claim{"d"}));
    // A deep value where a record is expected is refused for its type, without descending.
    EXPECT_EQ(read_error("[\"claim\"," + std::string(200000, '[')).rfind("invalid type: array", 0), 0u);
}

// Pins down how the two member orders differ in which error they report and where it points.
TEST(PoolClientMsg, BufferedFormDifferencesShowOnlyInErrors) {
    // A syntax error inside a leading "data" is found before the (unknown) tag.
    EXPECT_EQ(read_error(R"({"data":{"device":tru},"cmd":"nope"})").rfind("expected", 0), 0u);
    // With the tag first, the unknown name is refused before the payload is reached, so the broken
    // literal goes unreported.
    EXPECT_EQ(read_error(R"({"cmd":"nope","data":{"device":tru}})").rfind("unknown variant `nope`", 0), 0u);
    // Errors in a held payload point where the reader stood after the tag value.
    EXPECT_EQ(read_error("{\"data\":{\n\"device\":7},\n\"cmd\":\"claim\"}"),
              "invalid type: integer `7`, expected string at line 3 column 14");
    EXPECT_EQ(read_error("{\"cmd\":\"claim\",\"data\":{\n\"device\":7}}"),
              "invalid type: integer `7`, expected string at line 2 column 10");
    // Too many SensorConfig elements: trailing characters read directly, a counted length held.
    EXPECT_EQ(read_error(R"({"data":{"sensor":"c","config":[1,2,3,4,5,6,7]},"cmd":"subscribe_mic"})")
                  .rfind("invalid length 7", 0),
              0u);
}

// Fixes the printed form of messages, of optional messages and of their fields, including escapes
// inside strings.
TEST(PoolClientMsg, DebugForms) {
    const std::pair<std::optional<PoolClientMsg>, std::string> cases[] = {
        {commands::Claim{"ttyACM0"}, R"(Claim { device: "ttyACM0" })"},
        {commands::Flash{"ttyACM0", false, true, 921600},
         R"(Flash { device: "ttyACM0", erase: false, defmt: true, flash_baud: Some(921600) })"},
        {commands::RegisterOk{"s1", "p1", std::nullopt, {}, 10},
         R"(RegisterOk { session: "s1", pool_id: "p1", claim_code: None, expected: [], protocol: Some(10) })"},
        {commands::RegisterOk{"s1", "p1", "", {"a", "b\"c"}, std::nullopt},
         R"(RegisterOk { session: "s1", pool_id: "p1", claim_code: Some(""), expected: ["a", "b\"c"], protocol: None })"},
        {commands::SubscribeMic{"", SensorConfig{std::nullopt, std::nullopt, std::nullopt, 16000, 1}},
         R"(SubscribeMic { sensor: "", config: Some(SensorConfig { width: None, height: None, fps: None, sample_rate: Some(16000), channels: Some(1) }) })"},
        {commands::SubscribeCamera{"c", std::nullopt}, R"(SubscribeCamera { sensor: "c", config: None })"},
        {commands::SendCommand{"d", "set-x\n\t\"q\\\r"},
         R"(SendCommand { device: "d", line: "set-x\n\t\"q\\\r" })"},
        {commands::SendCommand{"d", std::string("a\0b\x1b", 4)}, R"(SendCommand { device: "d", line: "a\0b\u{1b}" })"},
        {commands::RegisterErr{"no"}, R"(RegisterErr { reason: "no" })"},
        {commands::UnsubscribeMic{"m"}, R"(UnsubscribeMic { sensor: "m" })"},
        {commands::RecoverBoard{"d"}, R"(RecoverBoard { device: "d" })"},
        {commands::ListDevices{}, "Some(ListDevices)"},
        {commands::ListSensors{}, "Some(ListSensors)"},
        {commands::Reinit{}, "Some(Reinit)"},
        {std::nullopt, "None"},
    };
    for (const auto& [msg, text] : cases) {
        // The expected text picks the overload. An entry that begins with "Some(", or has no
        // message, is compared with the optional's form. Just the beginning counts, so the "Some("
        // inside SubscribeMic's config does not divert that entry. Testing !msg here also keeps
        // the other branch from dereferencing an empty optional.
        if (text.rfind("Some(", 0) == 0 || !msg) {
            EXPECT_EQ(debug_form(msg), text);
        } else {
            EXPECT_EQ(debug_form(*msg), text);
            // Reuses the entry to check that the optional's form is the plain form wrapped in
            // Some(...).
            EXPECT_EQ(debug_form(std::optional<PoolClientMsg>(msg)), "Some(" + text + ")");
        }
    }
    // An empty config still prints its members, each as None.
    EXPECT_EQ(debug_form(SensorConfig{}),
              "SensorConfig { width: None, height: None, fps: None, sample_rate: None, channels: None }");
}

// Checks that the nested board config is read in full, printed through its own debug_form, and
// refused with its own errors.
TEST(PoolClientMsg, ApplyConfigReadsTheViewAndHidesPasswords) {
    // The std::string wrapper is needed because the literal and kConfigJson are both character
    // pointers, which cannot be joined with +.
    const auto msg = read_ok(std::string(R"({"cmd":"apply_config","data":{"device":"d","config":)") + kConfigJson + "}}");
    const auto text = debug_form(msg);
    // Borrows the view's own debug_form for the inner part, so a change to that format does not
    // break this test.
    EXPECT_EQ(text, R"(ApplyConfig { device: "d", config: )" + boardconfig::debug_form(config_view()) + " }");
    // The comparison above would still pass if the view's debug_form printed the password, since
    // both sides would contain it. This search for the sta_password value from kConfigJson is what
    // catches that.
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;

    // The view's own refusals come through on both paths.
    EXPECT_EQ(read_error(R"({"cmd":"apply_config","data":{"device":"d","config":{"wifi":{},"collection":{},"csi":{}}}})")
                  .rfind("missing field `mode`", 0),
              0u);
    // Held payload with no wifi section at all; the tag-first frame above has the section but
    // lacks its mode.
    EXPECT_EQ(read_error(R"({"data":{"device":"d","config":{"collection":{},"csi":{}}},"cmd":"apply_config"})")
                  .rfind("missing field `wifi`", 0),
              0u);
}

// Goes from frame to printed text in one step, covering the tag-first, array and payload-first
// forms.
TEST(PoolClientMsg, ReadDebugFormRoundTripOfTheExamples) {
    // Two entries show a conversion on the way: the three nulls in the microphone config move
    // 16000 and 1 into sample_rate and channels, and the JSON escape \n becomes a real line break
    // that debug_form prints as \n again.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"cmd":"claim","data":{"device":"ttyACM0"}})", R"(Claim { device: "ttyACM0" })"},
        {R"(["flash",{"device":"ttyACM0","defmt":true,"flash_baud":921600}])",
         R"(Flash { device: "ttyACM0", erase: false, defmt: true, flash_baud: Some(921600) })"},
        {R"({"data":{"session":"s1","pool_id":"p1","protocol":10},"cmd":"register_ok"})",
         R"(RegisterOk { session: "s1", pool_id: "p1", claim_code: None, expected: [], protocol: Some(10) })"},
        {R"({"cmd":"subscribe_mic","data":{"sensor":"","config":[null,null,null,16000,1]}})",
         R"(SubscribeMic { sensor: "", config: Some(SensorConfig { width: None, height: None, fps: None, sample_rate: Some(16000), channels: Some(1) }) })"},
        {R"({"cmd":"send_command","data":{"device":"d","line":"a\nb"}})", R"(SendCommand { device: "d", line: "a\nb" })"},
    };
    for (const auto& [frame, text] : cases) EXPECT_EQ(debug_form(read_ok(frame)), text);
}

// Looks names up by variant index and checks both ends of the range.
TEST(PoolClientMsg, NamesFollowWireOrder) {
    EXPECT_EQ(client_wire_name(0), "register_ok");
    EXPECT_EQ(client_command_name(8), "RecoverBoard");
    EXPECT_EQ(client_wire_name(22), "unsubscribe_mic");
    // The commands take indexes 0 to 22, so 23 is the first one out of range and gives an empty
    // name.
    EXPECT_EQ(client_wire_name(23), "");
    // name() gives the command's type name, where wire_name() gives the tag text.
    EXPECT_EQ(read_ok(R"({"cmd":"recover_board","data":{"device":"d"}})").name(), "RecoverBoard");
}

}  // namespace
