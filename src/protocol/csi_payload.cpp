/*
 * Encodes signed I/Q samples to Base64 once, when the payload is built, so writing the JSON later
 * only copies finished text. The factory fills every field, and the member writer appends them as
 * one object, taking the mode's text from the same name table as the free overload.
 */
#include "protocol/csi_payload.hpp"

#include <limits>

#include "protocol/json_out.hpp"
#include "util/base64.hpp"

namespace pomerel {

std::string_view wire_name(CsiMode mode) {
    switch (mode) {
        case CsiMode::Unknown: return "unknown";
        case CsiMode::Lltf: return "lltf";
        case CsiMode::Ht20: return "ht20";
        case CsiMode::Ht40Above: return "ht40_above";
        case CsiMode::Ht40Below: return "ht40_below";
        case CsiMode::Ze20: return "ze20";
    }
    return "unknown";
}

void write_json(std::string& out, CsiMode mode) {
    out += '"';
    out.append(wire_name(mode));
    out += '"';
}

CsiPayload CsiPayload::from_i8(std::span<const std::int8_t> iq, CsiMode mode) {
    CsiPayload payload;
    // An odd last byte is not counted but is still encoded below: 5 bytes give 2 pairs and 5
    // encoded octets.
    const std::size_t pairs = iq.size() / 2;
    constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
    // Clamped before the cast: 140000 bytes make 70000 pairs, reported as 65535, where the cast
    // alone would wrap to 4464.
    payload.subcarriers = static_cast<std::uint16_t>(pairs > kMax ? kMax : pairs);
    payload.mode = mode;
    payload.iq_b64.reserve(util::base64_length(iq.size()));
    util::append_base64(payload.iq_b64,
                        {reinterpret_cast<const std::uint8_t*>(iq.data()), iq.size()});
    return payload;
}

void CsiPayload::write_json(std::string& out) const {
    json_out::raw(out, "{\"subcarriers\":");
    json_out::integer(out, subcarriers);
    json_out::raw(out, ",\"mode\":");
    // Qualified because the member of the same name hides the free overload.
    pomerel::write_json(out, mode);
    json_out::raw(out, ",\"iq_b64\":");
    json_out::base64_string(out, iq_b64);
    out += '}';
}

}  // namespace pomerel
