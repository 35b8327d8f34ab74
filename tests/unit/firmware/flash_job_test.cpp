// The flash job end to end: image choice, detection, the write on a blocking worker and the
// progress forwarded to the caller, against the simulated ROM and a local firmware server.

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "firmware/flash.hpp"
#include "support/http_server/http_server.hpp"
#include "support/log_capture.hpp"
#include "unit/firmware/flash_support.hpp"
#include "unit/firmware/temp_dir.hpp"
#include "unit/runtime/harness.hpp"

namespace {

namespace asio = boost::asio;
using namespace fernwick::flash;
using fernwick::FirmwareRelease;
using fernwick::FirmwareResult;
using fernwick::FlashRateOutcome;
using fwtest::Bench;
using fwtest::Job;
using fwtest::run_job;
namespace cmd = romsim::cmd;


void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void expect_whole_progress(const std::vector<float>& p) {
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p.front(), 0.0f);
    EXPECT_EQ(p.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
}

TEST(FlashJobTest, WritesAnOverrideImageWithoutDetection) {
    testsupport::LogCapture log;
    fwtest::TempDir dir;
    const auto image = fwtest::sample_image(20000);
    write_file(dir.path() / "custom.bin", image);
    Bench b(fwtest::quick_rom(TargetChip::Esp32c6));
    // defmt is set, and the override still wins; nothing asks a server.
    const FirmwareRelease release{"acme/morrowfin", std::nullopt, std::nullopt, "http://127.0.0.1:9/none"};
    auto run = run_job(b, release, dir.path(), Job{dir.path() / "custom.bin", false, true, std::nullopt});
    ASSERT_TRUE(run.result.ok()) << run.result.error().text();
    EXPECT_EQ(b.port->open_count(), 1);
    EXPECT_EQ(b.rom->count(cmd::SecurityInfo), 1);  // the write's own connection only
    const auto flash = b.rom->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    expect_whole_progress(run.progress);
    EXPECT_EQ(run.result->console_baud, std::nullopt);
    EXPECT_EQ(run.result->achieved, 921600u);
    auto flashed = log.matching("Flashed /dev/ttyUSB0 from ");
    ASSERT_EQ(flashed.size(), 1u);
    EXPECT_NE(flashed[0].find("custom.bin (flashed at 921600 baud)"), std::string::npos) << flashed[0];
}

TEST(FlashJobTest, DetectsTheChipThenWritesTheLocalImage) {
    testsupport::LogCapture log;
    fwtest::TempDir dir;
    const auto image = fwtest::sample_image(9000, 11);
    write_file(dir.path() / "morrowfin-esp32s3.bin", image);
    Bench b(fwtest::quick_rom(TargetChip::Esp32s3));
    const FirmwareRelease release{"acme/morrowfin", std::nullopt, dir.path(), std::nullopt};
    auto run = run_job(b, release, dir.path(), Job{std::nullopt, false, false, 115200});
    ASSERT_TRUE(run.result.ok()) << run.result.error().text();
    // The loader is opened twice: detection (booted back into the application), then the write.
    EXPECT_EQ(b.port->open_count(), 2);
    EXPECT_EQ(b.lines(), "| D0 R1 D1 R0 D0 D0 R1 R0 | D0 R1 D1 R0 D0 D0 R1 R0");
    const auto flash = b.rom->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    expect_whole_progress(run.progress);
    EXPECT_EQ(log.matching("Using vendored firmware").size(), 1u);
}

TEST(FlashJobTest, WritesTheServersImageAtItsAddressWithItsConsoleRate) {
    const auto image = fwtest::sample_image(7000, 5);
    const std::string body(image.begin(), image.end());
    testsupport::HttpServer server;
    server.set("/fw/manifest.json",
               testsupport::HttpReply::ok(R"({"version":"v7","assets":{"esp32c5":{"url":"c5.bin","sha256":")" +
                                          fernwick::release::sha256_hex(body) +
                                          R"(","flash_address":65536,"baud":921600}}})"));
    server.set("/fw/c5.bin", testsupport::HttpReply::ok(body));
    fwtest::TempDir cache;
    Bench b(fwtest::quick_rom(TargetChip::Esp32c5), /*native=*/true);
    const FirmwareRelease release{"acme/morrowfin", std::nullopt, std::nullopt, server.origin() + "/fw"};
    auto run = run_job(b, release, cache.path(), Job{});
    ASSERT_TRUE(run.result.ok()) << run.result.error().text();
    EXPECT_EQ(run.result->console_baud, 921600u);
    EXPECT_FALSE(run.result->rate_applies);
    const auto flash = b.rom->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x10000));
    EXPECT_TRUE(std::filesystem::exists(cache.path() / "v7" / "esp32c5.bin"));
    expect_whole_progress(run.progress);
}

