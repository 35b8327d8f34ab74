// Typed number reads: integers without fraction or exponent within their width, floats in range.
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace {

// One row for check. The outcome is compared as a whole, so a changed wording or column fails a
// row just as a changed value does.
struct NumberCase {
    std::string text;
    std::string expected;  // "ok <value>" or the error text
};

// Reads one T from the start of the text, then asks finish to confirm that nothing follows.
// Success and both kinds of failure become one string, which lets a single table mix them. A
// failed read returns first, so its message wins over any trailing text.
template <class T>
std::string outcome(const std::string& text) {
    json::Reader r(text);
    T value{};
    auto res = r.read(value);
    if (!res) return res.error().message();
    if (auto f = r.finish(); !f) return f.error().message();
    std::ostringstream s;
    // A stream prints a one-byte integer as a character, so 255 would come out as a raw byte; the
    // cast makes it a number. It suits unsigned bytes only: a signed -1 would print as 4294967295.
    if constexpr (sizeof(T) == 1) {
        s << "ok " << static_cast<unsigned>(value);
    } else {
        // Nine significant digits tell any two floats apart, which is why 0.1 shows as
        // 0.100000001. Doubles are cut to the same length, and integers are unaffected.
        s.precision(9);
        s << "ok " << value;
    }
    return s.str();
}

// T appears in no parameter, so each call must name it. Rows are labelled by their input text, and
// a mismatch does not stop the rest.
template <class T>
void check(const std::vector<NumberCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.text), c.expected) << c.text;
}

