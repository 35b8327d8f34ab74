// Record reading on top of the pull reader: fields met once, required fields, unknown keys,
// the array form, held values read later, and the nesting limit.
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A record with two required fields and two optional ones, read the way the wire records are.
struct Probe {
    std::string device;
    std::uint32_t rate = 0;
    std::optional<std::uint32_t> baud;
    std::vector<std::string> tags;

    bool operator==(const Probe&) const = default;
};

constexpr std::string_view kProbeFields[] = {"device", "rate", "baud", "tags"};

util::Result<Probe> read_probe(json::Reader& r) {
    Probe out;
    auto kind = r.peek();
    if (!kind) return std::move(kind).error();
    if (*kind == json::Kind::array) {
        auto n = r.read_tuple("Probe", 4, "Probe with 4 elements", [&](std::size_t i) -> util::Result<void> {
            switch (i) {
                case 0: return r.read(out.device);
                case 1: return r.read(out.rate);
                case 2: return r.read(out.baud);
                default: return r.read(out.tags);
            }
        });
        if (!n) return std::move(n).error();
        if (*n < 2) return r.invalid_length(*n, "Probe with 4 elements");
        return out;
    }
    json::FieldSet seen(kProbeFields);
    auto res = r.read_object("Probe", seen, [&](std::size_t field) -> util::Result<void> {
        switch (field) {
            case 0: return r.read(out.device);
            case 1: return r.read(out.rate);
            case 2: return r.read(out.baud);
            default: return r.read(out.tags);
        }
    });
    if (!res) return std::move(res).error();
    if (auto missing = seen.first_missing({0, 1})) return r.missing_field(*missing);
    return out;
}

std::string outcome(std::string_view text) {
    json::Reader r(text);
    auto p = read_probe(r);
    if (!p) return p.error().message();
    if (auto f = r.finish(); !f) return f.error().message();
    std::string s = "ok " + p->device + " " + std::to_string(p->rate) + " " +
                    (p->baud ? std::to_string(*p->baud) : "none") + " [";
    for (const auto& t : p->tags) s += t + ";";
    return s + "]";
}

struct RecordCase {
    std::string text;
    std::string expected;
};

