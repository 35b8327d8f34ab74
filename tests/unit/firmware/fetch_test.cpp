// The manifest fetch and the verified image cache against a firmware server on loopback.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "firmware/release.hpp"
#include "support/http_server/http_server.hpp"
#include "support/file_io.hpp"
#include "unit/firmware/http_options.hpp"
#include "support/log_capture.hpp"
#include "unit/firmware/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fernwick::FirmwareError;
using fernwick::release::download_firmware_blocking;
using fernwick::release::FirmwareAsset;
using fernwick::release::FirmwareImage;
using fernwick::release::FirmwareRelease;
using fernwick::release::ReleaseManifest;
using fernwick::release::sha256_hex;
using testsupport::HttpReply;
using testsupport::HttpServer;

const std::string kImage = "\xe9\x03\x02\x20 morrowfin image bytes \x00\x01\x02";

using fwtest::quiet_options;

FirmwareRelease server_release(const std::string& base) { return {"acme/morrowfin", std::nullopt, std::nullopt, base}; }

using testsupport::read_file;

// Writes `content` to `p`, creating the folders on the way.
void put_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> dir_listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ManifestFetchTest, ReadsTheManifestBesideTheBaseUrl) {
    HttpServer server;
    server.set("/fw/manifest.json",
               HttpReply::ok(R"({"version":"","assets":{"esp32c6":{"url":"https://elsewhere/x/fw.bin","sha256":"ab"}}})"));
    testsupport::LogCapture logs;
    for (const char* suffix : {"/fw", "/fw/", "/fw///"}) {
        auto m = ReleaseManifest::fetch_blocking(server_release(server.origin() + suffix), quiet_options());
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ(m->version, "server") << "an empty version is named \"server\"";
        EXPECT_EQ(m->assets.at("esp32c6").sha256, "ab");
    }
    EXPECT_EQ(server.count("/fw/manifest.json"), 3u);
    for (const auto& r : server.requests()) EXPECT_EQ(r.user_agent, "hollicker");
    auto lines = logs.matching("Fetching firmware manifest");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(server.origin() + "/fw/manifest.json"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("fernwick::release"), std::string::npos);
}

TEST(ManifestFetchTest, WithoutAServerNothingIsAsked) {
    auto m = ReleaseManifest::fetch_blocking(FirmwareRelease{"acme/morrowfin", "v2", std::nullopt, std::nullopt},
                                             quiet_options());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), FirmwareError::Kind::ManifestFetch);
    EXPECT_EQ(m.error().text(),
              "failed to fetch GitHub release manifest: no vendored velk firmware for this chip and no firmware "
              "server (DIZ_OVOZUZED_BASE_URL / --firmware-base-url) configured \u2014 refusing to download from a "
              "GitHub release. Build the velk binaries with firmware/build-velk.sh or point at a firmware server. "
              "(repo `acme/morrowfin` is not fetched; the public morrowfin is never used.)");
}

