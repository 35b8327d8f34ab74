// Syntax: what the reader accepts and refuses, with the exact one-line error texts.
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/json_walk.hpp"

namespace {

// Reads one whole value generically, then checks that nothing follows it. Returns "ok" or
// the error text.
std::string read_whole(std::string_view text) {
    // The message comes back as an owned std::string, so it stays valid after the local reader is
    // gone.
    json::Reader r(text);
    auto v = testsupport::walk_json(r);
    // finish() runs only after a successful walk, so the first error is the one returned. For `01`
    // the walk takes `0` and succeeds, and finish() then reports the `1` at column 2. For `[01]`
    // the walk itself fails inside the array, at column 3.
    if (v) v = r.finish();
    return v ? "ok" : v.error().message();
}

// The same check through skip(), which passes over a value without handing its contents to the
// caller. finish() is still needed: in `{}{}` the first object is a complete value, and the second
// `{` comes to light when the end of the text is asked for. Keep the steps in line with
// read_whole, since the table holds one expected text for both.
std::string skip_whole(std::string_view text) {
    json::Reader r(text);
    auto v = r.skip();
    if (v) v = r.finish();
    return v ? "ok" : v.error().message();
}

// An input and the text it should lead to. Later tests reuse the struct with another meaning for
// expected: the decoded string contents, or the error of a typed read.
struct SyntaxCase {
    // A std::string rather than a C string, because an input may hold a NUL byte:
    // `std::string("{}\0", 3)` keeps all three bytes, while a plain literal would end at the NUL
    // and turn the case into the accepted `{}`.
    std::string text;
    std::string expected;  // "ok" or the whole error text
};

// Every case is read twice: value by value through the typed API, and with skip(). Both must
// agree, to the error text.
const SyntaxCase kCases[] = {
    // Accepted.
    {R"({})", "ok"},
    {R"([])", "ok"},
    {" \t\r\n{ \"a\" : [ 1 , -2.5e+3 , true , false , null , \"x\" ] } \n\t ", "ok"},
    {R"("")", "ok"},
    {R"(0)", "ok"},
    {R"(-0.0e-0)", "ok"},
    {R"({"a":{"b":{"c":[[],[{}]]}}})", "ok"},
    {R"({"a":1,"a":2})", "ok"},
    {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "ok"},
    {R"("\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00")", "ok"},
    // Empty and whitespace-only text.
    {"", "expected a value, found end of input at line 1 column 1"},
    {" \n ", "expected a value, found end of input at line 2 column 2"},
    // Structure.
    {R"({"a" 1})", "expected `:` after the key, found `1` at line 1 column 6"},
    {R"([1 2])", "expected `,` or `]`, found `2` at line 1 column 4"},
    {R"({"a":1 "b":2})", "expected `,` or `}`, found `\"` at line 1 column 8"},
    {R"([1,])", "expected a value, found `]` at line 1 column 4"},
    {R"([1,,2])", "expected a value, found `,` at line 1 column 4"},
    {R"({"a":1,})", "expected a string key, found `}` at line 1 column 8"},
    {R"({,})", "expected a string key or `}`, found `,` at line 1 column 2"},
    {R"({a:1})", "expected a string key or `}`, found `a` at line 1 column 2"},
    {R"({'a':1})", "expected a string key or `}`, found `'` at line 1 column 2"},
    {R"([1)", "expected `,` or `]`, found end of input at line 1 column 3"},
    {R"({"a":1)", "expected `,` or `}`, found end of input at line 1 column 7"},
    {R"([1}])", "expected `,` or `]`, found `}` at line 1 column 3"},
    {R"(// no comments)", "expected a value, found `/` at line 1 column 1"},
    // Literals.
    {"tru", "expected `true`, found end of input at line 1 column 4"},
    {"nul1", "expected `null`, found `1` at line 1 column 4"},
    {"True", "expected a value, found `T` at line 1 column 1"},
    {"NaN", "expected a value, found `N` at line 1 column 1"},
    // Numbers.
    {"01", "trailing characters: expected the end of the text, found `1` at line 1 column 2"},
    {"[01]", "expected `,` or `]`, found `1` at line 1 column 3"},
    {"-", "expected a digit, found end of input at line 1 column 2"},
    {"-a", "expected a digit, found `a` at line 1 column 2"},
    {"+1", "expected a value, found `+` at line 1 column 1"},
    {".5", "expected a value, found `.` at line 1 column 1"},
    {"1.", "expected a digit after `.`, found end of input at line 1 column 3"},
    {"1.e3", "expected a digit after `.`, found `e` at line 1 column 3"},
    {"1e", "expected a digit in the exponent, found end of input at line 1 column 3"},
    {"1e+", "expected a digit in the exponent, found end of input at line 1 column 4"},
    {"0x10", "trailing characters: expected the end of the text, found `x` at line 1 column 2"},
    // Strings.
    {R"("abc)", "expected `\"` closing the string, found end of input at line 1 column 5"},
    {R"("\q")", "expected an escape character (one of \" \\ / b f n r t u) after `\\`, found `q` at line 1 column 3"},
    {R"("\u12")", "expected four hex digits after `\\u`, found `\"` at line 1 column 6"},
    {R"("\u12G4")", "expected four hex digits after `\\u`, found `G` at line 1 column 6"},
    {R"("\ud83d")", "expected `\\u` with a low surrogate after a high surrogate, found `\"` at line 1 column 8"},
    {R"("\ud83dx")", "expected `\\u` with a low surrogate after a high surrogate, found `x` at line 1 column 8"},
    {R"("\ud83d\u0041")", "expected a low surrogate after a high surrogate, found `\\u0041` at line 1 column 8"},
    {R"("\udc00")", "expected a high surrogate before a low one, found a lone low surrogate `\\udc00` at line 1 column 2"},
    {"\"a\nb\"", "expected a control character written as an escape, found control character U+000A at line 1 column 3"},
    {"\"a\tb\"", "expected a control character written as an escape, found control character U+0009 at line 1 column 3"},
    {"\"\xff\"", "expected valid UTF-8 in a string, found invalid UTF-8 byte 0xFF at line 1 column 2"},
    {"\"\xc0\x80\"", "expected valid UTF-8 in a string, found invalid UTF-8 byte 0xC0 at line 1 column 2"},
    {"\"\xed\xa0\x80\"", "expected valid UTF-8 in a string, found invalid UTF-8 byte 0xED at line 1 column 2"},
    {"\"\xe2\x82\"", "expected valid UTF-8 in a string, found invalid UTF-8 byte 0xE2 at line 1 column 2"},
    {"\"\xf4\x90\x80\x80\"", "expected valid UTF-8 in a string, found invalid UTF-8 byte 0xF4 at line 1 column 2"},
    // Outside strings.
    {"\xc3\xa9", "expected a value, found character U+00E9 at line 1 column 1"},
    {"[\x01]", "expected a value, found control character U+0001 at line 1 column 2"},
    {"\xef\xbb\xbf{}", "expected a value, found character U+FEFF at line 1 column 1"},
    // Trailing text.
    {"{} x", "trailing characters: expected the end of the text, found `x` at line 1 column 4"},
    {"{}{}", "trailing characters: expected the end of the text, found `{` at line 1 column 3"},
    {"1 2", "trailing characters: expected the end of the text, found `2` at line 1 column 3"},
    {"[]\n]", "trailing characters: expected the end of the text, found `]` at line 2 column 1"},
    {std::string("{}\0", 3), "trailing characters: expected the end of the text, found control character U+0000 at line 1 column 3"},
    // Lines and columns: lines counted by line feeds, columns in characters.
    {"{\n  \"a\": 1,\n  \"b\": tru\n}", "expected `true`, found control character U+000A at line 3 column 11"},
    {"[\"\xc3\xa9\xc3\xa9\", x]", "expected a value, found `x` at line 1 column 8"},
    {"[\r\n\r\n  ,]", "expected a value, found `,` at line 3 column 3"},
};

// EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows all the cases
// that differ. The label in the output tells which of the two paths strayed from the table.
TEST(ReaderSyntax, ReadAndSkipAgreeOnEveryCase) {
    for (const auto& c : kCases) {
        EXPECT_EQ(read_whole(c.text), c.expected) << "read: " << c.text;
        EXPECT_EQ(skip_whole(c.text), c.expected) << "skip: " << c.text;
    }
}

TEST(ReaderSyntax, EveryErrorIsOneLineEndingInLineAndColumn) {
    // Lines and columns count from 1, so neither number may start with a zero. The `$` ties the
    // pattern to the end of the message, so anything written after the column fails it.
    const std::regex tail(" at line [1-9][0-9]* column [1-9][0-9]*$");
    for (const auto& c : kCases) {
        // Accepted cases yield no message, hence no position to look for.
        if (c.expected == "ok") continue;
        // One path is enough here, because the test above already holds skip() to the same texts.
        const auto text = read_whole(c.text);
        // Input can carry a line break into the error. Where `tru` is followed by a line feed, the
        // offending character must be named as U+000A and not copied raw, or the message would
        // span two lines. The tail pattern alone would miss a break earlier in the message.
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_TRUE(std::regex_search(text, tail)) << text;
    }
}

TEST(ReaderSyntax, StringsAreDecoded) {
    const SyntaxCase cases[] = {
        {R"("plain")", "plain"},
        {R"("")", ""},
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00!")", "\xf0\x9f\x98\x80!"},
        {R"("x\u0000y")", std::string("x\0y", 3)},
        {"\"raw \xe2\x82\xac and \\n\"", "raw \xe2\x82\xac and \n"},
    };
    for (const auto& c : cases) {
        json::Reader r(c.text);
        auto s = r.read_string();
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(s) << c.text << ": " << s.error().message();
        EXPECT_EQ(*s, c.expected) << c.text;
    }
}

