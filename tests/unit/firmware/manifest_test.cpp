/*
 * Pins how read_manifest turns JSON text into a ReleaseManifest and how asset_for_chip then looks
 * a chip up in it. One test checks a full document member by member, two tables run accepted and
 * refused bodies through the same call, and the lookup tests use a parsed manifest and one built
 * by hand. Accepted table rows are compared as whole values, so a stray or lost asset fails too.
 * Refused rows pin only that the read fails, not the wording of the error.
 */
#include <gtest/gtest.h>

#include <string>

#include "firmware/release.hpp"

namespace {

using fernwick::release::FirmwareAsset;
using fernwick::release::read_manifest;
using fernwick::release::ReleaseManifest;

// The two assets differ in their optional members, so one document shows flash_address and baud
// both filled and absent. The digest AbC123 must come back in its mixed case, and short texts such
// as fw.bin and 00 are accepted as they are.
TEST(ManifestReaderTest, ReadsEveryFieldOfAnAsset) {
    auto m = read_manifest(R"({"version":"v1.4.0","assets":{
        "esp32c6":{"url":"https://cdn.example/rel/morrowfin-esp32c6.bin","sha256":"AbC123",
                   "flash_address":65536,"baud":921600},
        "esp32":{"url":"fw.bin","sha256":"00"}}})");
    // Stops the test here, since a failed read leaves no manifest to dereference below. The
    // streamed text is evaluated only on failure, when m does hold an error.
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->version, "v1.4.0");
    ASSERT_EQ(m->assets.size(), 2u);
    EXPECT_EQ(m->assets.at("esp32c6"),
              (FirmwareAsset{"https://cdn.example/rel/morrowfin-esp32c6.bin", "AbC123", 65536u, 921600u}));
    EXPECT_EQ(m->assets.at("esp32"), (FirmwareAsset{"fw.bin", "00", std::nullopt, std::nullopt}));
}

TEST(ManifestReaderTest, AcceptedDocuments) {
    struct Case {
        const char* name;
        const char* body;
        ReleaseManifest expected;
    };
    // The result when only url "u" and sha256 "s" count; shared by rows whose unknown or null
    // members must leave no trace.
    const FirmwareAsset plain{"u", "s", std::nullopt, std::nullopt};
    // In the array form position decides the member: url, sha256, flash_address, baud. Trailing
    // ones may be left off, and null holds a place, so ["u","s",null,115200] sets baud alone. In
    // the u32 row, 4294967295 is 2^32 - 1, and baud 0 must come back as a present zero, not as
    // absent.
    const Case cases[] = {
        {"unknown members are skipped at both levels",
         R"({"notes":{"deep":[1,2,{"x":null}]},"version":"v","assets":{"esp32":{"url":"u","size":12,"sha256":"s"}},"z":1})",
         {"v", {{"esp32", plain}}}},
        {"null numbers read as absent",
         R"({"version":"v","assets":{"esp32":{"url":"u","sha256":"s","flash_address":null,"baud":null}}})",
         {"v", {{"esp32", plain}}}},
        {"an empty version stays empty", R"({"version":"","assets":{}})", {"", {}}},
        {"the later of two equal chip keys wins",
         R"({"version":"v","assets":{"esp32c6":{"url":"a","sha256":"1"},"esp32c6":{"url":"b","sha256":"2"}}})",
         {"v", {{"esp32c6", FirmwareAsset{"b", "2", std::nullopt, std::nullopt}}}}},
        {"the largest u32 values",
         R"({"version":"v","assets":{"esp32":{"url":"u","sha256":"s","flash_address":4294967295,"baud":0}}})",
         {"v", {{"esp32", FirmwareAsset{"u", "s", 4294967295u, 0u}}}}},
        {"records written as arrays", R"(["v",{"esp32":["u","s"],"esp32c3":["u","s",4096],"esp32s3":["u","s",null,115200]}])",
         {"v",
          {{"esp32", plain},
           {"esp32c3", FirmwareAsset{"u", "s", 4096u, std::nullopt}},
           {"esp32s3", FirmwareAsset{"u", "s", std::nullopt, 115200u}}}}},
        {"whitespace around the document", " \n\t{\"version\":\"v\",\"assets\":{}}\r\n ", {"v", {}}},
        {"keys are kept exactly, case included", R"({"version":"v","assets":{"ESP32C6":{"url":"u","sha256":"s"}}})",
         {"v", {{"ESP32C6", plain}}}},
    };
    // An unreadable body ends the whole test, because there is nothing to compare; a wrong value
    // is only recorded and the later rows still run.
    for (const auto& c : cases) {
        auto m = read_manifest(c.body);
        ASSERT_TRUE(m) << c.name << ": " << m.error().chain();
        EXPECT_EQ(*m, c.expected) << c.name;
    }
}

