#pragma once
// The chip families the ROM bootloader flasher tells apart when it connects.

#include <cstdint>
#include <optional>
#include <string_view>

namespace fernwick::flash {

enum class TargetChip : std::uint8_t {
    Esp32,
    Esp32c2,
    Esp32c3,
    Esp32c5,
    Esp32c6,
    Esp32c61,
    Esp32h2,
    Esp32p4,
    Esp32s2,
    Esp32s3,
    Esp32s31,
};

// "Esp32", "Esp32c2", ...: the form errors carry.
std::string_view chip_name(TargetChip chip);

// The image key of the chips that have firmware images ("esp32", "esp32c3", "esp32c5",
// "esp32c6", "esp32s3"); nothing for the others.
std::optional<std::string_view> chip_key(TargetChip chip);

}  // namespace fernwick::flash