TEST(ReaderSyntax, KeysAreDecodedAndComparedByteForByte) {
    json::Reader r(R"({"\u0064evice":1,"Device":2,"device ":3})");
    ASSERT_TRUE(r.begin_object("object"));
    std::vector<std::string> keys;
    for (;;) {
        // The result has two layers: the outer one tells success from a syntax error, the inner
        // one is empty once the object has ended. Test them in that order before `**key` reaches
        // the key's text.
        auto key = r.next_key();
        ASSERT_TRUE(key) << key.error().message();
        if (!*key) break;
        // The key is stored as a string of its own before the reader moves on.
        keys.emplace_back(**key);
        // The value has to be consumed before the next key can be asked for; skip() does so
        // without caring about its type.
        ASSERT_TRUE(r.skip());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"device", "Device", "device "}));
    // Passes only if the closing `}` was already consumed when next_key() reported the end.
    EXPECT_TRUE(r.finish());
}

// The skip() and finish() after the peek prove that nothing was consumed. Had peek() taken the `[`
// of `[1]`, skip() would read just the `1` and finish() would stop at the `]`. The space before
// `null` shows that leading whitespace does not hide the kind.
TEST(ReaderSyntax, PeekNamesTheNextKindWithoutConsumingIt) {
    const std::pair<std::string, json::Kind> cases[] = {
        {" null", json::Kind::null},     {"true", json::Kind::boolean}, {"false", json::Kind::boolean},
        {"-1", json::Kind::number},      {"7", json::Kind::number},     {"\"s\"", json::Kind::string},
        {"[1]", json::Kind::array},      {"{}", json::Kind::object},
    };
    for (const auto& [text, kind] : cases) {
        json::Reader r(text);
        auto k = r.peek();
        ASSERT_TRUE(k) << text;
        EXPECT_EQ(*k, kind) << text;
        EXPECT_TRUE(r.skip()) << text;
        EXPECT_TRUE(r.finish()) << text;
    }
}

