#pragma once
// Decoding of one deferred-formatting log frame (already taken out of the stream encoding)
// into the text of its message: the format string of the frame's log statement with its
// arguments formatted in, without timestamp, level or location.
//
// A frame is the u16 little-endian index of a log statement, then the arguments of the
// table's timestamp format (when the table has one; they are consumed and not shown), then
// the statement's arguments in ascending parameter order. Bytes after the last argument are
// ignored (the stream encoding may leave trailing zeros).
//
// The frame is outside input: a frame that runs short, names an entry the table lacks,
// carries an invalid value (a bool other than 0/1, a char that is no Unicode scalar, a text
// that is not UTF-8, an enumeration discriminant past its variants), nests formats deeper
// than 32 or renders to more than 64 KiB of text is malformed.

#include <cstdint>
#include <span>
#include <string>

#include "boardlog/table.hpp"
#include "util/error.hpp"

namespace ostrel::defmt_ingest {

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr int kMaxNesting = 32;

// The message text, or an error that says why the frame is malformed.
util::Result<std::string> decode_message(const Table& table, std::span<const std::uint8_t> frame);

}  // namespace ostrel::defmt_ingest
