/*
 * Checks SHA-256 hex text, the URL an asset is fetched from, the search for a local image, and
 * which version names can serve as a directory name. The URL and image tests build a
 * FirmwareRelease by hand, setting at most the one optional member they need, then call a single
 * method on it. Image tests use real files in a TempDir of their own, which is removed when the
 * scope ends, so they do not depend on each other.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "firmware/release.hpp"
#include "support/file_io.hpp"
#include "unit/firmware/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fernwick::release::FirmwareAsset;
using fernwick::release::FirmwareRelease;

TEST(Sha256HexTest, KnownDigests) {
    // A default string_view has a null data pointer, so this row covers null as well as zero
    // length.
    EXPECT_EQ(fernwick::release::sha256_hex(std::string_view()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(fernwick::release::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A million bytes fill exactly 15625 blocks of 64, so the padding needs a block of its own,
    // whereas "abc" shares its only block with the padding.
    const std::string million(1'000'000, 'a');
    EXPECT_EQ(fernwick::release::sha256_hex(million),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(AssetDownloadUrlTest, JoinsTheLastSegmentOntoTheBase) {
    struct Case {
        const char* base;
        const char* asset_url;
        const char* expected;
    };
    const Case cases[] = {
        {"http://fw.local/firmware", "https://github.com/o/r/releases/download/v1/morrowfin-esp32.bin",
         "http://fw.local/firmware/morrowfin-esp32.bin"},
        {"http://fw.local/firmware/", "a/b.bin", "http://fw.local/firmware/b.bin"},
        {"http://fw.local/firmware//", "b.bin", "http://fw.local/firmware/b.bin"},
        {"http://fw.local/firmware", "b.bin", "http://fw.local/firmware/b.bin"},
        {"http://fw.local/firmware", "https://x/dir/", "http://fw.local/firmware/"},
        {"http://fw.local/firmware", "https://x/d/img.bin?sig=1&t=2#frag", "http://fw.local/firmware/img.bin?sig=1&t=2#frag"},
        {"http://fw.local/firmware", "", "http://fw.local/firmware/"},
        {"http://fw.local/a b/", "c d.bin", "http://fw.local/a b/c d.bin"},
    };
    for (const auto& c : cases) {
        FirmwareRelease release{"o/r", std::nullopt, std::nullopt, c.base};
        EXPECT_EQ(release.asset_download_url(FirmwareAsset{c.asset_url, "", std::nullopt, std::nullopt}), c.expected)
            << c.base << " + " << c.asset_url;
    }
}

using testsupport::write_file;

TEST(LocalBinVariantTest, FindsRegularFilesByExactName) {
    fwtest::TempDir dir;
    write_file(dir.path() / "morrowfin-esp32c6.bin", "std");
    write_file(dir.path() / "morrowfin-esp32s3-defmt.bin", "defmt");
    fs::create_directory(dir.path() / "morrowfin-esp32c3.bin");  // a directory bearing an image name
    fs::create_symlink(dir.path() / "morrowfin-esp32c6.bin", dir.path() / "morrowfin-esp32c5.bin");
    fs::create_symlink(dir.path() / "nowhere.bin", dir.path() / "morrowfin-esp32.bin");  // dangling
    FirmwareRelease release{"o/r", std::nullopt, dir.path(), std::nullopt};

    struct Case {
        const char* chip;
        bool defmt;
        const char* expected;  // file name, or null for nothing
    };
    // The esp32c3 and esp32 rows do have an entry of the right name on disk, yet give nothing,
    // because neither leads to a regular file.
    const Case cases[] = {
        {"esp32c6", false, "morrowfin-esp32c6.bin"},
        {"esp32c6", true, nullptr},  // no fallback to the standard image
        {"esp32s3", true, "morrowfin-esp32s3-defmt.bin"},
        {"esp32s3", false, nullptr},  // nor the reverse
        {"esp32c3", false, nullptr},
        {"esp32c5", false, "morrowfin-esp32c5.bin"},  // a link to a file is followed
        {"esp32", false, nullptr},
        {"ESP32C6", false, nullptr},
    };
    for (const auto& c : cases) {
        auto found = release.local_bin_variant(c.chip, c.defmt);
        if (c.expected == nullptr) {
            EXPECT_FALSE(found) << c.chip << (c.defmt ? " defmt" : "");
        } else {
            ASSERT_TRUE(found) << c.chip;
            // For esp32c5 this expects the path of the link itself, not of the file it points to.
            EXPECT_EQ(*found, dir.path() / c.expected);
        }
    }
}

// The image exists in both halves, so only the directory setting can explain the miss. A directory
// that does not exist must give an empty result, not an exception, which would fail the test.
TEST(LocalBinVariantTest, NoDirectoryMeansNoImage) {
    fwtest::TempDir dir;
    write_file(dir.path() / "morrowfin-esp32.bin", "x");
    FirmwareRelease unset{"o/r", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_FALSE(unset.local_bin_variant("esp32", false));
    FirmwareRelease missing{"o/r", std::nullopt, dir.path() / "absent", std::nullopt};
    EXPECT_FALSE(missing.local_bin_variant("esp32", false));
}

TEST(ReleaseVersionTest, OnlyNamesOfOneDirectoryAreUsable) {
    // Dots are fine at the front or in the middle, as are inner spaces and non-ASCII letters.
    const char* const usable[] = {"v1.2.3", "server", "2026-12-01 build 7", "release_ä", "...a", ".hidden", "a..b"};
    for (const char* v : usable) EXPECT_TRUE(fernwick::release::is_usable_release_version(v)) << v;
    // Refused are the empty name, the two dot names, both kinds of slash, "c:", a trailing dot or
    // space, and control characters, including U+0085 in its two-byte UTF-8 form. The last entry
    // needs its explicit length of 5, since a plain literal would end at the NUL and be tested as
    // "nul".
    const std::string_view unusable[] = {
        "",    ".",      "..",     "a/b",     "/abs",      "a\\b",       "c:",         "v1.",
        "v1 ", "a\nb",   "tab\t",  "del\x7f", "esc\x1b[m", "nel\xc2\x85", std::string_view("nul\0x", 5),
    };
    // PrintToString escapes control characters, so a failing name stays readable in the log.
    for (auto v : unusable) EXPECT_FALSE(fernwick::release::is_usable_release_version(v)) << testing::PrintToString(std::string(v));
}

}  // namespace