TEST(ManifestFetchTest, EveryFailureHasItsText) {
    testsupport::TestCa ca;
    HttpServer server;
    HttpServer tls(HttpServer::Options{&ca, false});
    const std::string o = server.origin();
    auto at = [&](const std::string& dir, HttpReply reply) {
        server.set(dir + "/manifest.json", std::move(reply));
        return o + dir;
    };
    HttpReply truncated = HttpReply::ok(R"({"version":"v")");
    truncated.declared_length = 400;
    HttpReply oversized = HttpReply::ok(R"({"version":"v","assets":{},"pad":")");
    oversized.filler_bytes = (4u << 20);
    HttpReply at_limit = HttpReply::ok(R"({"version":"v","assets":{}})");
    at_limit.body.append((4u << 20) - at_limit.body.size(), ' ');
    tls.set("/down/manifest.json", HttpReply::redirect(302, o + "/ok/manifest.json"));
    server.set("/ok/manifest.json", HttpReply::ok(R"({"version":"v","assets":{}})"));

    // An address nothing listens on: a server that has gone.
    std::string gone;
    {
        HttpServer brief;
        gone = brief.origin();
    }

    struct Case {
        std::string base;
        std::string detail;  // after "failed to fetch GitHub release manifest: "
    };
    const Case cases[] = {
        {at("/s404", HttpReply::status_only(404)), "HTTP 404 Not Found for " + o + "/s404/manifest.json"},
        {at("/s500", HttpReply::status_only(500)), "HTTP 500 Internal Server Error for " + o + "/s500/manifest.json"},
        {at("/s599", HttpReply::status_only(599)), "HTTP 599 <unknown status code> for " + o + "/s599/manifest.json"},
        {at("/s302", HttpReply::status_only(302)), "HTTP 302 Found for " + o + "/s302/manifest.json"},
        {at("/s204", HttpReply::status_only(204)), "error decoding response body"},
        {at("/empty", HttpReply::ok("")), "error decoding response body"},
        {at("/junk", HttpReply::ok("<html>not json</html>")), "error decoding response body"},
        {at("/short", truncated), "request or response body error for url (" + o + "/short/manifest.json)"},
        {at("/big", oversized), "request or response body error for url (" + o + "/big/manifest.json)"},
        {gone + "/fw", "error sending request for url (" + gone + "/fw/manifest.json)"},
        {"ftp://fw.local/fw", "builder error for url (ftp://fw.local/fw/manifest.json)"},
        {"fw.local/firmware", "builder error"},
        {tls.origin() + "/down", "error following redirect for url (" + tls.origin() + "/down/manifest.json)"},
        {"http://user:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/s404",
         "HTTP 404 Not Found for http://***@127.0.0.1:" + std::to_string(server.port()) + "/s404/manifest.json"},
    };
    auto options = quiet_options();
    options.ca_file = ca.ca_file();
    for (const auto& c : cases) {
        auto m = ReleaseManifest::fetch_blocking(server_release(c.base), options);
        ASSERT_FALSE(m) << c.base;
        EXPECT_EQ(m.error().kind(), FirmwareError::Kind::ManifestFetch);
        EXPECT_EQ(m.error().text(), "failed to fetch GitHub release manifest: " + c.detail) << c.base;
    }
    EXPECT_EQ(server.count("/ok/manifest.json"), 0u) << "the downgrade was not followed";

    auto fits = ReleaseManifest::fetch_blocking(server_release(at("/limit", at_limit)), options);
    EXPECT_TRUE(fits) << "a body of exactly 4 MiB is read: " << fits.error().text();
}

TEST(ManifestFetchTest, UserInformationNeverReachesTheLog) {
    HttpServer server;
    server.set("/fw/manifest.json", HttpReply::ok(R"({"version":"v","assets":{}})"));
    testsupport::LogCapture logs;
    const std::string base = "http://ops:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/fw";
    auto m = ReleaseManifest::fetch_blocking(server_release(base), quiet_options());
    ASSERT_TRUE(m) << m.error().text();
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    ASSERT_EQ(logs.matching("http://***@127.0.0.1").size(), 1u);
}

class ImageCacheTest : public ::testing::Test {
protected:
    void SetUp() override { server_.set("/fw/morrowfin-esp32c6.bin", HttpReply::ok(kImage)); }

    FirmwareAsset asset(std::string sha) const {
        return {"https://github.com/acme/morrowfin/releases/download/v3/morrowfin-esp32c6.bin", std::move(sha), 0x10000u,
                921600u};
    }
    fernwick::FirmwareResult<FirmwareImage> download(const FirmwareAsset& a, std::string_view version = "v3") {
        return download_firmware_blocking(server_release(server_.origin() + "/fw/"), a, "esp32c6", cache_.path(), version,
                                          quiet_options());
    }
    fs::path cached() const { return cache_.path() / "v3" / "esp32c6.bin"; }

    HttpServer server_;
    fwtest::TempDir cache_;
};

TEST_F(ImageCacheTest, DownloadsVerifiesAndStores) {
    testsupport::LogCapture logs;
    std::string upper = sha256_hex(kImage);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto image = download(asset(upper));
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(*image, (FirmwareImage{cached(), 0x10000u, 921600u}));
    EXPECT_EQ(read_file(cached()), kImage);
    EXPECT_EQ(dir_listing(cache_.path() / "v3"), std::vector<std::string>{"esp32c6.bin"}) << "no temporary file left";
    EXPECT_EQ(server_.count("/fw/morrowfin-esp32c6.bin"), 1u);
    auto lines = logs.matching("Downloading firmware");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("esp32c6"), std::string::npos);
    EXPECT_NE(lines[0].find(server_.origin() + "/fw/morrowfin-esp32c6.bin"), std::string::npos) << lines[0];
}

