// Decoding one log frame into its message: every argument kind, the display hints and the
// frames that must be refused.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boardlog/frame.hpp"
#include "boardlog/table.hpp"
#include "support/defmt_image/defmt_image.hpp"

namespace {

using defmtsim::FrameBuilder;
using ostrel::defmt_ingest::decode_message;
using ostrel::defmt_ingest::RawEntry;
using ostrel::defmt_ingest::Table;

// Nested formats shared by the cases: 10..19 are not log statements.
std::vector<RawEntry> base_entries() {
    // Nested arguments name these entries by a two-byte index, so the cases below depend on the
    // numbers used here. In entry 12 the bar separates variants and one byte picks between them: 0
    // gives None, 1 gives Some and then reads its own byte, and 2 is refused.
    return {
        {10, "defmt_prim", "{=i8}"},
        {11, "defmt_derived", "Point {{ x: {=u8}, y: {=i16} }}"},
        {12, "defmt_derived", "None|Some({=u8})"},
        {13, "defmt_str", "interned text"},
        {14, "defmt_write", "w{=u8}"},
        {15, "defmt_prim", "{=u8}"},
        {16, "defmt_derived", "{=?}"},  // refers to itself through its argument
        {17, "defmt_derived", ""},
    };
}

// The statement sits at index 1, which is why frames built for this table open with u16(1).
// base_entries() must leave indices 1 and 2 free for the statement and the optional timestamp.
Table table_with(std::string statement, bool with_timestamp = false) {
    auto entries = base_entries();
    entries.push_back({1, "defmt_info", std::move(statement)});
    if (with_timestamp) entries.push_back({2, "defmt_timestamp", "{=u64:us}"});
    auto t = Table::from_entries("4", std::move(entries));
    EXPECT_TRUE(t.ok());
    return std::move(t).value();
}

struct Case {
    const char* format;
    std::vector<std::uint8_t> args;  // after the statement index
    const char* text;                // nullptr: malformed
};

// Keeps the low eight bits of each value. Indices written this way are little-endian, so b({10,
// 0}) names entry 10.
std::vector<std::uint8_t> b(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

// Sends the bit pattern, not a converted number: 1.0f goes out as 0x3F800000, low byte first.
std::vector<std::uint8_t> f32(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return FrameBuilder().u32(u).bytes();
}
std::vector<std::uint8_t> f64(double f) {
    std::uint64_t u;
    std::memcpy(&u, &f, 8);
    return FrameBuilder().u64(u).bytes();
}

// Arguments are read in the order of their parameter numbers, not of their place in the text:
// {1=u8} {0=u16} {1=u8} takes 300 as a u16 first, then a single 7 that is shown twice. Bit ranges
// that share a parameter also share its bytes, so from 0xA5 the range 0..4 gives 5 and 4..8 gives
// 10. The range 8..16 alone needs just the byte that holds those bits, here 0x34, shown as 52.
TEST(DefmtFrame, ArgumentKindsAndHints) {
    // A {=[?]} slice sends its count, then one format index for the whole slice, then the
    // elements; a count of zero sends no index. Enum elements still carry their own variant byte.
    // A format sequence instead puts an index before each item and ends at index 0, and the
    // __internal text kinds end at 0xFF. Entry 17 takes no bytes, so a count of 0xFFFFFFFF would
    // never run out of input and has to be refused some other way.
    const Case cases[] = {
        {"plain text", {}, "plain text"},
        {"{{braces}} {=u8}", b({7}), "{braces} 7"},
        {"{=u8} {=u16} {=u32} {=u64}", FrameBuilder().u8(255).u16(65535).u32(4000000000U).u64(18446744073709551615ULL).bytes(),
         "255 65535 4000000000 18446744073709551615"},
        {"{=i8} {=i16} {=i32} {=i64}", FrameBuilder().u8(0x80).u16(0xFFFE).u32(0xFFFFFFFD).u64(0x8000000000000000ULL).bytes(),
         "-128 -2 -3 -9223372036854775808"},
        {"{=u128} {=i128}", FrameBuilder().u64(0).u64(1).u64(~0ULL).u64(~0ULL).bytes(), "18446744073709551616 -1"},
        {"{=usize} {=isize}", FrameBuilder().u32(5).u32(0xFFFFFFFF).bytes(), "5 -1"},
        {"{=f32} {=f64}", [] { auto v = f32(0.5f); auto w = f64(-1.25); v.insert(v.end(), w.begin(), w.end()); return v; }(),
         "0.5 -1.25"},
        {"{=f32}", f32(1.0f), "1"},
        {"{=f32}", f32(0.1f), "0.1"},
        {"{=f64}", f64(1e20), "100000000000000000000"},
        {"{=bool} {=bool}", b({1, 0}), "true false"},
        {"{=bool}", b({2}), nullptr},
        {"{=char}", FrameBuilder().u32(0x1F600).bytes(), "\xF0\x9F\x98\x80"},
        {"{=char}", FrameBuilder().u32(0xD800).bytes(), nullptr},
        {"{=char:?}", FrameBuilder().u32('a').bytes(), "'a'"},
        {"s={=str}.", FrameBuilder().str("héllo").bytes(), "s=héllo."},
        {"{=str:?}", FrameBuilder().str("a\"b\n").bytes(), "\"a\\\"b\\n\""},
        {"{=str}", FrameBuilder().u32(2).u8(0xC3).u8(0x28).bytes(), nullptr},
        {"{=str}", FrameBuilder().u32(100).u8('a').bytes(), nullptr},
        {"{=istr}", FrameBuilder().u16(13).bytes(), "interned text"},
        {"{=istr}", FrameBuilder().u16(10).bytes(), nullptr},
        {"{=[u8]}", FrameBuilder().u32(3).u8(1).u8(2).u8(255).bytes(), "[1, 2, 255]"},
        {"{=[u8]:x}", FrameBuilder().u32(2).u8(10).u8(255).bytes(), "[a, ff]"},
        {"{=[u8]:#04x}", FrameBuilder().u32(2).u8(10).u8(255).bytes(), "[0x0a, 0xff]"},
        {"{=[u8]:a}", FrameBuilder().u32(5).u8('h').u8('"').u8('\n').u8(0).u8(0x80).bytes(), "b\"h\\\"\\n\\x00\\x80\""},
        {"{=[u8; 3]}", b({4, 5, 6}), "[4, 5, 6]"},
        {"{=[u8;2]}", b({4}), nullptr},
        {"{=u8:x} {=u8:X} {=u8:#x} {=u8:#X}", b({0xAB, 0xAB, 0xAB, 0xAB}), "ab AB 0xab 0xAB"},
        {"{=u8:b} {=u8:#b} {=u8:o} {=u8:#o}", b({5, 5, 8, 8}), "101 0b101 10 0o10"},
        {"{=u16:#06x} {=u8:08b} {=u8:4}", FrameBuilder().u16(0x1F).u8(5).u8(7).bytes(), "0x001f 00000101    7"},
        {"{=i8:x} {=i16:#x}", FrameBuilder().u8(0xFF).u16(0xFFFE).bytes(), "ff 0xfffe"},
        {"{=u32:us} {=u8:unknownhint}", FrameBuilder().u32(12).u8(3).bytes(), "12 3"},
        {"{}", FrameBuilder().u16(10).u8(0xFB).bytes(), "-5"},
        {"{=?}", FrameBuilder().u16(11).u8(3).u16(0xFFFF).bytes(), "Point { x: 3, y: -1 }"},
        {"{:?}", FrameBuilder().u16(14).u8(9).bytes(), "w9"},
        {"{=?} {=?}", FrameBuilder().u16(12).u8(0).u16(12).u8(1).u8(42).bytes(), "None Some(42)"},
        {"{=?}", FrameBuilder().u16(12).u8(2).bytes(), nullptr},
        {"{=?}", FrameBuilder().u16(1).bytes(), nullptr},      // a log statement is not a nested format
        {"{=?}", FrameBuilder().u16(99).bytes(), nullptr},     // no such entry
        {"{=?}", FrameBuilder().u16(16).u16(16).u16(16).u16(16).bytes(), nullptr},  // runs out of bytes
        {"{=[?]}", FrameBuilder().u32(3).u16(10).u8(1).u8(0xFF).u8(2).bytes(), "[1, -1, 2]"},
        {"{=[?]}", FrameBuilder().u32(0).bytes(), "[]"},
        {"{=[?]}", FrameBuilder().u32(2).u16(12).u8(1).u8(7).u8(0).bytes(), "[Some(7), None]"},
        {"{=[?]}", FrameBuilder().u32(0xFFFFFFFF).u16(17).bytes(), nullptr},  // empty elements, endless count
        {"{=[?; 2]}", FrameBuilder().u16(15).u8(1).u8(2).bytes(), "[1, 2]"},
        {"{=__internal_Debug} {=__internal_Display}", b({'a', 'b', 0xFF, 'c', 0xFF}), "ab c"},
        {"{=__internal_Debug}", b({'a', 'b'}), nullptr},
        {"{=__internal_FormatSequence}", FrameBuilder().u16(14).u8(1).u16(15).u8(2).u16(0).bytes(), "w12"},
        {"{0=0..4} {0=4..8} {1=8..16}", FrameBuilder().u8(0xA5).u8(0x34).bytes(), "5 10 52"},
        {"{0=1..3:b}", b({0x06}), "11"},
        {"{1=u8} {0=u16} {1=u8}", FrameBuilder().u16(300).u8(7).bytes(), "7 300 7"},
        {"{=u32}", b({1, 2}), nullptr},
        {"[{=u16},{=i8},{=u8},{=i8},{=u8},{=u32},{=u16},{=u8},{=u8},{=u16},{=[?]},{=str}]",
         FrameBuilder().u16(1).u8(0xC4).u8(11).u8(0xA1).u8(6).u32(123456).u16(100).u8(0).u8(0).u16(2)
             .u32(2).u16(10).u8(10).u8(0xEC).str("aa:bb:cc:dd:ee:ff").bytes(),
         "[1,-60,11,-95,6,123456,100,0,0,2,[10, -20],aa:bb:cc:dd:ee:ff]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const Table t = table_with(c.format);
        auto frame = FrameBuilder().u16(1).raw(c.args).bytes();
        frame.insert(frame.end(), 5, 0);  // trailing zeros from the stream encoding are ignored
        // With the zeros left on, {=u32} given only 01 02 would read as 513 and the case would
        // wrongly pass as well formed.
        if (c.text == nullptr) {
            // Without the padding, so that a short frame cannot be completed by it.
            auto bare = FrameBuilder().u16(1).raw(c.args).bytes();
            auto m = decode_message(t, bare);
            // The message is dereferenced only if the expectation fails, which is when there is a
            // value to print.
            EXPECT_FALSE(m.ok()) << *m;
        } else {
            auto m = decode_message(t, frame);
            // ASSERT keeps *m from being read on an error, but it also leaves the test, so later
            // cases do not run after a failure here.
            ASSERT_TRUE(m.ok()) << m.error().message();
            EXPECT_EQ(*m, c.text);
        }
    }
}

// The timestamp's eight bytes lie between the index and the arguments. If the decoder did not
// consume them, v would show the low byte of 123456789, which is 21, instead of 42.
TEST(DefmtFrame, TimestampIsConsumedAndNotShown) {
    const Table t = table_with("v={=u8}", true);
    const auto frame = FrameBuilder().u16(1).u64(123456789).u8(42).bytes();
    auto m = decode_message(t, frame);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, "v=42");
    // Four bytes cannot fill the u64 timestamp, so the frame is refused before the argument is
    // reached.
    EXPECT_FALSE(decode_message(t, FrameBuilder().u16(1).u32(1).bytes()).ok());
}

TEST(DefmtFrame, FramesThatNameNoStatementAreRefused) {
    const Table t = table_with("hello");
    // In order: no index, half an index, a nested format, an index with no entry, and an interned
    // string. The last two bytes of a valid index are not enough; its entry must be a log
    // statement.
    for (const auto& frame : {b({}), b({1}), b({10, 0}), b({99, 0}), b({13, 0})}) {
        EXPECT_FALSE(decode_message(t, frame).ok());
    }
    // Building the table succeeds although neither format can be used: an unknown type and a lone
    // closing brace come to light only when a frame names the statement.
    auto bad = Table::from_entries("4", {{1, "defmt_info", "oops {=nosuchtype}"}, {2, "defmt_info", "a } b"}});
    ASSERT_TRUE(bad.ok());
    EXPECT_FALSE(decode_message(*bad, b({1, 0})).ok());
    EXPECT_FALSE(decode_message(*bad, b({2, 0})).ok());
}

TEST(DefmtFrame, DeepNestingAndHugeMessagesAreRefused) {
    const Table t = table_with("{=?}");
    FrameBuilder deep;
    deep.u16(1);
    // Entry 16 reads another index and formats that, so this makes 100 levels that end in a valid
    // i8. The bytes are complete, which leaves the depth as the reason for refusal.
    for (int i = 0; i < 100; ++i) deep.u16(16);
    deep.u16(10).u8(1);
    auto m = decode_message(t, deep.bytes());
    EXPECT_FALSE(m.ok());

    const Table big = table_with("{=[u8]}");
    // The count matches the payload, so the frame is not short. As text, 20000 values of three
    // digits with their separators and brackets would come to 100000 characters.
    std::vector<std::uint8_t> payload(20000, 200);
    auto huge = FrameBuilder().u16(1).u32(static_cast<std::uint32_t>(payload.size())).raw(payload).bytes();
    EXPECT_FALSE(decode_message(big, huge).ok());
}

}  // namespace
