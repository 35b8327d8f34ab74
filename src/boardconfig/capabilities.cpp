/*
 * Looks up what a chip family can do and derives radio settings from that. A reported name is
 * normalised, caps_for matches it to one of four constant rows, and the row answers band and
 * emitter questions by searching its short lists. uniform_radio does this for a whole set of
 * boards and picks one band, channel and emitter that they share. There is no mutable state, so
 * calls may come in any order.
 */
#include "boardconfig/capabilities.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace boardconfig {

namespace {

// The order shows in refusal texts, which list a chip's bands as they stand here.
constexpr std::array<Band, 2> kC5Bands{Band::Ghz5, Band::Ghz24};
constexpr std::array<Band, 1> kBands24{Band::Ghz24};
constexpr std::array<Emitter, 3> kAxEmitters{Emitter::Ze20, Emitter::Ht40, Emitter::Ht20};
constexpr std::array<Emitter, 1> kClassicEmitters{Emitter::Ht20};

// Both bands are supported, but Ze20 is limited to 2.4 GHz: supports_emitter_on(Ze20, Ghz5) is
// false although the emitter and the band each pass alone.
constexpr ChipCaps kEsp32c5{kC5Bands, kAxEmitters, kBands24, true, true};
constexpr ChipCaps kEsp32c6{kBands24, kAxEmitters, kBands24, true, false};
constexpr ChipCaps kEsp32s3{kBands24, kClassicEmitters, {}, false, false};
constexpr ChipCaps kClassic{kBands24, kClassicEmitters, {}, false, false};

template <class T>
bool contains(std::span<const T> list, T item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::string_view to_string(Band band) {
    switch (band) {
        case Band::Ghz24: return "Ghz24";
        case Band::Ghz5: return "Ghz5";
    }
    return "Ghz24";
}

std::string_view to_string(Emitter emitter) {
    switch (emitter) {
        case Emitter::Ze20: return "Ze20";
        case Emitter::Ht40: return "Ht40";
        case Emitter::Ht20: return "Ht20";
    }
    return "Ht20";
}

std::optional<Band> band_of_channel(std::uint32_t channel) {
    if (channel >= 1 && channel <= 14) return Band::Ghz24;
    if (channel >= 36 && channel <= 177) return Band::Ghz5;
    return std::nullopt;
}

std::string_view band_with_channels(Band band) {
    return band == Band::Ghz5 ? "5 GHz (channels 36-177)" : "2.4 GHz (channels 1-14)";
}

bool ChipCaps::supports_band(Band band) const { return contains(bands, band); }

bool ChipCaps::supports_emitter(Emitter emitter) const { return contains(emitters, emitter); }

bool ChipCaps::supports_emitter_on(Emitter emitter, Band band) const {
    if (!supports_emitter(emitter) || !supports_band(band)) return false;
    return emitter != Emitter::Ze20 || contains(ze20_bands, band);
}

std::string normalized_chip_name(std::string_view chip) {
    std::string out(util::trim(chip));
    // Touches ASCII capitals only, so the result does not depend on the locale: "ESP32C5" becomes
    // "esp32c5", while a hyphen would stay and match no row.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

ChipCaps caps_for(std::optional<std::string_view> chip) {
    if (!chip) return kClassic;
    const std::string name = normalized_chip_name(*chip);
    if (name == "esp32c5") return kEsp32c5;
    if (name == "esp32c6") return kEsp32c6;
    if (name == "esp32s3") return kEsp32s3;
    return kClassic;
}

std::string to_string(const UniformRadio& plan) {
    return fmt::format("UniformRadio {{ band: {}, channel: {}, emitter: {} }}", to_string(plan.band),
                       plan.channel, to_string(plan.emitter));
}

std::optional<UniformRadio> uniform_radio(std::span<const std::string> chips) {
    std::vector<ChipCaps> caps;
    caps.reserve(chips.size());
    for (const auto& chip : chips) caps.push_back(caps_for(chip));
    if (caps.empty()) return std::nullopt;
    if (std::all_of(caps.begin(), caps.end(), [](const ChipCaps& c) { return c.emitters.empty(); }))
        return std::nullopt;

    // Candidates are tried with 5 GHz first, so common.front() is the preferred band. Two ESP32-C5
    // boards share both bands, yet Ze20 fails on 5 GHz, so their plan is 2.4 GHz, channel 6, Ze20.
    std::vector<Band> common;
    for (Band candidate : {Band::Ghz5, Band::Ghz24}) {
        if (std::all_of(caps.begin(), caps.end(), [&](const ChipCaps& c) { return c.supports_band(candidate); }))
            common.push_back(candidate);
    }
    if (common.empty()) return std::nullopt;

    auto channel_for = [](Band band) -> std::uint8_t { return band == Band::Ghz5 ? 149 : 6; };
    for (Band band : common) {
        if (std::all_of(caps.begin(), caps.end(),
                        [&](const ChipCaps& c) { return c.supports_emitter_on(Emitter::Ze20, band); }))
            return UniformRadio{band, channel_for(band), Emitter::Ze20};
    }
    // Each row of the table lists Ht20, so this fallback needs no emitter check: an ESP32-C5 with
    // an ESP32-S3 gets Ht20 on channel 6.
    return UniformRadio{common.front(), channel_for(common.front()), Emitter::Ht20};
}

}  // namespace boardconfig
