/*
 * Checks the COBS decoder, both in place and into a separate buffer, against fixed vectors, broken
 * input and a test encoder. A code byte c is followed by c - 1 data bytes, and a zero is put back
 * between blocks unless the code was 0xFF. Two helpers build matching encoded and decoded forms of
 * a full block, since that exception only shows up there.
 */
#include "capture/cobs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/frame_bytes.hpp"

namespace {

using support::Bytes;
using tessaline::wire::cobs_decode;
using tessaline::wire::ReadError;

Bytes block_ff_then(std::initializer_list<std::uint8_t> tail) {
    // A code 0xFF, 254 non-zero bytes, then a further block.
    Bytes b{0xFF};
    // Yields the values 1 to 254, none of them zero, as a full block requires.
    for (int i = 0; i < 254; ++i) b.push_back(static_cast<std::uint8_t>(1 + i % 255));
    b.insert(b.end(), tail);
    return b;
}

// Gives the decoded side of block_ff_then, without the code byte. Both loops must produce the same
// bytes, or the vectors that pair them stop matching.
Bytes payload_254_then(std::initializer_list<std::uint8_t> tail) {
    Bytes b;
    for (int i = 0; i < 254; ++i) b.push_back(static_cast<std::uint8_t>(1 + i % 255));
    b.insert(b.end(), tail);
    return b;
}

struct Vector {
    std::string name;
    Bytes encoded;
    Bytes decoded;
};

// In the vector with data between zeros, code 1 adds only a zero, code 3 adds 0x11 0x22 and a
// zero, and code 2 adds 0x33. The last block gets no zero after it.
TEST(CobsDecode, DecodesKnownVectors) {
    const Vector vectors[] = {
        {"lone code decodes to nothing", {0x01}, {}},
        {"one zero", {0x01, 0x01}, {0x00}},
        {"two zeros", {0x01, 0x01, 0x01}, {0x00, 0x00}},
        {"data between zeros", {0x01, 0x03, 0x11, 0x22, 0x02, 0x33}, {0x00, 0x11, 0x22, 0x00, 0x33}},
        {"no zero", {0x05, 0x11, 0x22, 0x33, 0x44}, {0x11, 0x22, 0x33, 0x44}},
        {"trailing zero", {0x02, 0x11, 0x01}, {0x11, 0x00}},
        {"0xFF block adds no zero before the next block", block_ff_then({0x02, 0x77}),
         payload_254_then({0x77})},
        {"0xFF block then a lone code", block_ff_then({0x01}), payload_254_then({})},
        {"data end at the first 0x00", {0x02, 0x11, 0x00, 0x05, 0x06}, {0x11}},
        {"a leading 0x00 leaves no data", {0x00, 0x03, 0x01}, {}},
    };
    for (const auto& v : vectors) {
        // Decoding overwrites its buffer, so it works on a copy and v.encoded stays intact for the
        // second call.
        Bytes buffer = v.encoded;
        const auto length = cobs_decode(buffer);
        ASSERT_TRUE(length.ok()) << v.name;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + *length), v.decoded) << v.name;

        // Out of place gives the same bytes and leaves the input alone.
        Bytes out(v.encoded.size());
        const auto copied = cobs_decode(std::span<const std::uint8_t>(v.encoded), out.data());
        ASSERT_TRUE(copied.ok()) << v.name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + *copied), v.decoded) << v.name;
    }
}

// Empty input is an error, although a leading 0x00 is a success of length 0. In the last case,
// code 4 would fit the buffer by length, but only two data bytes stand before the 0x00 that ends
// the data.
TEST(CobsDecode, RefusesEmptyInputAndCodesPastTheEnd) {
    Bytes ff_short = block_ff_then({});
    // Leaves 253 bytes after a code that promises 254.
    ff_short.pop_back();
    const std::pair<std::string, Bytes> bad[] = {
        {"empty", {}},
        {"code past the end", {0x03, 0x11}},
        {"second code past the end", {0x02, 0x11, 0x05, 0x22}},
        {"0xFF block one byte short", ff_short},
        {"code points past a 0x00", {0x04, 0x11, 0x22, 0x00, 0x33}},
    };
    for (const auto& [name, encoded] : bad) {
        Bytes buffer = encoded;
        const auto length = cobs_decode(buffer);
        ASSERT_FALSE(length.ok()) << name;
        EXPECT_EQ(length.error(), ReadError::BadEncoding) << name;
    }
}

TEST(CobsDecode, InvertsTheTestEncoderAtEveryLength) {
    // Lengths around the 254-byte block boundary, with and without zeros.
    for (std::size_t n : {0u, 1u, 253u, 254u, 255u, 508u, 509u, 700u}) {
        for (const bool zeros : {false, true}) {
            Bytes data(n);
            for (std::size_t i = 0; i < n; ++i) {
                // With zeros on, positions 5, 102, 199 and so on become zero, which breaks the
                // data into blocks of uneven length. All other bytes stay within 1 to 250.
                data[i] = zeros && i % 97 == 5 ? 0 : static_cast<std::uint8_t>(1 + i % 250);
            }
            Bytes buffer = support::cobs_encode(data);
            const auto length = cobs_decode(buffer);
            ASSERT_TRUE(length.ok()) << n;
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + *length), data) << n << " zeros " << zeros;
        }
    }
}

}  // namespace
