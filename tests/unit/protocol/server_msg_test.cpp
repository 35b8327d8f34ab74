/*
 * Turns pool events into JSON through PoolServerMsg::serialize and compares the text byte for
 * byte. Builder functions make devices and CSI frames, and paired constants or functions hold the
 * JSON expected for them, so the two sides of a pair must change together. A large table covers
 * each alternative of the event variant, and the later tests take up number forms, escaping,
 * derived fields, the refusal of empty batches, appending and copying.
 */
#include "protocol/server_msg.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace pomerel;

// The check here is non-fatal, so a failed serialize still returns whatever text was written and
// the caller's comparison shows it. Callers may pass an event struct directly, because it converts
// to PoolServerMsg.
std::string json_of(const PoolServerMsg& msg) {
    std::string out;
    const auto r = msg.serialize(out);
    EXPECT_TRUE(r.ok());
    return out;
}

PoolDevice full_device() {
    PoolDevice d;
    d.id = "AA-BB-CC-DD-EE-FF";
    d.port = "/dev/ttyACM0";
    d.mac = "aa:bb:cc:dd:ee:ff";
    d.chip = "esp32c6";
    d.firmware = "0.9.1";
    d.verified = true;
    d.cli_protocol = 4;
    d.claimed_by = "agent-0123abcd";
    d.log_encoding = "defmt";
    // The largest unsigned 64-bit value. A detour through double would round it up to
    // 18446744073709551616, so the exact digits prove integer output.
    d.firmware_rx = 18446744073709551615ull;
    d.log_transport = "jtag";
    d.baud = 921600;
    return d;
}

// Must mirror full_device() field by field. "protocol_supported" has no counterpart there, since
// it is derived from cli_protocol, which is 4 here.
const char* const kFullDevice =
    R"({"id":"AA-BB-CC-DD-EE-FF","port":"/dev/ttyACM0","mac":"aa:bb:cc:dd:ee:ff",)"
    R"("chip":"esp32c6","firmware":"0.9.1","verified":true,"cli_protocol":4,)"
    R"("protocol_supported":true,"claimed_by":"agent-0123abcd","log_encoding":"defmt",)"
    R"("firmware_rx":18446744073709551615,"log_transport":"jtag","baud":921600})";

// Unset optional fields are written as null rather than left out, so a reader finds the same keys
// as in a full device.
const char* const kBareDevice =
    R"({"id":"ttyUSB0","port":"/dev/ttyUSB0","mac":null,"chip":null,"firmware":null,)"
    R"("verified":false,"cli_protocol":null,"protocol_supported":false,"claimed_by":null,)"
    R"("log_encoding":null,"firmware_rx":null,"log_transport":null,"baud":null})";

// Only the sequence number varies, which lets batch tests tell frames apart and check their order.
// Several other values sit on limits, such as 65535, 4294967295 and -128, to expose narrowing or
// sign errors.
PoolCsiFrame csi_frame(std::uint64_t seq) {
    PoolCsiFrame f;
    f.device = "dev1";
    f.seq = seq;
    f.timestamp_ms = 1700000000123;
    f.mac = "01:02:03:04:05:06";
    f.frame_seq = 65535;
    f.fw_us = 4294967295u;
    f.channel = 6;
    f.rssi = -67;
    f.noise_floor = -128;
    // Four bytes make two pairs, which is where "subcarriers":2 and "/wB/gA==" in csi_frame_json
    // come from.
    const std::int8_t iq[] = {-1, 0, 127, -128};
    f.csi = CsiPayload::from_i8(iq, CsiMode::Ht40Above);
    return f;
}

std::string csi_frame_json(std::uint64_t seq) {
    return R"({"device":"dev1","seq":)" + std::to_string(seq) +
           R"(,"timestamp_ms":1700000000123,"mac":"01:02:03:04:05:06","frame_seq":65535,)"
           R"("fw_us":4294967295,"channel":6,"rssi":-67,"noise_floor":-128,)"
           R"("csi":{"subcarriers":2,"mode":"ht40_above","iq_b64":"/wB/gA=="}})";
}

// Sets just the two texts; the remaining fields keep their defaults, which kBareDevice expects as
// null or false.
PoolDevice bare_device() {
    PoolDevice d;
    d.id = "ttyUSB0";
    d.port = "/dev/ttyUSB0";
    return d;
}

