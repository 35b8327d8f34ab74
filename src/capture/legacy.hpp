#pragma once
// Legacy CSI packets: bare per-chip records without the wire format's envelope. Nothing in a
// packet names its layout; the receiver must know the board's chip family.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "capture/compact.hpp"
#include "capture/decoded_csi.hpp"
#include "capture/expected.hpp"

namespace tessaline::csi {

// The chip family that selects the legacy packet layout:
//   Esp32Family (ESP32, ESP32-S2, ESP32-S3, ESP32-C3) -> PacketA
//   Esp32c5 -> PacketBc5
//   Esp32c6 -> PacketBc6
class ChipVariant {
public:
    enum Value : std::uint8_t { Esp32Family, Esp32c5, Esp32c6 };

    constexpr ChipVariant(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // From a chip name as a board's information block gives it: white space around it is
    // removed and ASCII letters compared without case, e.g. " ESP32S3\r\n" -> Esp32Family.
    // Any other name, the empty one included, gives none.
    static std::optional<ChipVariant> from_chip_str(std::string_view chip);

    // "Esp32Family", "Esp32c5" or "Esp32c6".
    std::string_view name() const;

private:
    Value value_;
};

// Reads the variant's packet from COBS-decoded bytes into `out` (every field replaced, its
// sample buffer reused). Bytes after the packet are ignored. On failure returns the first
// field's error and leaves `out` partly written.
std::optional<wire::ReadError> read_legacy_packet(std::span<const std::uint8_t> decoded,
                                                  ChipVariant variant, DecodedCsi& out);

// COBS-decodes a private copy of `frame` (one frame without its 0x00 terminator) and reads
// the variant's packet from it. The caller's bytes are only read.
Expected<DecodedCsi, wire::ReadError> decode_legacy(std::span<const std::uint8_t> frame,
                                                    ChipVariant variant);

}  // namespace tessaline::csi
