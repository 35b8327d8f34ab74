#pragma once
// fernwick::release: where firmware images come from. The source settings, the firmware
// server's manifest, the local image directory, download URLs, and the verified image cache.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "firmware/error.hpp"
#include "firmware/http.hpp"
#include "util/error.hpp"

namespace fernwick::release {

struct FirmwareRelease;

// One image of a manifest.
struct FirmwareAsset {
    std::string url;                             // only the text after its last "/" is used
    std::string sha256;                          // hexadecimal, either letter case
    std::optional<std::uint32_t> flash_address;  // absent: 0
    std::optional<std::uint32_t> baud;           // console rate the image's firmware uses

    bool operator==(const FirmwareAsset&) const = default;
};

// A firmware server's manifest: a release version and one asset per chip key.
struct ReleaseManifest {
    std::string version;
    std::map<std::string, FirmwareAsset> assets;

    // The asset of `chip` (exact match, case included) or ManifestMissingEntry.
    FirmwareResult<const FirmwareAsset*> asset_for_chip(std::string_view chip) const;

    // GETs "<base_url>/manifest.json" and reads it; an empty version becomes "server".
    // Fails only with ManifestFetch. Blocks the calling thread.
    static FirmwareResult<ReleaseManifest> fetch_blocking(const FirmwareRelease& release,
                                                          const http::Options& options = {});

    // fetch_blocking on the runtime's blocking workers, awaited by the calling task. A worker
    // that fails abnormally gives TaskFailed.
    // Arguments are copied before the first suspension.
    static boost::asio::awaitable<FirmwareResult<ReleaseManifest>> fetch(const FirmwareRelease& release);
    static boost::asio::awaitable<FirmwareResult<ReleaseManifest>> fetch(const FirmwareRelease& release,
                                                                         const http::Options& options);

    bool operator==(const ReleaseManifest&) const = default;
};

// The firmware source settings, built once at start-up and shared read-only afterwards.
struct FirmwareRelease {
    std::string repo;                               // "owner/name"; only named in a refusal text
    std::optional<std::string> tag;                 // never read by this library
    std::optional<std::filesystem::path> local_dir;  // the local image directory
    std::optional<std::string> base_url;            // the firmware server

    // The regular file "morrowfin-<chip><-defmt|>.bin" in `local_dir`, links followed; nothing
    // when the directory is unset or the path is missing, unreadable or not a regular file.
    // Exactly one name is tried: the two builds never stand in for each other.
    std::optional<std::filesystem::path> local_bin_variant(std::string_view chip, bool defmt) const;

    // "<base_url without trailing '/'>/<text after the asset url's last '/'>".
    std::string asset_download_url(const FirmwareAsset& asset) const;

    bool operator==(const FirmwareRelease&) const = default;
};

// The image chosen for one flash.
struct FirmwareImage {
    std::filesystem::path path;
    std::uint32_t flash_address = 0;
    std::optional<std::uint32_t> console_baud;

    bool operator==(const FirmwareImage&) const = default;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Reads a manifest document (the whole body is one JSON value). The error names what was
// refused; callers report it as "error decoding response body".
util::Result<ReleaseManifest> read_manifest(std::string_view body);

// True when `version` names exactly one directory inside the cache directory.
bool is_usable_release_version(std::string_view version);

// The cache file of `chip` in release `version`: <cache_dir>/<version>/<chip>.bin.
std::filesystem::path cache_path(const std::filesystem::path& cache_dir, std::string_view version,
                                 std::string_view chip);

// Takes the asset's image from the cache when its SHA-256 matches, else downloads, verifies
// and stores it (a temporary file renamed into place). Blocks the calling thread.
FirmwareResult<FirmwareImage> download_firmware_blocking(const FirmwareRelease& release,
                                                         const FirmwareAsset& asset, std::string_view chip,
                                                         const std::filesystem::path& cache_dir,
                                                         std::string_view version,
                                                         const http::Options& options = {});

// download_firmware_blocking on the runtime's blocking workers, awaited by the calling task
// (hashing a cached image and writing a downloaded one are blocking work too). A worker that
// fails abnormally gives TaskFailed. Arguments are copied before the first suspension.
boost::asio::awaitable<FirmwareResult<FirmwareImage>> download_firmware(const FirmwareRelease& release,
                                                                        const FirmwareAsset& asset,
                                                                        std::string_view chip,
                                                                        const std::filesystem::path& cache_dir,
                                                                        std::string_view version);
boost::asio::awaitable<FirmwareResult<FirmwareImage>> download_firmware(const FirmwareRelease& release,
                                                                        const FirmwareAsset& asset,
                                                                        std::string_view chip,
                                                                        const std::filesystem::path& cache_dir,
                                                                        std::string_view version,
                                                                        const http::Options& options);

}  // namespace fernwick::release

namespace fernwick {
using release::FirmwareAsset;
using release::FirmwareImage;
using release::FirmwareRelease;
using release::ReleaseManifest;
}  // namespace fernwick
