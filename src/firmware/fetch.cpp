// The firmware server side of fernwick::release: the manifest fetch and the verified cache.

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "firmware/release.hpp"
#include "telemetry/log.hpp"
#include "util/platform.hpp"
#include "util/random.hpp"
#include "util/url.hpp"

namespace fernwick::release {

namespace {

// Gets a release manifest from the configured server and turns one of its assets into a local
// image file whose SHA-256 matches the manifest. Both calls block and report failure as a
// FirmwareError. The download looks in the cache first and goes to the network only when the
// cached file's digest differs or cannot be computed. A downloaded body is hashed in memory before
// it replaces the cache entry, so a mismatch leaves the disk as it was. The cache directory is the
// only state kept between calls.
constexpr std::string_view kTarget = "fernwick::release";

std::string os_error_text(int err) { return util::platform::os_error_text(err); }

// Changes A to Z only, whatever the locale; other bytes pass through.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// SHA-256 of a regular file's whole content, links followed; nothing when it cannot be read.
std::optional<std::string> sha256_of_file(const std::filesystem::path& path) {
    std::error_code ec;
    // A directory, a missing file and a failed status call all end here, so the caller treats them
    // like a cache miss.
    if (std::filesystem::status(path, ec).type() != std::filesystem::file_type::regular || ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::array<char, 64 * 1024> buf{};
    // The last read usually comes up short and sets eof and fail together, yet gcount still counts
    // its bytes. They must be hashed before the loop tests the stream again: 150000 bytes arrive
    // as 65536, 65536 and 18928.
    while (in) {
        in.read(buf.data(), buf.size());
        const auto got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
    }
    // The fail bit is set at every normal end of file, so only bad tells a real read error from
    // the end.
    if (in.bad()) return std::nullopt;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) return std::nullopt;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first: the byte 0xa7 becomes "a7". The digits are lowercase, which the
        // comparison with the lowered manifest digest relies on.
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0x0f]);
    }
    return out;
}

// Writes `bytes` to a fresh file beside `target`, flushes it to disk and renames it over
// `target`, so a reader sees either the old file or the whole new one. Returns the OS error
// text on failure, leaving nothing behind.
std::optional<std::string> store_atomically(const std::filesystem::path& target, std::string_view bytes) {
    // Eight bytes give 16 hex digits, so that two writers of the same target do not share a
    // temporary name.
    std::array<std::uint8_t, 8> noise{};
    util::os_random_bytes(noise);
    std::string suffix = ".tmp-";
    for (auto b : noise) {
        static constexpr char kDigits[] = "0123456789abcdef";
        suffix.push_back(kDigits[b >> 4]);
        suffix.push_back(kDigits[b & 0x0f]);
    }
    std::filesystem::path temp = target;
    // Appends to the file name itself; the /= operator would make the name a child of the target.
    // Staying in the target's directory keeps the rename within one directory.
    temp += suffix;
    if (const int err = util::platform::replace_file(target, temp, bytes, false); err != 0) return os_error_text(err);
    return std::nullopt;
}

}  // namespace

FirmwareResult<ReleaseManifest> ReleaseManifest::fetch_blocking(const FirmwareRelease& release,
                                                                const http::Options& options) {
    if (!release.base_url) {
        return FirmwareError::manifest_fetch(
            "no vendored velk firmware for this chip and no firmware server (DIZ_OVOZUZED_BASE_URL / "
            "--firmware-base-url) configured \u2014 refusing to download from a GitHub release. Build the velk "
            "binaries with firmware/build-velk.sh or point at a firmware server. (repo `" +
            release.repo + "` is not fetched; the public morrowfin is never used.)");
    }
    // Drops every trailing slash, so "host/fw//" gives "host/fw/manifest.json". The view points
    // into release.base_url and is copied into url below.
    std::string_view base = *release.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    const std::string url = std::string(base) + "/manifest.json";
    const std::string shown = util::redact_url(url);
    bravolt::log_debug(kTarget, bravolt::formatted("Fetching firmware manifest: {}", shown));

    auto outcome = http::get(url, options, http::kManifestBodyLimit,
                             [](long status) { return status >= 200 && status <= 299; });
    // The failure has to be ruled out before the response is dereferenced.
    if (outcome.failure) return FirmwareError::manifest_fetch(outcome.failure->text());
    const http::Response& response = *outcome.response;
    if (response.status < 200 || response.status > 299) {
        return FirmwareError::manifest_fetch("HTTP " + http::status_text(response.status) + " for " + shown);
    }
    auto manifest = read_manifest(response.body);
    if (!manifest) return FirmwareError::manifest_fetch(http::Failure{http::FailureKind::Decode, std::nullopt}.text());
    ReleaseManifest out = std::move(manifest).value();
    // Callers thus get a non-empty version even when the manifest gives none.
    if (out.version.empty()) out.version = "server";
    return out;
}

FirmwareResult<FirmwareImage> download_firmware_blocking(const FirmwareRelease& release, const FirmwareAsset& asset,
                                                         std::string_view chip, const std::filesystem::path& cache_dir,
                                                         std::string_view version, const http::Options& options) {
    // Checked first, because the version goes into the cache path below.
    if (!is_usable_release_version(version)) return FirmwareError::invalid_release_version(std::string(version));
    const std::string url = release.asset_download_url(asset);
    const std::filesystem::path path = cache_path(cache_dir, version, chip);
    // The manifest may spell the digest in uppercase, while the comparisons below are exact.
    const std::string expected = lower_ascii(asset.sha256);
    // Built up front because a cache hit and a fresh download return the same value; an asset
    // without a flash address gets 0.
    const FirmwareImage image{path, asset.flash_address.value_or(0), asset.baud};

    // A damaged or outdated file fails this test and is replaced by the download below.
    if (auto cached = sha256_of_file(path); cached && *cached == expected) {
        bravolt::log_debug(kTarget, bravolt::formatted("Using cached firmware {}", util::platform::path_text(path)));
        return image;
    }

    bravolt::log_info(kTarget, bravolt::formatted("Downloading firmware for {} from {}", chip, util::redact_url(url)));
    // The predicate is the exact complement of the 400 to 599 check below; change the two
    // together.
    auto outcome = http::get(url, options, http::kImageBodyLimit,
                             [](long status) { return status < 400 || status > 599; });
    if (outcome.failure) return FirmwareError::download(outcome.failure->text());
    const http::Response& response = *outcome.response;
    if (response.status >= 400 && response.status <= 599) {
        const char* kind = response.status < 500 ? "HTTP status client error" : "HTTP status server error";
        return FirmwareError::download(std::string(kind) + " (" + http::status_text(response.status) + ") for url (" +
                                       response.url + ")");
    }

    const std::string actual = sha256_hex(response.body);
    // Must come before anything is written, or a bad body would overwrite the cache entry.
    if (actual != expected) return FirmwareError::checksum_mismatch(std::string(chip), expected, actual);

    std::error_code ec;
    // A directory that already exists is no error here.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return FirmwareError::download(ec.message());
    if (auto err = store_atomically(path, response.body)) return FirmwareError::download(*err);
    return image;
}

}  // namespace fernwick::release
