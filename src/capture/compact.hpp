#pragma once
// Reader for the compact binary encoding the boards use for their frames: fields in
// declaration order with no names, tags or padding; unsigned integers wider than a byte as
// variable-length integers (7 bits a byte, least significant group first), signed ones
// zigzag-mapped; one-byte option tags; enumerations as a u32 variant index; sequences as a
// u64 count followed by the elements.
//
// The reader never allocates and never trusts a count: a sequence is returned as a view of
// the bytes that are actually there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace tessaline::wire {

// Why reading (or the COBS deframing before it) failed.
enum class ReadError : std::uint8_t {
    EndOfInput,    // the bytes end inside a field, or a sequence announces more than remains
    BadVarint,     // a variable-length integer longer than its type allows
    BadBool,       // a bool byte other than 0 or 1
    BadOptionTag,  // an option tag other than 0 or 1
    BadEncoding,   // the COBS deframing failed
    Structural,    // an enumeration index past the last variant, or a sequence over capacity
};

// The fixed text of each kind, as it appears after "failed to decode CSI frame: ".
std::string_view read_error_text(ReadError error);

// Reads fields one after another from decoded bytes. The first failure is kept and every
// later read then fails too (returning zero values), so a record reader may read all its
// fields and check `ok()` once at the end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes)
        : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    bool ok() const { return !failed_; }
    ReadError error() const { return error_; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

    // Records the first failure and stops the reader.
    void fail(ReadError error) {
        if (!failed_) {
            failed_ = true;
            error_ = error;
        }
        pos_ = end_;
    }

    std::uint8_t u8() {
        if (pos_ == end_) {
            fail(ReadError::EndOfInput);
            return 0;
        }
        return *pos_++;
    }

    std::int8_t i8() { return static_cast<std::int8_t>(u8()); }

    bool boolean() {
        const std::uint8_t b = u8();
        if (b > 1) fail(ReadError::BadBool);
        return b == 1;
    }

    std::uint16_t u16() { return static_cast<std::uint16_t>(varint<3, 0x03>()); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(varint<5, 0x0F>()); }
    std::uint64_t u64() { return varint<10, 0x01>(); }

    std::int16_t i16() { return static_cast<std::int16_t>(unzigzag(u16())); }
    std::int32_t i32() { return static_cast<std::int32_t>(unzigzag(u32())); }

    // An array of N bytes, stored as they stand with no length.
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> out{};
        if (remaining() < N) {
            fail(ReadError::EndOfInput);
            return out;
        }
        std::memcpy(out.data(), pos_, N);
        pos_ += N;
        return out;
    }

    // An option tag: true when a value follows.
    bool option() {
        const std::uint8_t tag = u8();
        if (tag > 1) fail(ReadError::BadOptionTag);
        return tag == 1;
    }

    // An enumeration's variant index; an index of `count` or more is the structural error.
    std::uint32_t variant_index(std::uint32_t count) {
        const std::uint32_t index = u32();
        if (index >= count) {
            fail(ReadError::Structural);
            return 0;
        }
        return ok() ? index : 0;
    }

    // A sequence of single-byte elements with no limit other than the input: the count,
    // then that many bytes. A count past the remaining bytes is the end-of-input error.
    std::span<const std::uint8_t> byte_sequence() {
        const std::uint64_t count = u64();
        return take(count);
    }

    // A sequence of single-byte elements read into storage of fixed capacity: as each element
    // is read and then stored, the element after the last that fits is still read (so a
    // short input fails with end of input) before the structural error is given.
    std::span<const std::uint8_t> bounded_byte_sequence(std::size_t capacity) {
        const std::uint64_t count = u64();
        if (ok() && count > capacity) {
            fail(remaining() > capacity ? ReadError::Structural : ReadError::EndOfInput);
            return {};
        }
        return take(count);
    }

    static std::uint64_t unzigzag(std::uint64_t v) { return (v >> 1) ^ (~(v & 1) + 1); }

private:
    // An unsigned variable-length integer of at most MaxBytes bytes whose last byte may be at
    // most LastMax (which also forbids a continuation bit there).
    template <int MaxBytes, std::uint8_t LastMax>
    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int i = 0; i < MaxBytes; ++i) {
            if (pos_ == end_) {
                fail(ReadError::EndOfInput);
                return 0;
            }
            const std::uint8_t b = *pos_++;
            if (i == MaxBytes - 1 && b > LastMax) {
                fail(ReadError::BadVarint);
                return 0;
            }
            value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) return value;
        }
        return value;  // not reached: the last byte never carries a continuation bit
    }

    std::span<const std::uint8_t> take(std::uint64_t count) {
        if (count > remaining()) {
            fail(ReadError::EndOfInput);
            return {};
        }
        std::span<const std::uint8_t> out(pos_, static_cast<std::size_t>(count));
        pos_ += count;
        return out;
    }

    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    bool failed_ = false;
    ReadError error_ = ReadError::EndOfInput;
};

}  // namespace tessaline::wire