TEST_F(ImageCacheTest, MatchingCacheFileIsUsedWithoutARequest) {
    put_file(cached(), kImage);
    testsupport::LogCapture logs;
    auto image = download(asset(sha256_hex(kImage)));
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->path, cached());
    EXPECT_TRUE(server_.requests().empty());
    auto lines = logs.matching("Using cached firmware");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(cached().string()), std::string::npos);
}

TEST_F(ImageCacheTest, LogTextsCarryTheirValues) {
    using bravolt::Level;
    server_.set("/fw/manifest.json", HttpReply::ok(R"({"version":"v3","assets":{}})"));
    struct Case {
        const char* name;
        std::function<void()> run;
        Level level;
        std::string message;
    };
    const std::string origin = server_.origin();
    const Case cases[] = {
        {"manifest", [&] { (void)ReleaseManifest::fetch_blocking(server_release(origin + "/fw"), quiet_options()); },
         Level::Debug, "Fetching firmware manifest: " + origin + "/fw/manifest.json"},
        {"download", [&] { (void)download(asset(sha256_hex(kImage))); }, Level::Info,
         "Downloading firmware for esp32c6 from " + origin + "/fw/morrowfin-esp32c6.bin"},
        {"cached", [&] { (void)download(asset(sha256_hex(kImage))); }, Level::Debug,
         "Using cached firmware " + cached().string()},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture logs;
        c.run();
        EXPECT_EQ(logs.count_event(c.level, "fernwick::release", c.message), 1u)
            << c.name << ": " << testing::PrintToString(logs.lines());
    }
}

TEST_F(ImageCacheTest, StaleOrShortCacheFilesAreReplaced) {
    for (std::string stale : {std::string("old image"), kImage.substr(0, kImage.size() - 1), std::string()}) {
        put_file(cached(), stale);
        auto image = download(asset(sha256_hex(kImage)));
        ASSERT_TRUE(image) << image.error().text();
        EXPECT_EQ(read_file(cached()), kImage);
    }
    EXPECT_EQ(server_.count("/fw/morrowfin-esp32c6.bin"), 3u);
}

TEST_F(ImageCacheTest, ChecksumMismatchLeavesTheCacheUntouched) {
    put_file(cached(), "previous image");
    const std::string expected = sha256_hex("another image");
    for (std::string sha : {expected, " " + expected + " "}) {
        auto image = download(asset(sha));
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().text(), "firmware checksum mismatch for esp32c6: expected " + sha + ", got " +
                                            sha256_hex(kImage));
        EXPECT_EQ(read_file(cached()), "previous image");
        EXPECT_EQ(dir_listing(cache_.path() / "v3"), std::vector<std::string>{"esp32c6.bin"});
    }
    // A padded digest never matches, so every call downloads again.
    EXPECT_EQ(server_.count("/fw/morrowfin-esp32c6.bin"), 2u);
}

TEST_F(ImageCacheTest, UnusableVersionsTouchNothing) {
    const std::string_view versions[] = {"..", ".", "", "a/b", "a\\b", "c:", "v3.", "v3 ", std::string_view("v\0", 2),
                                         "v\n3"};
    for (auto version : versions) {
        auto image = download(asset(sha256_hex(kImage)), version);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().text(), "invalid release version: " + std::string(version));
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(fs::is_empty(cache_.path()));
}

