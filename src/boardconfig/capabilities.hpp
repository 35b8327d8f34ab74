#pragma once
// What each ESP32 chip family can receive and emit, and the one radio plan a set of boards
// can share. Pure functions over constant tables.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace boardconfig {

enum class Band : std::uint8_t { Ghz24, Ghz5 };

// 802.11ax HE 20 MHz, 802.11n HT 40 MHz, 802.11n HT 20 MHz.
enum class Emitter : std::uint8_t { Ze20, Ht40, Ht20 };

// "Ghz24", "Ghz5".
std::string_view to_string(Band band);

// "Ze20", "Ht40", "Ht20".
std::string_view to_string(Emitter emitter);

// The band a WiFi channel number lies in: 1 to 14 on 2.4 GHz, 36 to 177 on 5 GHz. 0, 15 to 35
// and everything above 177 name no channel of either band.
std::optional<Band> band_of_channel(std::uint32_t channel);

// A band as a sentence names it, with its channels: "2.4 GHz (channels 1-14)".
std::string_view band_with_channels(Band band);

// The capabilities of one chip family. The lists refer to constant tables, so a value is cheap
// to copy and owns nothing.
struct ChipCaps {
    std::span<const Band> bands;
    std::span<const Emitter> emitters;
    std::span<const Band> ze20_bands;  // where the Ze20 emitter may run
    bool he_capable = false;           // has the HE CSI acquisition flags
    bool c5_only_flags = false;        // accepts csi_force_lltf and csi_vht

    bool supports_band(Band band) const;
    bool supports_emitter(Emitter emitter) const;
    // The emitter and the band are both supported, and a Ze20 emitter also needs a ZE20 band.
    bool supports_emitter_on(Emitter emitter, Band band) const;
    // An 802.11ax chip: its emitters include Ze20.
    bool is_ax() const { return supports_emitter(Emitter::Ze20); }
};

// A chip name as boards report it, made comparable: Unicode white space trimmed from both ends,
// ASCII capitals lowered, everything else unchanged.
std::string normalized_chip_name(std::string_view chip);

// The row of the capability table for a chip name ("esp32c5", "esp32c6", "esp32s3" after
// normalising); any other name, and no name, get the classic row.
ChipCaps caps_for(std::optional<std::string_view> chip);

// A radio setting every board of a set supports.
struct UniformRadio {
    Band band = Band::Ghz24;
    std::uint8_t channel = 0;
    Emitter emitter = Emitter::Ht20;

    bool operator==(const UniformRadio&) const = default;
};

// "UniformRadio { band: Ghz24, channel: 6, emitter: Ze20 }".
std::string to_string(const UniformRadio& plan);

// The plan for a set of boards given by their chip names: 5 GHz before 2.4 GHz, Ze20 on any
// common band before Ht20; nothing for an empty set or one without a common band.
std::optional<UniformRadio> uniform_radio(std::span<const std::string> chips);

}  // namespace boardconfig
