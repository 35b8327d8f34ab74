// Reading a firmware server's manifest document.

#include "firmware/release.hpp"
#include "json/reader.hpp"

namespace fernwick::release {

namespace {

constexpr std::string_view kAssetName = "struct FirmwareAsset";
constexpr std::string_view kManifestName = "struct ReleaseManifest";
// A field's position here is also the index that read_asset_field switches on, its place in the
// array form, and the number given to first_missing, so reordering this list means changing all of
// them together.
constexpr std::string_view kAssetFields[] = {"url", "sha256", "flash_address", "baud"};
constexpr std::string_view kManifestFields[] = {"version", "assets"};

util::Result<void> read_asset_field(json::Reader& r, FirmwareAsset& out, std::size_t field) {
    switch (field) {
        case 0: return r.read(out.url);
        case 1: return r.read(out.sha256);
        case 2: return r.read(out.flash_address);
        default: return r.read(out.baud);
    }
}

// The kind of the next value picks the form: an array is read by position, and anything else goes
// to read_object, which matches members by name.
util::Result<void> read_asset(json::Reader& r, FirmwareAsset& out) {
    auto kind = r.peek();
    if (!kind) return std::move(kind).error();
    if (*kind == json::Kind::array) {
        // The array form: url and sha256, then optionally flash_address and baud.
        auto count = r.read_tuple(kAssetName, 4, "struct FirmwareAsset with 4 elements",
                                  [&](std::size_t i) { return read_asset_field(r, out, i); });
        if (!count) return std::move(count).error();
        // Elements are positional, so a count of 1 means url was read but sha256 was not. A count
        // of 2 or 3 is accepted, and the fields that were not reached stay empty.
        if (*count < 2) return r.invalid_length(*count, "struct FirmwareAsset with 4 elements");
        return {};
    }
    json::FieldSet seen(kAssetFields);
    auto res = r.read_object(kAssetName, seen, [&](std::size_t i) { return read_asset_field(r, out, i); });
    if (!res) return res;
    // Members of an object can come in any order, so presence is judged only after the whole
    // object has been read. Indexes 0 and 1 are url and sha256.
    if (auto missing = seen.first_missing({0, 1})) return r.missing_field(*missing);
    return {};
}

util::Result<void> read_assets(json::Reader& r, std::map<std::string, FirmwareAsset>& out) {
    if (auto res = r.begin_object("a map"); !res) return res;
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::move(key).error();
        // A read error sits in the outer result and the end of the object in the inner value, so
        // an empty map is accepted.
        if (!*key) return {};
        std::string chip(**key);
        // A new asset for each key, so an optional field left out of this entry cannot inherit the
        // previous entry's value.
        FirmwareAsset asset;
        if (auto res = read_asset(r, asset); !res) return res;
        out.insert_or_assign(std::move(chip), std::move(asset));  // a repeated key: the later entry wins
    }
}

util::Result<void> read_manifest_field(json::Reader& r, ReleaseManifest& out, std::size_t field) {
    if (field == 0) return r.read(out.version);
    // Starting from an empty map makes a second read of this field replace the earlier assets
    // instead of merging with them.
    out.assets.clear();
    return read_assets(r, out.assets);
}

}  // namespace

util::Result<ReleaseManifest> read_manifest(std::string_view body) {
    json::Reader r(body);
    ReleaseManifest out;
    auto kind = r.peek();
    if (!kind) return std::move(kind).error();
    if (*kind == json::Kind::array) {
        auto count = r.read_tuple(kManifestName, 2, "struct ReleaseManifest with 2 elements",
                                  [&](std::size_t i) { return read_manifest_field(r, out, i); });
        if (!count) return std::move(count).error();
        if (*count < 2) return r.invalid_length(*count, "struct ReleaseManifest with 2 elements");
    } else {
        json::FieldSet seen(kManifestFields);
        auto res = r.read_object(kManifestName, seen, [&](std::size_t i) { return read_manifest_field(r, out, i); });
        if (!res) return std::move(res).error();
        if (auto missing = seen.first_missing({0, 1})) return r.missing_field(*missing);
    }
    // A complete manifest is not enough by itself: finish() has the last word on the body,
    // whichever form was read.
    if (auto res = r.finish(); !res) return std::move(res).error();
    return out;
}

}  // namespace fernwick::release