TEST(FlashJobTest, FailuresEndTheJobWithTheirOwnText) {
    fwtest::TempDir dir;
    write_file(dir.path() / "morrowfin-esp32c6.bin", fwtest::sample_image(100));
    struct Case {
        const char* name;
        TargetChip chip;
        FirmwareRelease release;
        Job job;
        std::string text;
        int opens;
    };
    const Case cases[] = {
        {"defmt build missing", TargetChip::Esp32c6,
         FirmwareRelease{"acme/morrowfin", std::nullopt, dir.path(), "http://127.0.0.1:9/never-asked"},
         Job{std::nullopt, false, true, std::nullopt},
         "failed to fetch GitHub release manifest: no vendored defmt image for esp32c6 \u2014 build it with "
         "firmware/build-velk.sh (it writes morrowfin-esp32c6-defmt.bin beside the standard image)",
         1},
        {"chip without images", TargetChip::Esp32s2,
         FirmwareRelease{"acme/morrowfin", std::nullopt, dir.path(), std::nullopt}, Job{},
         "unsupported chip for CSI firmware: Esp32s2", 1},
        {"override unreadable", TargetChip::Esp32c6,
         FirmwareRelease{"acme/morrowfin", std::nullopt, dir.path(), std::nullopt},
         Job{dir.path() / "missing.bin", false, false, std::nullopt}, "romflash error: No such file or directory", 0},
        {"no local image, no server", TargetChip::Esp32c3,
         FirmwareRelease{"acme/morrowfin", std::nullopt, dir.path(), std::nullopt}, Job{},
         "failed to fetch GitHub release manifest: no vendored velk firmware", 1},
    };
    for (const auto& c : cases) {
        Bench b(fwtest::quick_rom(c.chip));
        auto run = run_job(b, c.release, dir.path(), c.job);
        ASSERT_FALSE(run.result.ok()) << c.name;
        EXPECT_EQ(run.result.error().text().substr(0, c.text.size()), c.text) << c.name;
        EXPECT_EQ(b.port->open_count(), c.opens) << c.name;
        EXPECT_TRUE(run.progress.empty()) << c.name;
        // Detection always boots the board back into its application.
        if (c.opens > 0) {
            const std::string lines = b.lines();
            EXPECT_EQ(lines.substr(lines.size() - 9), " D0 R1 R0") << c.name;
        }
    }
}

TEST(FlashJobTest, ACrashedWorkerEndsTheJobWithTheRuntimesText) {
    fwtest::TempDir dir;
    write_file(dir.path() / "image.bin", fwtest::sample_image(100));
    const FirmwareRelease release{"acme/morrowfin", std::nullopt, dir.path(), std::nullopt};
    // Detection's worker, then (with an override image, no detection) the write's.
    for (const auto& override_image : {std::optional<std::filesystem::path>{}, std::optional{dir.path() / "image.bin"}}) {
        Bench b;
        b.ports->crash = true;
        auto run = run_job(b, release, dir.path(), Job{override_image, false, false, std::nullopt});
        ASSERT_FALSE(run.result.ok());
        EXPECT_EQ(run.result.error().kind(), fernwick::FirmwareError::Kind::TaskFailed);
        const std::regex text(R"(task \d+ crashed: port list exploded)");
        EXPECT_TRUE(std::regex_match(run.result.error().text(), text)) << run.result.error().text();
        EXPECT_TRUE(run.progress.empty());
    }
}

TEST(FlashJobTest, AFailedWriteDeliversItsProgressThenItsError) {
    fwtest::TempDir dir;
    std::vector<std::uint8_t> image(8 * 1024);
    std::mt19937 rng(9);
    for (auto& x : image) x = static_cast<std::uint8_t>(rng());
    write_file(dir.path() / "noise.bin", image);
    romsim::RomConfig config = fwtest::quick_rom();
    config.faults.push_back(romsim::Fault{cmd::DeflData, 2, 0x08, false});
    Bench b(config);
    const FirmwareRelease release{"acme/morrowfin", std::nullopt, std::nullopt, std::nullopt};
    auto run = run_job(b, release, dir.path(), Job{dir.path() / "noise.bin", false, false, 115200});
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().text().rfind("romflash error: FLASH_DEFL_DATA failed: flash write error", 0), 0u)
        << run.result.error().text();
    EXPECT_EQ(run.progress.size(), 2u);  // the start and the first block
}

}  // namespace