TEST(ReaderRecords, ObjectForm) {
    const RecordCase cases[] = {
        {R"({"device":"a","rate":1})", "ok a 1 none []"},
        {R"({"rate":1,"device":"a","baud":null,"tags":[]})", "ok a 1 none []"},
        {R"({"tags":["x",""],"baud":921600,"rate":0,"device":""})", "ok  0 921600 [x;;]"},
        // Unknown keys of any shape and depth are skipped, also when repeated.
        {R"({"x":1,"device":"a","x":[1,{"y":null}],"rate":1,"Device":"b","z":{"a":[[]]}})", "ok a 1 none []"},
        // A field met twice, in either order of the fields, is refused at the second key.
        {R"({"device":"a","device":"b","rate":1})", "duplicate field `device` at line 1 column 15"},
        {R"({"rate":1,"device":"a","rate":2})", "duplicate field `rate` at line 1 column 24"},
        {R"({"device":"a","rate":1,"baud":null,"baud":1})", "duplicate field `baud` at line 1 column 36"},
        // ... before its value is read, however broken that is.
        {R"({"device":"a","device":!!!)", "duplicate field `device` at line 1 column 15"},
        // The first fault wins: a broken unknown value before the duplicate.
        {R"({"device":"a","junk":[1,,],"device":"b"})", "expected a value, found `,` at line 1 column 25"},
        // Missing fields are checked at the closing brace, in declaration order.
        {R"({})", "missing field `device` at line 1 column 2"},
        {R"({"rate":1})", "missing field `device` at line 1 column 10"},
        {R"({"device":"a"})", "missing field `rate` at line 1 column 14"},
        {"{\n  \"baud\": 1\n}", "missing field `device` at line 3 column 1"},
        // Values are read by their field's type.
        {R"({"device":null,"rate":1})", "invalid type: null, expected string at line 1 column 11"},
        {R"({"device":"a","rate":null})", "invalid type: null, expected u32 at line 1 column 22"},
        {R"({"device":"a","rate":1,"baud":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 31"},
        {R"({"device":"a","rate":1,"tags":null})", "invalid type: null, expected a list of strings at line 1 column 31"},
        {R"({"device":"a","rate":1,"tags":["x",null]})", "invalid type: null, expected string at line 1 column 36"},
        // Not an object or array at all.
        {R"("Probe")", "invalid type: string, expected Probe at line 1 column 1"},
        {R"(null)", "invalid type: null, expected Probe at line 1 column 1"},
        // Trailing text after the record.
        {R"({"device":"a","rate":1} {})", "trailing characters: expected the end of the text, found `{` at line 1 column 25"},
        {"{\"device\":\"a\",\"rate\":1}\r\n\t ", "ok a 1 none []"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(ReaderRecords, ArrayFormDirect) {
    const RecordCase cases[] = {
        {R"(["a",1])", "ok a 1 none []"},
        {R"(["a",1,null,["t"]])", "ok a 1 none [t;]"},
        {R"(["a",1,5])", "ok a 1 5 []"},
        {R"(["a"])", "invalid length 1, expected Probe with 4 elements at line 1 column 5"},
        {R"([])", "invalid length 0, expected Probe with 4 elements at line 1 column 2"},
        // More elements than fields: the text goes on where the record should have ended.
        {R"(["a",1,null,[],"extra"])", "trailing characters: expected `]`, found `\"` at line 1 column 16"},
        // A trailing comma: found where the bracket should be.
        {R"(["a",1,null,[],])", "trailing characters: expected `]`, found `,` at line 1 column 15"},
        {"[\"a\",1,null,[] ,\n ]", "trailing characters: expected `]`, found `,` at line 1 column 16"},
        {R"([null,1])", "invalid type: null, expected string at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// A frame {"data":<payload>,"cmd":"probe"} with the payload held until the tag is read; every
// error in the payload is reported where the reader stood after the tag.
std::string held_outcome(const std::string& payload) {
    const std::string text = "{\"data\":" + payload + ",\n \"cmd\":\"probe\"}";
    json::Reader r(text);
    if (auto b = r.begin_object("frame"); !b) return b.error().message();
    auto key = r.next_key();
    if (!key) return key.error().message();
    auto held = r.capture();
    if (!held) return held.error().message();
    key = r.next_key();
    if (!key) return key.error().message();
    if (auto tag = r.read_string(); !tag) return tag.error().message();
    json::Reader inner = r.open_held(*held);
    EXPECT_TRUE(inner.held());
    auto p = read_probe(inner);
    if (!p) return p.error().message();
    if (auto end = r.next_key(); !end || *end) return "frame not closed";
    if (auto f = r.finish(); !f) return f.error().message();
    return "ok " + p->device + " " + std::to_string(p->rate) + (p->baud ? " " + std::to_string(*p->baud) : " none");
}

TEST(ReaderRecords, HeldValueReadsLikeTheDirectFormWithTheOuterPosition) {
    const RecordCase cases[] = {
        {R"({"device":"a","rate":1,"x":[{"y":[]}]})", "ok a 1 none"},
        {R"(["a",7,9])", "ok a 7 9"},
        {R"({"device":"a","device":"b","rate":1})", "duplicate field `device` at line 2 column 15"},
        {R"({"rate":1})", "missing field `device` at line 2 column 15"},
        {R"({"device":"a","rate":1.5})", "invalid type: floating point `1.5`, expected u32 at line 2 column 15"},
        {R"(["a"])", "invalid length 1, expected Probe with 4 elements at line 2 column 15"},
        // Too many elements count every element instead of pointing at trailing text.
        {R"(["a",1,null,[],"e",{"f":[]}])", "invalid length 6, expected Probe with 4 elements at line 2 column 15"},
        // A syntax error in the held payload is reported where it is, before the tag is seen.
        {R"({"device":"a","rate":1,"x":[1,,]})", "expected a value, found `,` at line 1 column 39"},
    };
    for (const auto& c : cases) EXPECT_EQ(held_outcome(c.text), c.expected) << c.text;
}

}  // namespace

namespace probe_ns {

// A record type of the caller's, read through the reader's read_json hook.
struct Size {
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
};

util::Result<void> read_json(json::Reader& r, Size& out) {
    static constexpr std::string_view names[] = {"width", "height"};
    json::FieldSet seen(names);
    return r.read_object("Size", seen, [&](std::size_t f) { return f == 0 ? r.read(out.width) : r.read(out.height); });
}

}  // namespace probe_ns

namespace {

TEST(ReaderRecords, CallerTypesNestInOptionalsAndLists) {
    const std::string text = R"({"one":{"width":640},"none":null,"many":[{},{"height":480}]})";
    json::Reader r(text);
    std::optional<probe_ns::Size> one, none = probe_ns::Size{};
    std::vector<probe_ns::Size> many;
    static constexpr std::string_view names[] = {"one", "none", "many"};
    json::FieldSet seen(names);
    auto res = r.read_object("Sizes", seen, [&](std::size_t f) -> util::Result<void> {
        if (f == 0) return r.read(one);
        if (f == 1) return r.read(none);
        return r.read(many);
    });
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->width, 640u);
    EXPECT_EQ(one->height, std::nullopt);
    EXPECT_FALSE(none);
    ASSERT_EQ(many.size(), 2u);
    EXPECT_EQ(many[1].height, 480u);

    json::Reader bad(R"({"one":[1]})");
    json::FieldSet seen_again(names);
    auto refused = bad.read_object("Sizes", seen_again, [&](std::size_t) { return bad.read(one); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid type: array, expected Size at line 1 column 8");
}

TEST(ReaderRecords, UnexpectedNamesWhatWasFound) {
    const RecordCase cases[] = {
        {"null", "expected a wire name, found null at line 1 column 1"},
        {"[1]", "expected a wire name, found array at line 1 column 1"},
        {"4", "expected a wire name, found integer `4` at line 1 column 1"},
        {"nul", "expected `null`, found end of input at line 1 column 4"},
    };
    for (const auto& c : cases) {
        json::Reader r(c.text);
        EXPECT_EQ(r.unexpected("a wire name").message(), c.expected) << c.text;
    }
}

TEST(ReaderRecords, UnknownVariantListsTheNamesOnOneLine) {
    constexpr std::string_view names[] = {"claim", "release", "flash"};
    const RecordCase cases[] = {
        {R"("clam")", "unknown variant `clam`, expected one of `claim`, `release`, `flash` at line 1 column 1"},
        {R"(  "Claim")", "unknown variant `Claim`, expected one of `claim`, `release`, `flash` at line 1 column 3"},
        {R"(" claim")", "unknown variant ` claim`, expected one of `claim`, `release`, `flash` at line 1 column 1"},
        // A name that would break the line is shown with its control characters escaped.
        {R"("a\nb\u0000\u2028")", "unknown variant `a\\u{a}b\\u{0}\\u{2028}`, expected one of `claim`, `release`, `flash` at line 1 column 1"},
    };
    for (const auto& c : cases) {
        json::Reader r(c.text);
        auto name = r.read_string_view();
        ASSERT_TRUE(name) << c.text;
        EXPECT_EQ(r.unknown_variant(*name, names).message(), c.expected);
    }
    EXPECT_EQ(json::unknown_variant_message("x", names), "unknown variant `x`, expected one of `claim`, `release`, `flash`");
}

TEST(ReaderRecords, FieldSetTracksFieldsMetAndTheFirstMissing) {
    constexpr std::string_view names[] = {"wifi", "collection", "csi", "mode"};
    json::FieldSet seen(names);
    EXPECT_EQ(seen.find("csi"), 2u);
    EXPECT_EQ(seen.find("CSI"), json::FieldSet::npos);
    EXPECT_EQ(seen.first_missing({0, 1, 2}), "wifi");
    EXPECT_TRUE(seen.insert(0));
    EXPECT_FALSE(seen.insert(0));
    EXPECT_TRUE(seen.insert(2));
    EXPECT_EQ(seen.first_missing({0, 1, 2}), "collection");
    EXPECT_EQ(seen.first_missing({2, 0}), std::nullopt);
}

// ---- Nesting ----------------------------------------------------------------------------

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Reads every container through the reading API, as typed readers do.
util::Result<void> read_nested(json::Reader& r) {
    if (auto b = r.begin_array("array"); !b) return b;
    for (;;) {
        auto more = r.next_element();
        if (!more) return std::move(more).error();
        if (!*more) return {};
        if (auto v = read_nested(r); !v) return v;
    }
}

TEST(ReaderNesting, ReadContainersStopAtLevel128) {
    for (std::size_t levels : {1u, 126u, 127u}) {
        const std::string text = nested_arrays(levels);
        json::Reader r(text);
        EXPECT_TRUE(read_nested(r)) << levels;
        EXPECT_TRUE(r.finish()) << levels;
    }
    const std::string text = nested_arrays(128);
    json::Reader r(text);
    auto res = read_nested(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "nesting too deep: expected at most 127 levels, found level 128 at line 1 column 128");
}

TEST(ReaderNesting, LevelsCountFromTheFramesOwnObject) {
    // The frame object is level 1, so a payload may hold 126 more levels.
    for (std::size_t levels : {126u, 127u}) {
        const std::string text = "{\"data\":" + nested_arrays(levels) + "}";
        json::Reader r(text);
        ASSERT_TRUE(r.begin_object("frame"));
        ASSERT_TRUE(r.next_key());
        auto res = read_nested(r);
        EXPECT_EQ(res.ok(), levels == 126) << levels;
        // A held payload is limited the same way, content under any key included.
        json::Reader again(text);
        ASSERT_TRUE(again.begin_object("frame"));
        ASSERT_TRUE(again.next_key());
        auto held = again.capture();
        EXPECT_EQ(held.ok(), levels == 126) << levels;
        if (!held) {
            EXPECT_EQ(held.error().message(),
                      "nesting too deep: expected at most 127 levels, found level 128 at line 1 column 135");
        }
    }
}

TEST(ReaderNesting, SkippedValuesHaveNoLimitAndNoRecursion) {
    constexpr std::size_t levels = 1'000'000;
    const std::string text = R"({"device":"a","junk":)" + nested_arrays(levels) + R"(,"rate":1})";
    EXPECT_EQ(outcome(text), "ok a 1 none []");

    // Deep but broken: still validated to the end.
    const std::string broken = R"({"device":"a","junk":)" + std::string(levels, '[') + "1,}" + R"(,"rate":1})";
    EXPECT_EQ(outcome(broken), "expected a value, found `}` at line 1 column 1000024");

    // Deep mixed objects and arrays.
    std::string mixed = R"({"device":"a","rate":2,"junk":)";
    for (std::size_t i = 0; i < levels / 2; ++i) mixed += R"({"k":[)";
    for (std::size_t i = 0; i < levels / 2; ++i) mixed += "]}";
    mixed += "}";
    EXPECT_EQ(outcome(mixed), "ok a 2 none []");
}

}  // namespace
