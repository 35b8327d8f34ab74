#pragma once
// Decoding one binary frame from a board: the wire format first, then the legacy packet of
// the board's chip family.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "capture/compact.hpp"
#include "capture/decoded_csi.hpp"
#include "capture/expected.hpp"
#include "capture/legacy.hpp"
#include "capture/wire.hpp"

namespace tessaline::csi {

// A firmware session announcement.
struct Session {
    wire::Envelope envelope;
    wire::SessionHeader header;
    bool operator==(const Session&) const = default;
};

// The result of decoding one binary frame: a CSI record or a session announcement.
using DecodedFrame = std::variant<DecodedCsi, Session>;

// Why a binary frame could not be decoded. Its text is what callers log.
struct DecodeError {
    enum class Kind : std::uint8_t {
        UnsupportedVersion,  // "unsupported CSI wire format version {version}"
        Undecodable,         // "failed to decode CSI frame: {reader's text}"
    };

    Kind kind = Kind::Undecodable;
    std::uint8_t version = 0;                           // UnsupportedVersion
    wire::ReadError read_error = wire::ReadError::EndOfInput;  // Undecodable

    static DecodeError unsupported_version(std::uint8_t version) {
        return {Kind::UnsupportedVersion, version, wire::ReadError::EndOfInput};
    }
    static DecodeError undecodable(wire::ReadError error) { return {Kind::Undecodable, 0, error}; }

    std::string text() const;
    bool operator==(const DecodeError&) const = default;
};

// Decodes one frame as the serial task delivered it (without its 0x00 terminator). A valid
// wire-format frame decodes the same for every variant; otherwise the frame is read as the
// variant's legacy packet. When both fail the error is UnsupportedVersion if the wire attempt
// stopped at the envelope's version, else Undecodable with the legacy attempt's error.
// The caller's bytes are only read; the function keeps no state.
Expected<DecodedFrame, DecodeError> decode_frame(std::span<const std::uint8_t> frame,
                                                 ChipVariant variant);

// The hot-path form: decodes into `out`. When `out` already holds a record and the frame is a
// CSI record, the record is overwritten in place and its sample buffer reused, so a caller
// that keeps one DecodedFrame per stream allocates only when a frame brings more samples
// than any before. Frames up to kStackFrameBytes are decoded in a stack buffer. Returns the
// error, or nothing on success; after an error `out` holds unspecified (valid) contents.
std::optional<DecodeError> decode_frame_into(std::span<const std::uint8_t> frame,
                                             ChipVariant variant, DecodedFrame& out);

inline constexpr std::size_t kStackFrameBytes = 4096;

}  // namespace tessaline::csi
