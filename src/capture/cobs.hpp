#pragma once
// COBS deframing. A board COBS-encodes every binary frame so that 0x00 never occurs inside
// it and can end the frame on the console.

#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/compact.hpp"
#include "capture/expected.hpp"

namespace tessaline::wire {

// Decodes `buffer` in place and returns the length of the decoded bytes, which overwrite the
// buffer's start and are never longer than the input. The encoded data end at the first 0x00
// or at the buffer's end; anything after a 0x00 is ignored. An empty buffer, or a code byte
// that points past the end of the data, is ReadError::BadEncoding.
Expected<std::size_t, ReadError> cobs_decode(std::span<std::uint8_t> buffer);

// The same, reading `encoded` and writing to `out`, which must hold at least encoded.size()
// bytes. `out` may be `encoded.data()` itself (that is the in-place form); it must not
// overlap it otherwise. On failure `out` holds partly decoded bytes.
Expected<std::size_t, ReadError> cobs_decode(std::span<const std::uint8_t> encoded,
                                             std::uint8_t* out);

}  // namespace tessaline::wire
