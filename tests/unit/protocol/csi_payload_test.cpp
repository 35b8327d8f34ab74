/*
 * Feeds signed I/Q bytes to CsiPayload::from_i8 and checks the pair count, mode and base64 text it
 * stores. The stored fields then go through write_json, whose output is compared as whole text, so
 * key order, spacing and mode names are all fixed by these tests.
 */
#include "protocol/csi_payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pomerel::CsiMode;
using pomerel::CsiPayload;

std::string json_of(const CsiPayload& p) {
    std::string out;
    p.write_json(out);
    return out;
}

TEST(CsiPayload, FromSignedBytes) {
    struct Case {
        std::vector<std::int8_t> iq;
        // Counts whole I/Q pairs, so three bytes give 1 and the odd byte still appears in the
        // base64 text.
        std::uint16_t subcarriers;
        std::string b64;
    };
    const Case cases[] = {
        {{}, 0, ""},                        // empty stays an empty text, not null
        {{-1}, 0, "/w=="},                  // odd count rounds down, two "=" signs
        {{1, 2, 3}, 1, "AQID"},             // no padding
        {{-1, 0, 127, -128}, 2, "/wB/gA=="},  // two's-complement octets FF 00 7F 80
    };
    for (const auto& c : cases) {
        const auto p = CsiPayload::from_i8(c.iq, CsiMode::Ht20);
        EXPECT_EQ(p.subcarriers, c.subcarriers);
        EXPECT_EQ(p.iq_b64, c.b64);
        // Padded base64 uses four characters per started group of three bytes: 4 bytes give 4 *
        // ((4 + 2) / 3) = 8.
        EXPECT_EQ(p.iq_b64.size(), 4 * ((c.iq.size() + 2) / 3));
        EXPECT_EQ(p.mode, CsiMode::Ht20);
    }
}

TEST(CsiPayload, OversizedRecordSaturatesTheCount) {
    // 70000 pairs do not fit 16 bits; plain narrowing would wrap to 4464 instead of stopping at
    // 65535.
    const std::vector<std::int8_t> iq(2 * 70000, 0);
    EXPECT_EQ(CsiPayload::from_i8(iq, CsiMode::Lltf).subcarriers, 65535);
    // 131071 bytes halve to exactly 65535, the largest count that needs no clamping, with one byte
    // left over.
    const std::vector<std::int8_t> max_pairs(2 * 65535 + 1, 0);
    EXPECT_EQ(CsiPayload::from_i8(max_pairs, CsiMode::Lltf).subcarriers, 65535);
}

TEST(CsiPayload, ModeWireNames) {
    const std::vector<std::string> names = {"unknown",    "lltf",       "ht20",
                                            "ht40_above", "ht40_below", "ze20"};
    // The index is cast to the enum, so the names must stay in the order of the enumerator values
    // 0 to 5.
    for (std::size_t value = 0; value < names.size(); ++value) {
        const auto mode = static_cast<CsiMode>(value);
        std::string out;
        pomerel::write_json(out, mode);
        EXPECT_EQ(out, "\"" + names[value] + "\"");
        // "AAAA" encodes three bytes, which is one pair, yet 3 is written: the writer emits the
        // stored count and does not derive it from the text.
        EXPECT_EQ(json_of(CsiPayload{3, mode, "AAAA"}),
                  "{\"subcarriers\":3,\"mode\":\"" + names[value] + "\",\"iq_b64\":\"AAAA\"}");
    }
}

TEST(CsiPayload, WritesCompactObjectInFieldOrder) {
    const std::int8_t iq[] = {-1, 0, 127, -128};
    EXPECT_EQ(json_of(CsiPayload::from_i8(iq, CsiMode::Ze20)),
              R"({"subcarriers":2,"mode":"ze20","iq_b64":"/wB/gA=="})");
    EXPECT_EQ(json_of(CsiPayload::from_i8({}, CsiMode::Unknown)),
              R"({"subcarriers":0,"mode":"unknown","iq_b64":""})");
}

}  // namespace