TEST(PoolServerMsg, EveryEventExactJson) {
    FlashRateReport report{921600, std::nullopt, true, std::nullopt};
    // Leaves the optional fields and seq untouched, so the expected text also fixes the default
    // seq of 0. The negative timestamp shows that the field is signed.
    PoolCsiFrame sparse;
    sparse.device = "d";
    sparse.timestamp_ms = -5;
    sparse.csi = CsiPayload::from_i8({}, CsiMode::Unknown);

    struct Case {
        PoolServerMsg msg;
        std::string json;
    };
    // Some literals use the delimiter j because their text holds a parenthesis followed by a
    // quote, as in "0.3.3 (static)", which would end a plain raw string early. The std::string
    // wrappers are needed where a literal is joined to a const char* constant, since two pointers
    // cannot be added.
    const std::vector<Case> cases = {
        {events::Register{"p-1", "tok", "0.3.3 (static)", {full_device(), bare_device()}, true, "/var/lib/x"},
         std::string(R"({"event":"register","data":{"pool_id":"p-1","token":"tok",)"
                     R"j("pool_version":"0.3.3 (static)","devices":[)j") +
             kFullDevice + "," + kBareDevice + R"(],"fresh_identity":true,"data_dir":"/var/lib/x"}})"},
        {events::Register{std::nullopt, "", "v", {}, false, std::nullopt},
         R"({"event":"register","data":{"pool_id":null,"token":"","pool_version":"v","devices":[],)"
         R"("fresh_identity":false,"data_dir":null}})"},
        {events::Error{"recover", "no such device 'x' in the pool"},
         R"({"event":"error","data":{"context":"recover","message":"no such device 'x' in the pool"}})"},
        {events::Devices{}, R"({"event":"devices","data":[]})"},
        {events::Devices{{bare_device()}}, std::string(R"({"event":"devices","data":[)") + kBareDevice + "]}"},
        {events::DeviceAttached{bare_device()},
         std::string(R"({"event":"device_attached","data":)") + kBareDevice + "}"},
        {events::DeviceVerified{full_device()},
         std::string(R"({"event":"device_verified","data":)") + kFullDevice + "}"},
        {events::DeviceDetached{"d1"}, R"({"event":"device_detached","data":{"device":"d1"}})"},
        {events::Sensors{}, R"({"event":"sensors","data":[]})"},
        {events::Sensors{{SensorInfo{"cam0", "camera", "Front", std::nullopt},
                          SensorInfo{"mic0", "microphone", "Mic", "usb-1"}}},
         R"({"event":"sensors","data":[{"id":"cam0","kind":"camera","name":"Front","stable_id":null},)"
         R"({"id":"mic0","kind":"microphone","name":"Mic","stable_id":"usb-1"}]})"},
        {events::Claimed{"d1", "agent-0123abcd"},
         R"({"event":"claimed","data":{"device":"d1","client_name":"agent-0123abcd"}})"},
        {events::Released{"d1"}, R"({"event":"released","data":{"device":"d1"}})"},
        {events::Identified{"d1", "unknown (no response)", std::nullopt, std::nullopt, false, std::nullopt},
         R"j({"event":"identified","data":{"device":"d1","reported_fw":"unknown (no response)",)j"
         R"("mac":null,"chip":null,"rate_ignored_by_transport":false,"baud":null}})"},
        {events::Identified{"d1", "0.9.1", "aa:bb:cc:dd:ee:ff", "esp32s3", std::nullopt, 115200},
         R"({"event":"identified","data":{"device":"d1","reported_fw":"0.9.1",)"
         R"("mac":"aa:bb:cc:dd:ee:ff","chip":"esp32s3","rate_ignored_by_transport":null,"baud":115200}})"},
        {events::FlashProgress{"d1", 0.25f}, R"({"event":"flash_progress","data":{"device":"d1","progress":0.25}})"},
        {events::FlashDone{"d1", report},
         R"({"event":"flash_done","data":{"device":"d1","flash_rate":{"achieved":921600,)"
         R"("requested":null,"rateIgnoredByTransport":true,"note":null}}})"},
        {events::FlashDone{"d1", FlashRateReport{115200, 2000000, false, "capped by the bridge"}},
         R"({"event":"flash_done","data":{"device":"d1","flash_rate":{"achieved":115200,)"
         R"("requested":2000000,"rateIgnoredByTransport":false,"note":"capped by the bridge"}}})"},
        {events::FlashDone{"d1", std::nullopt}, R"({"event":"flash_done","data":{"device":"d1","flash_rate":null}})"},
        {events::ConfigApplied{"d1"}, R"({"event":"config_applied","data":{"device":"d1"}})"},
        {events::RunStarted{"d1"}, R"({"event":"run_started","data":{"device":"d1"}})"},
        {events::RunStopped{"d1"}, R"({"event":"run_stopped","data":{"device":"d1"}})"},
        {events::CsiFrame{csi_frame(7)}, R"({"event":"csi_frame","data":)" + csi_frame_json(7) + "}"},
        {events::CsiFrame{sparse},
         R"({"event":"csi_frame","data":{"device":"d","seq":0,"timestamp_ms":-5,"mac":null,)"
         R"("frame_seq":null,"fw_us":null,"channel":null,"rssi":null,"noise_floor":null,)"
         R"("csi":{"subcarriers":0,"mode":"unknown","iq_b64":""}}})"},
        {events::CsiBatch{{csi_frame(1), csi_frame(2)}},
         R"({"event":"csi_batch","data":[)" + csi_frame_json(1) + "," + csi_frame_json(2) + "]}"},
        {events::RawCsiFrame{PoolRawCsiFrame::from_bytes("d1", std::vector<std::uint8_t>{0xff, 0x00, 0x7f})},
         R"({"event":"raw_csi_frame","data":{"device":"d1","bytes":"/wB/"}})"},
        {events::RawCsiFrame{PoolRawCsiFrame::from_bytes("d1", {})},
         R"({"event":"raw_csi_frame","data":{"device":"d1","bytes":""}})"},
        {events::CommandSent{"d1"}, R"({"event":"command_sent","data":{"device":"d1"}})"},
        {events::CameraFrame{CameraFrame{"cam0", 1234, "/9j/"}},
         R"({"event":"camera_frame","data":{"sensor":"cam0","captured_ms":1234,"jpeg_base64":"/9j/"}})"},
        {events::AudioFrame{AudioFrame{"mic0", -1, "AAA=", 16000, 2, "s16le"}},
         R"({"event":"audio_frame","data":{"sensor":"mic0","captured_ms":-1,"pcm_base64":"AAA=",)"
         R"("sample_rate":16000,"channels":2,"format":"s16le"}})"},
    };
    // One flag per alternative of the variant, sized from the type, so the vector grows by itself
    // when an event is added.
    std::vector<bool> seen(std::variant_size_v<PoolServerMsg::Event>, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json_of(c.msg), c.json);
        // The name table is looked up by variant index, so its order must follow the order of the
        // alternatives. Inserting an event in the middle of one but not the other fails here.
        EXPECT_EQ(c.msg.wire_name(), server_wire_name(c.msg.event().index()));
        seen[c.msg.event().index()] = true;
    }
    // An alternative without a row in the table above leaves its flag false, so a new event cannot
    // be added without an exact JSON case.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "event " << i << " untested";
}

