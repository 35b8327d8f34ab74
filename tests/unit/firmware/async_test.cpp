// The awaitable forms run the blocking steps on the runtime's blocking workers.

#include <gtest/gtest.h>

#include "firmware/release.hpp"
#include "support/http_server/http_server.hpp"
#include "unit/firmware/http_options.hpp"
#include "unit/firmware/temp_dir.hpp"
#include "unit/runtime/harness.hpp"

namespace {

namespace asio = boost::asio;
using fernwick::FirmwareResult;
using fernwick::release::FirmwareImage;
using fernwick::release::FirmwareRelease;
using fernwick::release::ReleaseManifest;
using testsupport::HttpReply;
using testsupport::HttpServer;

using fwtest::quiet_options;

TEST(FirmwareAsyncTest, FetchesAndDownloadsFromATask) {
    const std::string image = "image bytes";
    HttpServer server;
    server.set("/fw/manifest.json",
               HttpReply::ok(R"({"version":"v5","assets":{"esp32s3":{"url":"https://x/y/s3.bin","sha256":")" +
                             fernwick::release::sha256_hex(image) + R"(","baud":115200}}})"));
    server.set("/fw/s3.bin", HttpReply::ok(image));
    fwtest::TempDir cache;
    runtime::Runtime rt(runtime_test::small_runtime());
    const FirmwareRelease release{"acme/morrowfin", std::nullopt, std::nullopt, server.origin() + "/fw"};

    const auto options = quiet_options();
    auto result = runtime_test::block_on(rt, [&]() -> asio::awaitable<FirmwareResult<FirmwareImage>> {
        auto manifest = co_await ReleaseManifest::fetch(release, options);
        if (!manifest) co_return std::move(manifest).error();
        auto asset = manifest->asset_for_chip("esp32s3");
        if (!asset) co_return std::move(asset).error();
        const std::string_view chip = "esp32s3";
        co_return co_await fernwick::release::download_firmware(release, **asset, chip, cache.path(),
                                                                manifest->version, options);
    });
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, (FirmwareImage{cache.path() / "v5" / "esp32s3.bin", 0, 115200u}));

    const FirmwareRelease elsewhere{"acme/morrowfin", std::nullopt, std::nullopt, server.origin() + "/nothing"};
    auto missing = runtime_test::block_on(rt, [&]() -> asio::awaitable<FirmwareResult<ReleaseManifest>> {
        co_return co_await ReleaseManifest::fetch(elsewhere, options);
    });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "failed to fetch GitHub release manifest: HTTP 404 Not Found for " +
                                          server.origin() + "/nothing/manifest.json");
}

}  // namespace
