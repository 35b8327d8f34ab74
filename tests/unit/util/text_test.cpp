#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string input;
    std::string expected;
};

TEST(DebugQuote, EscapesLikeTheOneLineDebugForm) {
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"esc\x1b[31m", R"("esc\u{1b}[31m")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"zero\xe2\x80\x8bwidth", R"("zero\u{200b}width")"},
        {"bad\xff", R"("bad\u{fffd}")"},
        {"single ' quote", R"("single ' quote")"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::debug_quote(c.input), c.expected) << c.input;
}

TEST(JsonEscape, EscapesQuotesBackslashAndControls) {
    const Case cases[] = {
        {"a\"b\\c", R"(a\"b\\c)"},
        {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
        {"\x01\x1f", R"(\u0001\u001f)"},
        {std::string("\0", 1), R"(\u0000)"},
        {"/ and \x7f stay", "/ and \x7f stay"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"half \xe2\x82", "half \xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate is not UTF-8
    };
    for (const auto& c : cases) {
        std::string out;
        util::append_json_escaped(out, c.input);
        EXPECT_EQ(out, c.expected) << c.input;
    }
    std::string quoted;
    util::append_json_string(quoted, "x");
    EXPECT_EQ(quoted, "\"x\"");
}

TEST(Utf8, ValidatesStrictly) {
    EXPECT_TRUE(util::is_valid_utf8("ascii"));
    EXPECT_TRUE(util::is_valid_utf8("\xf0\x9f\x98\x80"));
    EXPECT_FALSE(util::is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(util::is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(util::is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
    EXPECT_FALSE(util::is_valid_utf8("\xe2\x82"));          // truncated
    std::string out;
    util::append_utf8(out, 0x1F600);
    EXPECT_EQ(out, "\xf0\x9f\x98\x80");
}

TEST(Trim, UsesUnicodeWhiteSpace) {
    EXPECT_EQ(util::trim("  x y \t\r\n"), "x y");
    EXPECT_EQ(util::trim("\xc2\xa0id\xe3\x80\x80"), "id");          // NO-BREAK SPACE, IDEOGRAPHIC SPACE
    EXPECT_EQ(util::trim("\xe2\x80\x8bid"), "\xe2\x80\x8bid");      // ZERO WIDTH SPACE is not White_Space
    EXPECT_EQ(util::trim("\x0b\x0c" "a\xc2\x85"), "a");             // VT, FF, NEL
    EXPECT_EQ(util::trim(""), "");
    EXPECT_EQ(util::trim(" \xe2\x80\xa8 "), "");                    // LINE SEPARATOR only
    EXPECT_EQ(util::trim(" \xff "), "\xff");                        // malformed bytes are kept
}

}  // namespace