// Two kinds of refusal: an integer outside the width is an invalid value, while a fraction or
// exponent is an invalid type even when the number is whole, as in 6.0 or 0E0. Minus zero is in
// range and reads as 0.
TEST(ReaderNumbers, U8) {
    check<std::uint8_t>({
        {"0", "ok 0"},
        {"255", "ok 255"},
        {"-0", "ok 0"},
        {"256", "invalid value: integer `256`, expected u8 at line 1 column 1"},
        {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 1"},
        {"6.0", "invalid type: floating point `6.0`, expected u8 at line 1 column 1"},
        {"1e2", "invalid type: floating point `1e2`, expected u8 at line 1 column 1"},
        {"0E0", "invalid type: floating point `0E0`, expected u8 at line 1 column 1"},
        {"\"6\"", "invalid type: string, expected u8 at line 1 column 1"},
        {"null", "invalid type: null, expected u8 at line 1 column 1"},
        {"true", "invalid type: boolean `true`, expected u8 at line 1 column 1"},
        {"[6]", "invalid type: array, expected u8 at line 1 column 1"},
    });
}

TEST(ReaderNumbers, U16) {
    check<std::uint16_t>({
        {"65535", "ok 65535"},
        {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 1"},
        {"-1", "invalid value: integer `-1`, expected u16 at line 1 column 1"},
    });
}

// A number is classed by 64-bit range before the width is checked. 4294967296 fits 64 bits, so it
// stays an integer and fails by value; -9223372036854775809 is one below -2^63, so it is classed
// as floating and fails by type.
TEST(ReaderNumbers, U32) {
    check<std::uint32_t>({
        {"921600", "ok 921600"},
        {"4294967295", "ok 4294967295"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
        {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 1"},
        {"-9223372036854775809", "invalid type: floating point `-9223372036854775809`, expected u32 at line 1 column 1"},
        {"921600.0", "invalid type: floating point `921600.0`, expected u32 at line 1 column 1"},
        {"\"921600\"", "invalid type: string, expected u32 at line 1 column 1"},
        {"18446744073709551616", "invalid type: floating point `18446744073709551616`, expected u32 at line 1 column 1"},
    });
}

// Here the width equals the classing limit: 2^64 - 1 is accepted and the next integer is already
// floating, so only negative numbers can give the invalid value message.
TEST(ReaderNumbers, U64) {
    check<std::uint64_t>({
        {"18446744073709551615", "ok 18446744073709551615"},
        {"18446744073709551616", "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 1"},
        {"99999999999999999999999", "invalid type: floating point `99999999999999999999999`, expected u64 at line 1 column 1"},
        {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 1"},
        {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 1"},
    });
}

TEST(ReaderNumbers, I32) {
    check<std::int32_t>({
        {"-2147483648", "ok -2147483648"},
        {"2147483647", "ok 2147483647"},
        {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 1"},
        {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 1"},
        {"-1.5", "invalid type: floating point `-1.5`, expected i32 at line 1 column 1"},
    });
}

// The two ends fail differently. 9223372036854775808 is too large for i64 but still fits an
// unsigned 64-bit integer, so it is an invalid value; one below the minimum fits neither and is
// reported as floating point.
TEST(ReaderNumbers, I64) {
    check<std::int64_t>({
        {"-9223372036854775808", "ok -9223372036854775808"},
        {"9223372036854775807", "ok 9223372036854775807"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1"},
        {"-9223372036854775809", "invalid type: floating point `-9223372036854775809`, expected i64 at line 1 column 1"},
        {"1e0", "invalid type: floating point `1e0`, expected i64 at line 1 column 1"},
    });
}

// Integer text is accepted for floats. 3.4028234e38 rounds to the largest float, 1e39 is refused
// instead of becoming infinity, and 1e-50 quietly becomes 0.
TEST(ReaderNumbers, F32) {
    check<float>({
        {"1", "ok 1"},
        {"0.1", "ok 0.100000001"},
        {"-2.5e3", "ok -2500"},
        {"3.4028234e38", "ok 3.40282347e+38"},
        {"1e39", "invalid value: floating point `1e39`, expected f32 at line 1 column 1"},
        {"1e-50", "ok 0"},
        {"\"1\"", "invalid type: string, expected f32 at line 1 column 1"},
    });
}

// 2^64 is too large for the integer reads but fine here. Overflow is refused with either sign,
// underflow is not.
TEST(ReaderNumbers, F64) {
    check<double>({
        {"18446744073709551616", "ok 1.84467441e+19"},
        {"1e308", "ok 1e+308"},
        {"1e309", "invalid value: floating point `1e309`, expected f64 at line 1 column 1"},
        {"-1e400", "invalid value: floating point `-1e400`, expected f64 at line 1 column 1"},
        {"1e-400", "ok 0"},
        {"null", "invalid type: null, expected f64 at line 1 column 1"},
    });
}

TEST(ReaderNumbers, ClassificationKeepsTheLexeme) {
    struct Kinds {
        std::string text;
        json::NumberKind kind;
    };
    const Kinds cases[] = {
        {"0", json::NumberKind::unsigned_integer},
        {"18446744073709551615", json::NumberKind::unsigned_integer},
        {"18446744073709551616", json::NumberKind::floating},
        {"-9223372036854775808", json::NumberKind::negative_integer},
        {"-9223372036854775809", json::NumberKind::floating},
        {"6.0", json::NumberKind::floating},
        {"1E+2", json::NumberKind::floating},
    };
    for (const auto& c : cases) {
        // The padding proves that leading space is skipped and that neither space ends up in the
        // lexeme.
        const std::string text = " " + c.text + " ";
        json::Reader r(text);
        auto n = r.read_number();
        ASSERT_TRUE(n) << c.text;
        EXPECT_EQ(n->kind, c.kind) << c.text;
        EXPECT_EQ(n->lexeme, c.text);
    }
    json::Reader r("-42");
    auto n = r.read_number();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->signed_value, -42);
}

TEST(ReaderNumbers, ErrorPointsAtTheValueInsideARecord) {
    json::Reader r("{\n  \"channel\": 256\n}");
    ASSERT_TRUE(r.begin_object("WifiView"));
    auto key = r.next_key();
    // Two checks: the first is for a read error, the second for the end of the object, which
    // next_key reports as success without a key.
    ASSERT_TRUE(key && *key);
    std::uint8_t channel = 0;
    auto res = r.read(channel);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "invalid value: integer `256`, expected u8 at line 2 column 14");
}

}  // namespace