TEST(ManifestReaderTest, RefusedDocuments) {
    // Spelling matters as well as value: 65536.0 and 1e3 are whole numbers yet refused, while
    // 4294967296 is refused for being one past the u32 range. A repeated member such as url is an
    // error, unlike a repeated chip key, where the accepted table lets the later one win.
    const char* const bodies[] = {
        // one asset without sha256 refuses the others too
        R"({"version":"v","assets":{"esp32":{"url":"u","sha256":"s"},"esp32c6":{"url":"u"}}})",
        R"({"version":"v","assets":{"esp32":{"sha256":"s"}}})",
        // numbers that are not u32 integers
        R"({"version":"v","assets":{"esp32":{"url":"u","sha256":"s","flash_address":-1}}})",
        R"({"version":"v","assets":{"esp32":{"url":"u","sha256":"s","flash_address":4294967296}}})",
        R"({"version":"v","assets":{"esp32":{"url":"u","sha256":"s","flash_address":65536.0}}})",
        R"({"version":"v","assets":{"esp32":{"url":"u","sha256":"s","flash_address":1e3}}})",
        R"({"version":"v","assets":{"esp32":{"url":"u","sha256":"s","flash_address":"4096"}}})",
        R"({"version":"v","assets":{"esp32":{"url":"u","sha256":"s","baud":true}}})",
        R"({"version":"v","assets":{"esp32":{"url":"u","sha256":"s","baud":-115200}}})",
        // texts that are not strings
        R"({"version":null,"assets":{}})",
        R"({"version":3,"assets":{}})",
        R"({"version":"v","assets":{"esp32":{"url":null,"sha256":"s"}}})",
        R"({"version":"v","assets":{"esp32":{"url":"u","sha256":123}}})",
        // assets not a map of asset objects
        R"({"version":"v","assets":[]})",
        R"({"version":"v","assets":null})",
        R"({"version":"v","assets":{"esp32":"u"}})",
        // missing members
        R"({"assets":{}})",
        R"({"version":"v"})",
        // a member twice in one object
        R"({"version":"v","version":"w","assets":{}})",
        R"({"version":"v","assets":{"esp32":{"url":"u","url":"w","sha256":"s"}}})",
        // arrays of the wrong length
        R"(["v",{"esp32":["u","s",1,2,3]}])",
        R"(["v",{"esp32":["u"]}])",
        R"(["v",{},"extra"])",
        R"(["v"])",
        // not one JSON object
        "",
        "   ",
        "null",
        "42",
        R"({"version":"v","assets":{}} {})",
        R"({"version":"v","assets":{}}x)",
        R"({"version":"v","assets":{})",
        "{\"version\":\"\xff\",\"assets\":{}}",
    };
    // EXPECT rather than ASSERT, so one run lists each body that was wrongly accepted.
    for (const char* body : bodies) {
        auto m = read_manifest(body);
        EXPECT_FALSE(m) << "accepted: " << body;
    }
}

// The upper-case ESP32C6 entry is the bait: a lookup that ignored case would find it for esp32c6
// and break the second half of the test.
TEST(ManifestLookupTest, FindsExactKeysOnly) {
    auto m = read_manifest(R"({"version":"server","assets":{"ESP32C6":{"url":"u","sha256":"s"},"esp32":{"url":"e","sha256":"t"}}})");
    ASSERT_TRUE(m);
    auto found = m->asset_for_chip("esp32");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->url, "e");
    // Compares addresses, not contents: the result points at the entry held by m, so it must not
    // be used after the manifest is gone.
    EXPECT_EQ(*found, &m->assets.at("esp32")) << "a reference into the manifest";

    auto missing = m->asset_for_chip("esp32c6");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "manifest missing entry for chip 'esp32c6' in release server");
}

// An empty asset map is a valid manifest, so the failure belongs to the lookup. The error must
// carry the chip exactly as asked for, the empty name included, along with the version of the
// manifest searched.
TEST(ManifestLookupTest, EmptyAssetsFailEveryLookup) {
    ReleaseManifest m{"v9", {}};
    for (const char* chip : {"esp32", "esp32c3", "esp32c5", "esp32c6", "esp32s3", ""}) {
        auto r = m.asset_for_chip(chip);
        ASSERT_FALSE(r) << chip;
        EXPECT_EQ(r.error().chip(), chip);
        EXPECT_EQ(r.error().release_version(), "v9");
    }
}

}  // namespace
