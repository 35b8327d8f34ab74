/*
 * Turns a manifest and the source settings into concrete names: the asset of a chip, a local image
 * file, a download URL and a cache file, and computes the SHA-256 text of an image's bytes. The
 * functions share no state beyond the manifest or settings they are called on. cache_path joins
 * the version as it is given, so is_usable_release_version is the check that keeps it to a single
 * directory name.
 */
#include "firmware/release.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "util/platform.hpp"
#include "util/text.hpp"

namespace fernwick::release {

namespace {

std::string hex_lower(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High nibble first, so the byte 0x3a becomes "3a".
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0f]);
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // EVP_Digest fails only when the library itself is unusable.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        std::abort();
    }
    return hex_lower(digest.data(), size);
}

std::string sha256_hex(std::string_view bytes) {
    return sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The pointer refers into the assets map, so the manifest must outlive its use and keep that
// entry.
FirmwareResult<const FirmwareAsset*> ReleaseManifest::asset_for_chip(std::string_view chip) const {
    auto it = assets.find(std::string(chip));
    if (it == assets.end()) return FirmwareError::manifest_missing_entry(std::string(chip), version);
    return &it->second;
}

std::optional<std::filesystem::path> FirmwareRelease::local_bin_variant(std::string_view chip, bool defmt) const {
    if (!local_dir) return std::nullopt;
    std::string name = "morrowfin-";
    name += chip;
    if (defmt) name += "-defmt";
    name += ".bin";
    std::filesystem::path path = *local_dir / util::platform::u8path(name);
    // With an error_code, a missing or unreadable path is reported in ec instead of being thrown.
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);  // follows links
    if (ec || status.type() != std::filesystem::file_type::regular) return std::nullopt;
    return path;
}

std::string FirmwareRelease::asset_download_url(const FirmwareAsset& asset) const {
    std::string_view url = asset.url;
    auto slash = url.rfind('/');
    // "a/b/fw.bin" gives "fw.bin", and a url without a slash is used whole.
    std::string_view segment = slash == std::string_view::npos ? url : url.substr(slash + 1);
    std::string_view base = base_url ? std::string_view(*base_url) : std::string_view();
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string out(base);
    out += '/';
    out += segment;
    return out;
}

bool is_usable_release_version(std::string_view version) {
    if (version.empty() || version == "." || version == "..") return false;
    // Windows drops a trailing dot or space from a name, so "1.0." would land in the directory of
    // "1.0".
    if (version.back() == '.' || version.back() == ' ') return false;
    for (char c : version) {
        // Where char is signed, bytes from 0x80 up would compare as less than 0x20 and refuse
        // ordinary UTF-8 text.
        auto b = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || b < 0x20 || b == 0x7f) return false;
    }
    // C1 control characters (U+0080 to U+009F) in well-formed UTF-8.
    for (std::size_t pos = 0; pos < version.size();) {
        // Code points are checked rather than bytes, since U+00C0 is encoded as C3 80 and its 0x80
        // is no control character. Malformed bytes are stepped over, not refused.
        auto cp = util::decode_utf8(version, pos);
        if (!cp) {
            ++pos;
            continue;
        }
        if (*cp >= 0x80 && *cp <= 0x9f) return false;
    }
    return true;
}

std::filesystem::path cache_path(const std::filesystem::path& cache_dir, std::string_view version,
                                 std::string_view chip) {
    std::string file(chip);
    file += ".bin";
    return cache_dir / util::platform::u8path(version) / util::platform::u8path(file);
}

}  // namespace fernwick::release
