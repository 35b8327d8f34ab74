/*
 * Decodes a binary frame by removing its COBS encoding into a scratch buffer, then trying the wire
 * format and, if that fails, the legacy packet of the given chip variant. Both attempts read the
 * same decoded bytes and write into the caller's frame object. A COBS failure ends the work before
 * either attempt, leaving that object untouched.
 */
#include "capture/decode.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "capture/cobs.hpp"
#include "capture/from_wire.hpp"

namespace tessaline::csi {

std::string DecodeError::text() const {
    if (kind == Kind::UnsupportedVersion) {
        return fmt::format("unsupported CSI wire format version {}", version);
    }
    return fmt::format("failed to decode CSI frame: {}", wire::read_error_text(read_error));
}

namespace {

// Hands back the record already held, so its sample buffer can be reused. A held Session is
// replaced by a fresh record, which destroys the Session.
DecodedCsi& record_in(DecodedFrame& out) {
    if (auto* record = std::get_if<DecodedCsi>(&out)) return *record;
    return out.emplace<DecodedCsi>();
}

// Both attempts read the COBS-decoded bytes of the frame. Decoding is deterministic and the
// readers never write to the bytes, so one decoded copy serves both attempts and the
// caller's frame is never touched.
std::optional<DecodeError> decode_decoded(std::span<const std::uint8_t> decoded,
                                          ChipVariant variant, DecodedFrame& out) {
    const auto wire_frame = wire::read_frame(decoded);
    if (wire_frame) {
        if (const auto* header = std::get_if<wire::SessionHeader>(&wire_frame->body)) {
            out.emplace<Session>(Session{wire_frame->envelope, *header});
        } else {
            from_wire(wire_frame->envelope, std::get<wire::CsiReport>(wire_frame->body), record_in(out));
        }
        return std::nullopt;
    }

    // The legacy reader writes straight into the output, so even a failed attempt may have
    // replaced a held Session.
    const auto legacy_error = read_legacy_packet(decoded, variant, record_in(out));
    if (!legacy_error) return std::nullopt;
    if (wire_frame.error().kind == wire::WireError::Kind::UnsupportedVersion) {
        return DecodeError::unsupported_version(wire_frame.error().version);
    }
    return DecodeError::undecodable(*legacy_error);
}

}  // namespace

std::optional<DecodeError> decode_frame_into(std::span<const std::uint8_t> frame,
                                             ChipVariant variant, DecodedFrame& out) {
    std::array<std::uint8_t, kStackFrameBytes> stack_buffer;
    std::vector<std::uint8_t> heap_buffer;
    std::uint8_t* buffer = stack_buffer.data();
    // Decoded data are never longer than the encoded frame, so frame.size() bytes are enough. A
    // 4096-byte frame still uses the stack and a 4097-byte one the heap; both buffers outlive the
    // span passed on below.
    if (frame.size() > stack_buffer.size()) {
        heap_buffer.resize(frame.size());
        buffer = heap_buffer.data();
    }
    const auto length = wire::cobs_decode(frame, buffer);
    if (!length) return DecodeError::undecodable(length.error());
    return decode_decoded(std::span<const std::uint8_t>(buffer, *length), variant, out);
}

Expected<DecodedFrame, DecodeError> decode_frame(std::span<const std::uint8_t> frame,
                                                 ChipVariant variant) {
    DecodedFrame out;
    if (const auto error = decode_frame_into(frame, variant, out)) return *error;
    return out;
}

}  // namespace tessaline::csi
