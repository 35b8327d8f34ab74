// Arbitrary bytes as a firmware server's manifest: reading never crashes, and what is
// accepted can be looked up key by key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "firmware/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto manifest = fernwick::release::read_manifest(body);
    if (!manifest) {
        if (manifest.error().chain().empty()) std::abort();
        return 0;
    }
    for (const auto& [chip, asset] : manifest->assets) {
        auto found = manifest->asset_for_chip(chip);
        if (!found || *found != &asset) std::abort();
    }
    return 0;
}
