/*
 * Cuts the board's byte stream at its zero bytes, undoes the rzCOBS encoding of each piece and
 * hands the result to decode_message for the text. push() only stores bytes; next() does the work
 * and yields at most one frame per call, so a caller repeats it until NeedMore. Both share buf_,
 * with start_ and scanned_ marking how far it is consumed and searched.
 */
#include "boardlog/stream.hpp"

#include <algorithm>

#include "boardlog/frame.hpp"

namespace ostrel::defmt_ingest {

bool rzcobs_decode(std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out) {
    out.clear();
    std::size_t end = frame.size();  // bytes [0, end) are still to be read, from the back
    auto literal = [&]() -> bool {
        if (end == 0) return false;
        out.push_back(frame[--end]);
        return true;
    };
    while (end > 0) {
        const std::uint8_t code = frame[--end];
        if (code == 0x00) return false;
        if (code < 0x80) {
            // Example: 41 7E has bits 6 to 1 set and bit 0 clear, so six zeros and then 41 are
            // pushed, which the final reverse turns into 41 and six zeros.
            for (int bit = 6; bit >= 0; --bit) {
                if ((code >> bit) & 1U) {
                    out.push_back(0);
                } else if (!literal()) {
                    return false;
                }
            }
        } else if (code < 0xFF) {
            out.push_back(0);
            for (unsigned i = 0; i < (code & 0x7FU) + 7U; ++i)
                if (!literal()) return false;
        } else {
            for (unsigned i = 0; i < 134; ++i)
                if (!literal()) return false;
        }
    }
    std::reverse(out.begin(), out.end());
    return true;
}

void StreamDecoder::push(std::span<const std::uint8_t> bytes) {
    // Drop what earlier frames consumed before the buffer grows.
    if (start_ > 0 && (start_ == buf_.size() || start_ >= 4096)) {
        // scanned_ counts from start_, so it stays right when the front is erased.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

StreamDecoder::Step StreamDecoder::next(std::string& message) {
    // Zeros between frames (or before the first) are skipped.
    while (start_ < buf_.size() && buf_[start_] == 0) {
        ++start_;
        scanned_ = 0;
    }
    const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(start_ + scanned_);
    const auto zero = std::find(from, buf_.end(), std::uint8_t{0});
    if (zero == buf_.end()) {
        scanned_ = buf_.size() - start_;
        if (scanned_ > kMaxFrameBytes) {
            // A frame that never ends: drop what is held rather than grow without limit.
            buf_.clear();
            start_ = 0;
            scanned_ = 0;
            return Step::Malformed;
        }
        return Step::NeedMore;
    }
    const std::size_t frame_end = static_cast<std::size_t>(zero - buf_.begin());
    const std::span<const std::uint8_t> frame(buf_.data() + start_, frame_end - start_);
    // Moved past the terminator before decoding, so a malformed frame is already dropped when the
    // call returns.
    start_ = frame_end + 1;
    scanned_ = 0;
    // The size is tested here too because one push can bring an overlong frame together with its
    // terminator.
    if (frame.size() > kMaxFrameBytes || !rzcobs_decode(frame, decoded_)) return Step::Malformed;
    auto text = decode_message(*table_, decoded_);
    if (!text) return Step::Malformed;
    message = std::move(*text);
    return Step::Message;
}

}  // namespace ostrel::defmt_ingest
