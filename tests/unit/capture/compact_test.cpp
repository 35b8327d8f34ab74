/*
 * Checks the reader that takes integers, flags, sequences and arrays one after another from a byte
 * buffer. Reads return plain values, and failure is kept in the reader, so tests read first and
 * then look at ok() or error(). The first error sticks, which is why a test that expects several
 * different failures builds a fresh Reader for each. Varints hold seven bits per byte, low bits
 * first, with the top bit set while more bytes follow.
 */
#include "capture/compact.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/frame_bytes.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tessaline::wire::Reader;
using tessaline::wire::ReadError;

enum class Width { U16, U32, U64 };

struct VarintCase {
    Width width;
    Bytes bytes;
    // An empty value means the read must fail, and only then is the error field compared.
    std::optional<std::uint64_t> value;  // none: the error below
    ReadError error = ReadError::BadVarint;
};

// Widens every result to 64 bits so one table can cover all three widths. The return after the
// switch is for a value outside the enumerators.
std::uint64_t read_width(Reader& r, Width w) {
    switch (w) {
        case Width::U16: return r.u16();
        case Width::U32: return r.u32();
        case Width::U64: return r.u64();
    }
    return 0;
}

// The last byte a width allows may only hold the bits left over: 16 - 14 = 2 bits for U16, so at
// most 3; 32 - 28 = 4 bits for U32, so at most 15; 64 - 63 = 1 bit for U64. Padded forms within
// that length are accepted. For 300, 0xAC gives 44 and 0x02 adds 2 * 128.
TEST(CompactReader, ReadsEachVarintWidthUpToItsLimits) {
    const VarintCase cases[] = {
        {Width::U16, {0x00}, 0},
        {Width::U16, {0x7F}, 127},
        {Width::U16, {0xAC, 0x02}, 300},
        {Width::U16, {0xFF, 0xFF, 0x03}, 65535},
        {Width::U16, {0x80, 0x00}, 0},                      // longer than needed
        {Width::U16, {0x80, 0x80, 0x00}, 0},                // three bytes for zero
        {Width::U16, {0xFF, 0xFF, 0x04}, std::nullopt},     // third byte above 3
        {Width::U16, {0x80, 0x80, 0x80, 0x00}, std::nullopt},  // fourth byte
        {Width::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4294967295u},
        {Width::U32, {0x80, 0x80, 0x80, 0x80, 0x00}, 0},
        {Width::U32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::nullopt},  // fifth byte above 15
        {Width::U32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
        {Width::U64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, UINT64_MAX},
        {Width::U64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0},
        {Width::U64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, std::nullopt},
        {Width::U64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
        {Width::U16, {}, std::nullopt, ReadError::EndOfInput},
        {Width::U32, {0x80, 0x80}, std::nullopt, ReadError::EndOfInput},
        {Width::U64, {0xFF}, std::nullopt, ReadError::EndOfInput},
    };
    for (const auto& c : cases) {
        Reader r(c.bytes);
        const std::uint64_t value = read_width(r, c.width);
        const std::string where = "case with " + std::to_string(c.bytes.size()) + " bytes, width " +
                                  std::to_string(static_cast<int>(c.width));
        if (c.value) {
            ASSERT_TRUE(r.ok()) << where;
            EXPECT_EQ(value, *c.value) << where;
            // Nothing may be left over, which shows the reader consumed the whole varint and did
            // not stop at an early byte.
            EXPECT_EQ(r.remaining(), 0u) << where;
        } else {
            ASSERT_FALSE(r.ok()) << where;
            EXPECT_EQ(r.error(), c.error) << where;
        }
    }
}

// Even numbers n stand for n / 2 and odd ones for -(n + 1) / 2. The bytes 0xB7 0x01 give 55 + 128
// = 183, which maps to -92. Both widths agree on this table because every value fits 16 bits.
TEST(CompactReader, MapsZigzagValues) {
    const struct {
        Bytes bytes;
        std::int64_t i16;
        std::int64_t i32;
    } cases[] = {
        {{0x00}, 0, 0},
        {{0x01}, -1, -1},
        {{0x02}, 1, 1},
        {{0x03}, -2, -2},
        {{0x59}, -45, -45},
        {{0xB7, 0x01}, -92, -92},
        {{0xFE, 0xFF, 0x03}, 32767, 32767},
        {{0xFF, 0xFF, 0x03}, -32768, -32768},
    };
    for (const auto& c : cases) {
        Reader a(c.bytes);
        EXPECT_EQ(a.i16(), c.i16);
        EXPECT_TRUE(a.ok());
        // A read moves the position forward, so the second width needs its own reader over the
        // same bytes.
        Reader b(c.bytes);
        EXPECT_EQ(b.i32(), c.i32);
        EXPECT_TRUE(b.ok());
    }
    // These are 4294967294 and 4294967295 before mapping, the two largest 32-bit numbers, and they
    // land on the two ends of the signed range.
    const Bytes max32{0xFE, 0xFF, 0xFF, 0xFF, 0x0F};
    const Bytes min32{0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    Reader hi(max32);
    EXPECT_EQ(hi.i32(), INT32_MAX);
    Reader lo(min32);
    EXPECT_EQ(lo.i32(), INT32_MIN);
}

// The bytes 0 and 1 are valid for all three kinds of read and 2 is not, so the third read fails
// each time. The argument of variant_index is the number of variants, so 2 permits indexes 0 and
// 1, and a larger index has no error of its own but reports Structural.
TEST(CompactReader, ChecksBooleansOptionTagsAndVariantIndexes) {
    const Bytes bytes{0x00, 0x01, 0x02};
    {
        Reader r(bytes);
        EXPECT_FALSE(r.boolean());
        EXPECT_TRUE(r.boolean());
        r.boolean();
        EXPECT_EQ(r.error(), ReadError::BadBool);
    }
    {
        Reader r(bytes);
        EXPECT_FALSE(r.option());
        EXPECT_TRUE(r.option());
        r.option();
        EXPECT_EQ(r.error(), ReadError::BadOptionTag);
    }
    {
        Reader r(bytes);
        EXPECT_EQ(r.variant_index(2), 0u);
        EXPECT_EQ(r.variant_index(2), 1u);
        r.variant_index(2);
        EXPECT_EQ(r.error(), ReadError::Structural);
    }
}

TEST(CompactReader, KeepsTheFirstErrorAndFailsEveryLaterRead) {
    const Bytes bytes{0x02, 0x05, 0x06};
    Reader r(bytes);
    r.boolean();
    // The next byte is 5, so a reader that went on after the failed boolean would return 5 here.
    // Zero shows that later reads yield nothing, and the error stays BadBool.
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ReadError::BadBool);
}

TEST(CompactReader, SequencesNeverTrustTheirCount) {
    // A count of 2^60 with three bytes behind it: end of input, nothing reserved.
    const Bytes huge{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01, 0x02, 0x03};
    Reader r(huge);
    EXPECT_TRUE(r.byte_sequence().empty());
    EXPECT_EQ(r.error(), ReadError::EndOfInput);

    const Bytes three{0x03, 0x0A, 0x0B, 0x0C, 0x0D};
    Reader ok(three);
    const auto seq = ok.byte_sequence();
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(Bytes(seq.begin(), seq.end()), (Bytes{0x0A, 0x0B, 0x0C}));
    // The byte after the three counted ones must come next, so the sequence took its count and no
    // more.
    EXPECT_EQ(ok.u8(), 0x0D);
}

// With a capacity of 4, a count of 1000 and four bytes present, the missing fifth byte is met
// first, so the error is EndOfInput and not Structural. Checking the count against the capacity up
// front would change which error is reported.
TEST(CompactReader, BoundedSequencesReadOneElementPastCapacityBeforeRefusing) {
    const struct {
        std::size_t count;
        std::size_t present;
        std::optional<ReadError> error;
    } cases[] = {
        {4, 4, std::nullopt},
        {4, 3, ReadError::EndOfInput},
        {5, 5, ReadError::Structural},  // the fifth element is read, then refused
        {5, 4, ReadError::EndOfInput},  // the fifth element is missing
        {1000, 4, ReadError::EndOfInput},
    };
    for (const auto& c : cases) {
        support::FrameWriter w;
        // Writes the claimed count and then a possibly different number of filler bytes, so the
        // two can disagree.
        w.varint(c.count).fill(c.present, 0x42);
        Reader r(w.bytes());
        const auto seq = r.bounded_byte_sequence(4);
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error) << c.count << "/" << c.present;
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(seq.size(), c.count);
        }
    }
}