TEST(PoolServerMsg, ProgressFloatForms) {
    const float inf = std::numeric_limits<float>::infinity();
    // Whole numbers keep a ".0" and negative zero keeps its sign. One third is written as
    // 0.33333334, enough digits for a float but not the longer expansion of a double. JSON has no
    // NaN or infinity, so those become null.
    const std::pair<float, std::string> cases[] = {
        {0.0f, "0.0"},
        {1.0f, "1.0"},
        {0.25f, "0.25"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {-0.0f, "-0.0"},
        {std::nanf(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(json_of(events::FlashProgress{"d", value}),
                  R"({"event":"flash_progress","data":{"device":"d","progress":)" + text + "}}");
    }
}

TEST(PoolServerMsg, TinyProgressUsesAnExponentThatReadsBack) {
    // The last two values are the smallest normal and the smallest subnormal float, where lost
    // digits would most easily turn the number into zero or a neighbour.
    for (const float value : {1e-5f, 1.17549435e-38f, 1.4e-45f}) {
        std::string out;
        ASSERT_TRUE(PoolServerMsg(events::FlashProgress{"d", value}).serialize(out).ok());
        // 11 is the length of the key with its quotes and colon, so start points at the first
        // digit.
        const auto start = out.find("\"progress\":") + 11;
        // The two characters cut from the end are the braces closing "data" and the message.
        const std::string number = out.substr(start, out.size() - 2 - start);
        // Compares the parsed value instead of the text, so the exponent may be spelled in
        // different ways as long as the same float comes back.
        EXPECT_EQ(std::strtof(number.c_str(), nullptr), value) << number;
        EXPECT_NE(number.find('e'), std::string::npos) << number;
    }
}

TEST(PoolServerMsg, TextsAreEscapedIntoOneObject) {
    // The NUL case passes its length of 6, because a string built from the pointer alone would
    // stop after "nul". The last row shows that a slash, the DEL character and non-ASCII text pass
    // through unescaped.
    const std::pair<std::string, std::string> cases[] = {
        {"a\"b\\c", R"(a\"b\\c)"},
        {"line\nbreak\r\ttab\b\f", R"(line\nbreak\r\ttab\b\f)"},
        {std::string("nul\0x\x1f", 6), R"(nul\u0000x\u001f)"},
        {"/ \x7f é ✓", "/ \x7f é ✓"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(json_of(events::Released{text}),
                  R"({"event":"released","data":{"device":")" + escaped + "\"}}");
        PoolDevice d = bare_device();
        d.id = text;
        const auto json = json_of(events::DeviceAttached{d});
        // rfind with position 0 can match only at the start, so this is a prefix test that ignores
        // the rest of the device.
        EXPECT_EQ(json.rfind(R"({"event":"device_attached","data":{"id":")" + escaped + "\",", 0), 0u);
    }
}

TEST(PoolServerMsg, ProtocolSupportedFollowsCliProtocol) {
    // Only 4 counts as supported: an unknown, older or newer protocol gives false, so this is an
    // equality and not a minimum.
    const std::pair<std::optional<std::uint32_t>, bool> cases[] = {
        {std::nullopt, false}, {3u, false}, {4u, true}, {5u, false}};
    for (const auto& [proto, supported] : cases) {
        PoolDevice d = bare_device();
        d.cli_protocol = proto;
        const auto json = json_of(events::DeviceAttached{d});
        EXPECT_NE(json.find(std::string("\"protocol_supported\":") + (supported ? "true" : "false")),
                  std::string::npos)
            << json;
    }
}

// Unlike an empty device or sensor list, which is sent as [], an empty CSI batch is an error. The
// untouched "keep" shows that the refusal comes before anything is appended.
TEST(PoolServerMsg, EmptyBatchIsRefusedAndWritesNothing) {
    std::string out = "keep";
    EXPECT_FALSE(PoolServerMsg(events::CsiBatch{}).serialize(out).ok());
    EXPECT_FALSE(pomerel::serialize_csi_batch({}, out).ok());
    EXPECT_EQ(out, "keep");
}

TEST(PoolServerMsg, BatchOfKeptFramesIsTheBatchEvent) {
    const std::vector<PoolCsiFrame> frames{csi_frame(1), csi_frame(2), csi_frame(3)};
    // Lengths 1 to 3 cover a batch without a comma, with one and with several.
    for (std::size_t n = 1; n <= frames.size(); ++n) {
        const std::vector<PoolCsiFrame> first(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(n));
        // Both strings start with the same text, so the comparison also fails if one path
        // overwrites the output and the other appends.
        std::string expected = "x", got = "x";
        ASSERT_TRUE(PoolServerMsg(events::CsiBatch{first}).serialize(expected).ok());
        ASSERT_TRUE(pomerel::serialize_csi_batch(first, got).ok());
        EXPECT_EQ(got, expected);
    }
}

TEST(PoolServerMsg, SerializeAppendsAndCopiesAreDeep) {
    PoolServerMsg original = events::Devices{{full_device()}};
    PoolServerMsg copy = original;
    // get_if is dereferenced without a check because the message was built from a Devices event
    // just above. The change comes after the copy, so shared storage would show up in it.
    original.get_if<events::Devices>()->devices[0].id = "changed";
    EXPECT_EQ(copy.get_if<events::Devices>()->devices[0].id, "AA-BB-CC-DD-EE-FF");

    // The leading "x" must survive, since serialize adds to the caller's string and does not clear
    // it.
    std::string out = "x";
    ASSERT_TRUE(copy.serialize(out).ok());
    EXPECT_EQ(out, std::string("x") + R"({"event":"devices","data":[)" + kFullDevice + "]}");
}

}  // namespace