// Asks for a string where the text holds something else. Scalars other than null are quoted in the
// message, arrays and objects are named by kind alone, and the position is where the value starts,
// so ` true` gives column 2.
TEST(ReaderSyntax, InvalidTypeNamesWhatWasFoundAndWhatWasExpected) {
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, so it is
    // reported as floating point though it has no fraction. The sixty nines are too large in the
    // same way; the message keeps 40 of them and adds the three bytes of a UTF-8 ellipsis.
    const SyntaxCase cases[] = {
        {"null", "invalid type: null, expected string at line 1 column 1"},
        {" true", "invalid type: boolean `true`, expected string at line 1 column 2"},
        {"false", "invalid type: boolean `false`, expected string at line 1 column 1"},
        {"12", "invalid type: integer `12`, expected string at line 1 column 1"},
        {"-12", "invalid type: integer `-12`, expected string at line 1 column 1"},
        {"1.5", "invalid type: floating point `1.5`, expected string at line 1 column 1"},
        {"18446744073709551616", "invalid type: floating point `18446744073709551616`, expected string at line 1 column 1"},
        {"[\"a\"]", "invalid type: array, expected string at line 1 column 1"},
        {"{}", "invalid type: object, expected string at line 1 column 1"},
        // A malformed value is a syntax error, not a type error.
        {"tx", "expected `true`, found `x` at line 1 column 2"},
        {"-x", "expected a digit, found `x` at line 1 column 2"},
        // A long number is shortened in the text.
        {std::string(60, '9'), "invalid type: floating point `" + std::string(40, '9') + "\xe2\x80\xa6`, expected string at line 1 column 1"},
    };
    for (const auto& c : cases) {
        json::Reader r(c.text);
        auto s = r.read_string();
        // An ASSERT, because the next line reads the error, which exists only if the read failed.
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().message(), c.expected);
    }
}

}  // namespace