TEST_F(ImageCacheTest, DownloadFailureTexts) {
    const std::string o = server_.origin();
    server_.set("/fw/s404.bin", HttpReply::status_only(404));
    server_.set("/fw/s503.bin", HttpReply::status_only(503));
    HttpReply short_body = HttpReply::ok(kImage);
    short_body.declared_length = kImage.size() + 10;
    server_.set("/fw/short.bin", short_body);
    HttpReply oversized;
    oversized.filler_bytes = (32u << 20) + 1;
    server_.set("/fw/big.bin", oversized);
    std::string gone;
    {
        HttpServer brief;
        gone = brief.origin();
    }
    struct Case {
        std::string base;
        std::string file;
        std::string detail;  // after "failed to download firmware: "
    };
    const Case cases[] = {
        {o + "/fw", "s404.bin", "HTTP status client error (404 Not Found) for url (" + o + "/fw/s404.bin)"},
        {o + "/fw", "s503.bin", "HTTP status server error (503 Service Unavailable) for url (" + o + "/fw/s503.bin)"},
        {o + "/fw", "short.bin", "request or response body error for url (" + o + "/fw/short.bin)"},
        {o + "/fw", "big.bin", "request or response body error for url (" + o + "/fw/big.bin)"},
        {gone + "/fw", "x.bin", "error sending request for url (" + gone + "/fw/x.bin)"},
        {"gopher://fw.local", "x.bin", "builder error for url (gopher://fw.local/x.bin)"},
        {"http://a:b@127.0.0.1:" + std::to_string(server_.port()) + "/fw", "s404.bin",
         "HTTP status client error (404 Not Found) for url (http://***@127.0.0.1:" + std::to_string(server_.port()) +
             "/fw/s404.bin)"},
    };
    for (const auto& c : cases) {
        FirmwareAsset a{"x/" + c.file, sha256_hex(kImage), std::nullopt, std::nullopt};
        auto image = download_firmware_blocking(server_release(c.base), a, "esp32c6", cache_.path(), "v3",
                                                quiet_options());
        ASSERT_FALSE(image) << c.file;
        EXPECT_EQ(image.error().kind(), FirmwareError::Kind::Download);
        EXPECT_EQ(image.error().text(), "failed to download firmware: " + c.detail);
    }
    EXPECT_FALSE(fs::exists(cached()));
}

TEST_F(ImageCacheTest, UnfollowedRedirectStatusesAreHashedLikeAnyBody) {
    HttpReply multiple = HttpReply::ok(kImage);
    multiple.status = 300;
    server_.set("/fw/choices.bin", multiple);
    server_.set("/fw/moved.bin", HttpReply::redirect(301, "/fw/morrowfin-esp32c6.bin"));
    server_.set("/fw/no-location.bin", HttpReply::status_only(302));
    FirmwareRelease release = server_release(server_.origin() + "/fw");

    FirmwareAsset choices{"choices.bin", sha256_hex(kImage), std::nullopt, std::nullopt};
    auto a = download_firmware_blocking(release, choices, "esp32", cache_.path(), "v3", quiet_options());
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->flash_address, 0u);
    EXPECT_EQ(a->console_baud, std::nullopt);

    FirmwareAsset moved{"moved.bin", sha256_hex(kImage), std::nullopt, std::nullopt};
    auto b = download_firmware_blocking(release, moved, "esp32c3", cache_.path(), "v3", quiet_options());
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(read_file(cache_.path() / "v3" / "esp32c3.bin"), kImage);

    FirmwareAsset bare{"no-location.bin", sha256_hex(kImage), std::nullopt, std::nullopt};
    auto c = download_firmware_blocking(release, bare, "esp32s3", cache_.path(), "v3", quiet_options());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "firmware checksum mismatch for esp32s3: expected " + sha256_hex(kImage) + ", got " +
                                    sha256_hex(std::string_view()));
}

TEST_F(ImageCacheTest, CacheDirectoryFailuresCarryTheSystemText) {
    put_file(cache_.path() / "blocker", "a file where a directory should be");
    auto image = download_firmware_blocking(server_release(server_.origin() + "/fw"), asset(sha256_hex(kImage)),
                                            "esp32c6", cache_.path() / "blocker", "v3", quiet_options());
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().text(), "failed to download firmware: Not a directory");

    fs::create_directories(cached());  // a directory where the cache file should be
    auto blocked = download(asset(sha256_hex(kImage)));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(), "failed to download firmware: Is a directory");
    EXPECT_EQ(dir_listing(cache_.path() / "v3"), std::vector<std::string>{"esp32c6.bin"}) << "no temporary file left";
}

}  // namespace
