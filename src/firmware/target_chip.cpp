/*
 * Turns a TargetChip into text in two ways: chip_name gives a spelling for each enumerator, while
 * chip_key gives a lowercase key for five of them and nothing for the rest. Both return views of
 * string literals, so the results stay valid for the whole run.
 */
#include "firmware/target_chip.hpp"

namespace fernwick::flash {

std::string_view chip_name(TargetChip chip) {
    switch (chip) {
        case TargetChip::Esp32: return "Esp32";
        case TargetChip::Esp32c2: return "Esp32c2";
        case TargetChip::Esp32c3: return "Esp32c3";
        case TargetChip::Esp32c5: return "Esp32c5";
        case TargetChip::Esp32c6: return "Esp32c6";
        case TargetChip::Esp32c61: return "Esp32c61";
        case TargetChip::Esp32h2: return "Esp32h2";
        case TargetChip::Esp32p4: return "Esp32p4";
        case TargetChip::Esp32s2: return "Esp32s2";
        case TargetChip::Esp32s3: return "Esp32s3";
        case TargetChip::Esp32s31: return "Esp32s31";
    }
    // Reached only when a value outside the enumerators was cast to TargetChip.
    return "Unknown";
}

std::optional<std::string_view> chip_key(TargetChip chip) {
    switch (chip) {
        case TargetChip::Esp32: return "esp32";
        case TargetChip::Esp32c3: return "esp32c3";
        case TargetChip::Esp32c5: return "esp32c5";
        case TargetChip::Esp32c6: return "esp32c6";
        case TargetChip::Esp32s3: return "esp32s3";
        default: return std::nullopt;
    }
}

}  // namespace fernwick::flash
