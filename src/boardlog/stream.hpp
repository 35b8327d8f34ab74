#pragma once
// The board log stream: frames in the zero-delimited rzCOBS encoding, each ended by a 0x00,
// decoded one at a time against a string table.
//
// rzCOBS is decoded from the end of a frame backwards: a code byte 0x01..0x7F describes the
// seven bytes before it (from bit 6 down to bit 0: a set bit is a 0x00, a clear bit one
// literal byte), 0x80..0xFE is a 0x00 preceded by (code & 0x7F) + 7 literal bytes, 0xFF is 134
// literal bytes; code 0x00 cannot occur. The result is read in reverse and may carry a few
// trailing zeros, which the frame decoder ignores.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "boardlog/table.hpp"

namespace ostrel::defmt_ingest {

// Decodes one rzCOBS frame (without its terminator) into `out`; false when it is malformed.
bool rzcobs_decode(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out);

// A frame longer than this without its terminator is dropped as malformed.
inline constexpr std::size_t kMaxFrameBytes = 64 * 1024;

class StreamDecoder {
public:
    enum class Step { Message, NeedMore, Malformed };

    explicit StreamDecoder(std::shared_ptr<const Table> table) : table_(std::move(table)) {}

    // Appends bytes of the stream, in portions of any size.
    void push(std::span<const std::uint8_t> bytes);

    // The next complete frame: its message text in `message`; or NeedMore (the bytes of an
    // unfinished frame are kept); or Malformed (the frame is dropped, decoding goes on after
    // it at the next call).
    Step next(std::string& message);

    // Bytes held for a frame that is not complete yet.
    std::size_t buffered() const { return buf_.size() - start_; }

private:
    std::shared_ptr<const Table> table_;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0;    // first byte not yet consumed
    std::size_t scanned_ = 0;  // bytes from start_ known to hold no 0x00
    std::vector<std::uint8_t> decoded_;
};

}  // namespace ostrel::defmt_ingest
