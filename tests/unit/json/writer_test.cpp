// The compact writer, byte for byte.
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace probe_ns {

// A record type of the caller's, written through the writer's write_json hook.
struct Board {
    std::string id;
    // An empty baud is written as `null`; the member is not left out.
    std::optional<std::uint32_t> baud;
};

// Must stay in Board's own namespace, where argument-dependent lookup finds it from inside the
// writer's templates. It has to write exactly one complete value, as the writer places it after a
// key or between list commas.
void write_json(json::Writer& w, const Board& b) {
    w.begin_object().member("id", b.id).member("baud", b.baud).end_object();
}

}  // namespace probe_ns

namespace {

TEST(Writer, CallerTypesNestInOptionalsAndLists) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.member("boards", std::vector<probe_ns::Board>{{"a", 115200}, {"b", std::nullopt}});
    w.member("none", std::vector<probe_ns::Board>{});
    w.member("one", std::optional<probe_ns::Board>{probe_ns::Board{"c", 1}});
    w.member("absent", std::optional<probe_ns::Board>{});
    w.end_object();
    EXPECT_EQ(out, R"({"boards":[{"id":"a","baud":115200},{"id":"b","baud":null}],"none":[],)"
                   R"("one":{"id":"c","baud":1},"absent":null})");
}

// Whole numbers keep a `.0`, and NaN and the infinities become `null`, since JSON has no way to
// write them.
TEST(Writer, FloatsInTheirShortestRoundTripForm) {
    struct Case {
        float value;
        const char* expected;
    };
    const Case cases[] = {
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f / 3.0f, "0.33333334"},
        {0.00024414062f, "0.00024414062"},
        {1e-5f, "1e-05"},
        {100.0f, "100.0"},
        {-2.5f, "-2.5"},
        {3.4028235e38f, "3.4028235e+38"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::append_f32(out, c.value);
        EXPECT_EQ(out, c.expected);
        // `null` is no number to read back, and NaN would not compare equal to itself anyway.
        if (!std::isfinite(c.value)) continue;
        // What is written reads back to the same float.
        json::Reader r(out);
        float back = 0;
        ASSERT_TRUE(r.read(back)) << out;
        // -0.0f equals 0.0f in this comparison, so the sign of zero is checked by the text above
        // alone.
        EXPECT_EQ(back, c.value) << out;
    }
}

// Widening 0.1f to double exposes its rounding as 0.10000000149011612, which is why floats have
// their own append_f32 to get `0.1`.
TEST(Writer, DoublesInTheirShortestRoundTripForm) {
    struct Case {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {1.0, "1.0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {1e21, "1e+21"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::append_f64(out, c.value);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(Writer, CompactRecordsInTheCallersOrder) {
    // Starts non-empty to show that the writer appends and leaves existing text alone.
    std::string out = "prefix:";
    json::Writer w(out);
    w.begin_object();
    w.member("event", "progress");
    // key() writes the name alone, so a value must follow; here it is an object, which the first
    // of the two end_object() calls below closes.
    w.key("data").begin_object();
    w.member("device", std::string("tty\"ACM0\""));
    w.member("progress", 0.5f);
    w.member("note", std::optional<std::string>{});
    w.member("baud", std::optional<std::uint32_t>{921600});
    w.member("count", std::uint64_t{18446744073709551615ULL});
    // The lowest 64-bit value is built by subtraction, because 9223372036854775808 does not fit a
    // long long before the minus applies.
    w.member("delta", std::int64_t{-9223372036854775807LL - 1});
    // An 8-bit integer must come out as the number 255, not as a character.
    w.member("small", std::uint8_t{255});
    w.member("ok", true);
    w.member("list", std::vector<std::string>{"a", "b"});
    w.member("empty", std::vector<std::uint32_t>{});
    w.key("nested").begin_array().begin_object().end_object().begin_array().end_array().null().end_array();
    w.member_null("gone");
    // raw() inserts the text as it stands, without quotes or escaping, so the caller must pass
    // valid JSON.
    w.key("raw").raw(R"({"x":1})");
    w.end_object();
    w.end_object();
    EXPECT_EQ(out,
              R"(prefix:{"event":"progress","data":{"device":"tty\"ACM0\"","progress":0.5,"note":null,)"
              R"("baud":921600,"count":18446744073709551615,"delta":-9223372036854775808,"small":255,)"
              R"("ok":true,"list":["a","b"],"empty":[],"nested":[{},[],null],"gone":null,"raw":{"x":1}}})");
}

TEST(Writer, StringsAreEscaped) {
    struct Case {
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"/ \x7f \xc3\xa9", "\"/ \x7f \xc3\xa9\""},
    };
    for (const auto& c : cases) {
        std::string out;
        json::Writer w(out);
        w.begin_array().value(c.value).end_array();
        EXPECT_EQ(out, "[" + c.expected + "]");
    }
    std::string out;
    // Keys are escaped like values. The temporary writer lasts until the end of the statement, and
    // the text remains in out.
    json::Writer(out).begin_object().member("k\"ey", 1).end_object();
    EXPECT_EQ(out, R"({"k\"ey":1})");
}

}  // namespace