TEST(CompactReader, ArraysTakeTheirBytesAsTheyStand) {
    const Bytes bytes{1, 2, 3, 4, 5, 6, 7};
    Reader r(bytes);
    // A fixed array has no count in front of it, so the first byte, 1, is already data. One byte
    // is left afterwards, too few for the array of two.
    EXPECT_EQ(r.array<6>(), (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
    r.array<2>();
    EXPECT_EQ(r.error(), ReadError::EndOfInput);
}

// Compares whole messages, so any change of wording, even in punctuation, has to be made here as
// well.
TEST(CompactReader, GivesTheFixedTextOfEachError) {
    const std::pair<ReadError, std::string> texts[] = {
        {ReadError::EndOfInput, "Hit the end of buffer, expected more data"},
        {ReadError::BadVarint, "Found a varint that didn't terminate. Is the usize too big for this platform?"},
        {ReadError::BadBool, "Found a bool that wasn't 0 or 1"},
        {ReadError::BadOptionTag, "Found an Option discriminant that wasn't 0 or 1"},
        {ReadError::BadEncoding, "The original data was not well encoded"},
        {ReadError::Structural, "Deserialization failed"},
    };
    for (const auto& [error, text] : texts) EXPECT_EQ(tessaline::wire::read_error_text(error), text);
}

}  // namespace
