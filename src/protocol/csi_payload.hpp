#pragma once
// The CSI samples of one record as they leave the pool: subcarrier count, capture mode and
// the signed I/Q bytes in Base64.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pomerel {

// Capture mode of a CSI record. The pool only ever writes these.
enum class CsiMode : std::uint8_t {
    Unknown = 0,
    Lltf = 1,
    Ht20 = 2,
    Ht40Above = 3,
    Ht40Below = 4,
    Ze20 = 5,
};

// "unknown", "lltf", "ht20", "ht40_above", "ht40_below" or "ze20". A value outside the
// enumeration (only reachable through a cast) reads as "unknown".
std::string_view wire_name(CsiMode mode);

// Appends the mode as a JSON string.
void write_json(std::string& out, CsiMode mode);

struct CsiPayload {
    std::uint16_t subcarriers = 0;  // I/Q pairs: byte count / 2, rounded down
    CsiMode mode = CsiMode::Unknown;
    std::string iq_b64;             // standard padded Base64 of the I/Q octets

    // Builds the payload of `iq` (two signed bytes per subcarrier, in decoder order). A
    // record too large for the 16-bit count reports 65535 subcarriers rather than wrapping.
    static CsiPayload from_i8(std::span<const std::int8_t> iq, CsiMode mode);

    // Appends {"subcarriers":…,"mode":…,"iq_b64":…}.
    void write_json(std::string& out) const;

    bool operator==(const CsiPayload&) const = default;
};

}  // namespace pomerel
