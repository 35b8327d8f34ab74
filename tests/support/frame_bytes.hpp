#pragma once
// Building board frames in tests, benchmarks and fuzz seeds: a writer for the compact binary
// encoding and a COBS encoder (the daemon itself only ever decodes).

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace support {

using Bytes = std::vector<std::uint8_t>;

// Appends `v` as an unsigned variable-length integer: 7 bits a byte, low group first.
inline void append_varint(Bytes& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Maps a signed integer onto an unsigned one, small magnitudes to small values.
inline std::uint64_t zigzag_map(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// Appends fields in the compact binary encoding.
class FrameWriter {
public:
    FrameWriter& raw(std::initializer_list<std::uint8_t> bytes) {
        out_.insert(out_.end(), bytes);
        return *this;
    }
    FrameWriter& raw(const Bytes& bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    FrameWriter& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    FrameWriter& i8(std::int8_t v) { return u8(static_cast<std::uint8_t>(v)); }
    FrameWriter& varint(std::uint64_t v) {
        append_varint(out_, v);
        return *this;
    }
    FrameWriter& zigzag(std::int64_t v) { return varint(zigzag_map(v)); }
    FrameWriter& fill(std::size_t count, std::uint8_t v) {
        out_.insert(out_.end(), count, v);
        return *this;
    }

    const Bytes& bytes() const { return out_; }

private:
    Bytes out_;
};

// COBS-encodes `data` (without a trailing 0x00 delimiter).
inline Bytes cobs_encode(std::span<const std::uint8_t> data) {
    Bytes out;
    out.reserve(data.size() + data.size() / 254 + 2);
    std::size_t code_at = out.size();
    out.push_back(0);
    std::uint8_t code = 1;
    for (const std::uint8_t b : data) {
        if (b == 0) {
            out[code_at] = code;
            code_at = out.size();
            out.push_back(0);
            code = 1;
            continue;
        }
        out.push_back(b);
        if (++code == 0xFF) {
            out[code_at] = code;
            code_at = out.size();
            out.push_back(0);
            code = 1;
        }
    }
    out[code_at] = code;
    return out;
}

inline Bytes cobs_encode(const Bytes& data) { return cobs_encode(std::span<const std::uint8_t>(data)); }

}  // namespace support
