/*
 * Reads JSON text by pulling one value at a time from the input, without building a tree. Callers
 * open a container, loop over next_key or next_element and consume one value after each; finish
 * then checks that only whitespace is left. pos_ is the next unread byte and token_ the start of
 * the token most errors point at, while depth_ and first_ follow the open containers. Strings
 * without escapes come back as views of the input; those with escapes are decoded into the shared
 * scratch_ buffer, which the next such string overwrites.
 */
#include "json/reader.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "util/text.hpp"

namespace json {

namespace {

// Counted in bytes. Number lexemes are pure ASCII, so a cut at this length cannot split a
// character.
constexpr std::size_t kMaxLexemeShown = 40;

// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
constexpr auto kPlainAscii = [] {
    std::array<bool, 256> table{};
    // The range runs through 0x7F, so DEL counts as plain, as JSON allows. Bytes below 0x20 stay
    // false because JSON wants them escaped, and bytes from 0x80 up stay false so that lex_string
    // sends them through its UTF-8 check.
    for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = false;
    table['\\'] = false;
    return table;
}();

// Exactly the four whitespace characters of JSON. std::isspace would also accept vertical tab and
// form feed, and it depends on the locale.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes exactly `width` uppercase digits, highest first, padded with zeros: 0xA with width 4
// starts at shift 12 and gives 000A. Bits above the width are dropped, so callers choose a width
// that holds the value.
std::string hex_code(char32_t cp, int width) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += digits[(cp >> shift) & 0xF];
    return out;
}

// Shows a name inside an error text on one line: control and line-breaking characters become
// \u{hex}, everything else stays as it is.
void append_one_line(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        auto cp = util::decode_utf8(text, pos);
        if (!cp) {
            // A byte that does not decode is shown as the replacement character; stepping over
            // that single byte keeps the loop moving and lets decoding resume at the next one.
            out += "\\u{fffd}";
            ++pos;
            continue;
        }
        // Covers the C0 and C1 controls and DEL, plus the Unicode line and paragraph separators,
        // which would also break the one-line form.
        const bool control = *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F) || *cp == 0x2028 || *cp == 0x2029;
        if (!control) {
            out.append(text.substr(start, pos - start));
            continue;
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        // Digits come out lowest first, so each goes in front of the others: 0x1B gives b, then
        // 1b. Zero yields no digit at all, which is why the empty case is filled in afterwards.
        for (char32_t v = *cp; v != 0; v >>= 4) hex.insert(hex.begin(), digits[v & 0xF]);
        if (hex.empty()) hex = "0";
        out += "\\u{";
        out += hex;
        out += '}';
    }
}

// Keeps an error readable when a number runs to hundreds of digits: a 50-digit lexeme shows its
// first 40 digits and an ellipsis, while one of exactly 40 is shown whole.
std::string shown_lexeme(std::string_view lexeme) {
    if (lexeme.size() <= kMaxLexemeShown) return std::string(lexeme);
    constexpr std::string_view ellipsis = "\xE2\x80\xA6";
    std::string out;
    out.reserve(kMaxLexemeShown + ellipsis.size());
    out.append(lexeme.substr(0, kMaxLexemeShown)).append(ellipsis);
    return out;
}

// Gives -1 for anything that is not a hex digit, so callers must test the sign before shifting the
// result into a code unit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- FieldSet ------------------------------------------------------------------------------

std::size_t FieldSet::find(std::string_view key) const {
    // A linear scan that returns the position in names_, the same index that insert, contains and
    // first_missing work with. An unlisted key gives npos, which must not be passed on to insert.
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == key) return i;
    }
    return npos;
}

// Each field owns one bit of seen_, so index has to be below 64; a larger shift is undefined. A
// false result means the field was already recorded, which is how a caller detects a duplicate
// key.
bool FieldSet::insert(std::size_t index) {
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen_ & bit) return false;
    seen_ |= bit;
    return true;
}

// Reports the first gap in the order of `required`, not in the order of names_, so the caller's
// list decides which field is named when several are missing.
std::optional<std::string_view> FieldSet::first_missing(std::initializer_list<std::size_t> required) const {
    for (std::size_t index : required) {
        if (!contains(index)) return names_[index];
    }
    return std::nullopt;
}

// `given` comes from the input and is escaped to stay on one line; the expected names are inserted
// as they are. Given x and the names a and b, the text reads: unknown variant `x`, expected one of
// `a`, `b`.
std::string unknown_variant_message(std::string_view given, std::span<const std::string_view> expected) {
    std::string out = "unknown variant `";
    append_one_line(out, given);
    out += "`, expected one of ";
    bool first = true;
    for (auto name : expected) {
        if (!first) out += ", ";
        first = false;
        out += '`';
        out += name;
        out += '`';
    }
    return out;
}

// ---- Reader: positions and errors --------------------------------------------------------

Reader::Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

// Derives line and column by scanning from the start of the text, so no counters have to be kept
// while reading. The cost grows with the offset, which is acceptable because it is paid when a
// position is asked for, not per token.
Position Reader::position_at(std::size_t offset) const {
    // A reader made by open_held sees only a slice of the text, so offsets in it would give
    // misleading positions; the position fixed at its creation is used instead.
    if (fixed_position_) return *fixed_position_;
    // An offset past the end is pulled back to the end, so the scans below stay within the text.
    if (offset > text_.size()) offset = text_.size();
    Position p;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text_[i] == '\n') {
            ++p.line;
            // The column restarts after the newline. Only '\n' ends a line, so the '\r' of a CRLF
            // pair counts as a character of the line it closes.
            line_start = i + 1;
        }
    }
    for (std::size_t i = line_start; i < offset; ++i) {
        // Count characters: every byte but UTF-8 continuation bytes starts one.
        if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++p.column;
    }
    return p;
}

// Refers to the start of the latest token, not to pos_, which may already be past it.
Position Reader::position() const { return position_at(token_); }

// The common end of the error builders here: it appends the position, so messages passed in must
// not carry one themselves.
util::Error Reader::error_at(std::size_t offset, std::string_view message) const {
    const Position p = position_at(offset);
    std::string text(message);
    text += " at line ";
    text += std::to_string(p.line);
    text += " column ";
    text += std::to_string(p.column);
    return util::Error(std::move(text));
}

namespace {

// What stands at `offset`, for the "found" part of a syntax error.
std::string found_at(std::string_view text, std::size_t offset) {
    // The end of the text is tested first, because syntax errors are often raised with an offset
    // equal to the text's size, where there is no byte to read.
    if (offset >= text.size()) return "end of input";
    const auto c = static_cast<unsigned char>(text[offset]);
    if (c > 0x20 && c < 0x7F) return std::string("`") + static_cast<char>(c) + "`";
    if (c < 0x80) return "control character U+" + hex_code(c, 4);
    std::size_t pos = offset;
    // Decoding works on a local copy of the offset. Code points up to U+FFFF get four digits and
    // higher ones six, so 0x1F600 shows as U+01F600.
    if (auto cp = util::decode_utf8(text, pos)) return "character U+" + hex_code(*cp, *cp > 0xFFFF ? 6 : 4);
    return "invalid UTF-8 byte 0x" + hex_code(c, 2);
}

}  // namespace

// Points at `at`, the byte that broke the grammar, which can lie deep inside a token; the semantic
// errors below point at token_ instead.
util::Error Reader::syntax_error(std::string_view expected, std::size_t at) const {
    std::string message = "expected ";
    message += expected;
    message += ", found ";
    message += found_at(text_, at);
    return error_at(at, message);
}

// Lets a caller reject a value it has already read: reading moves pos_ past a scalar but leaves
// token_ at its start, so the message still points at the value.
util::Error Reader::error(std::string_view message) const { return error_at(token_, message); }

// Right after next_key has reported the end of an object, token_ stands on the closing brace, so
// that is where the missing field is reported.
util::Error Reader::missing_field(std::string_view name) const {
    std::string message = "missing field `";
    message += name;
    message += '`';
    return error_at(token_, message);
}

// Must be raised before the member's value is read, while token_ still stands on the repeated key;
// reading the value moves token_ on.
util::Error Reader::duplicate_field(std::string_view name) const {
    std::string message = "duplicate field `";
    message += name;
    message += '`';
    return error_at(token_, message);
}

util::Error Reader::unknown_variant(std::string_view given, std::span<const std::string_view> expected) const {
    return error_at(token_, unknown_variant_message(given, expected));
}

// `length` is the count actually found, such as the one count_remaining_elements returns, and
// `expected` is free text describing what was wanted.
util::Error Reader::invalid_length(std::size_t length, std::string_view expected) const {
    std::string message = "invalid length ";
    message += std::to_string(length);
    message += ", expected ";
    message += expected;
    return error_at(token_, message);
}

util::Error Reader::trailing_characters() {
    skip_ws();
    std::size_t at = pos_;
    // In `[1, ]` the bracket is at offset 4. Walking back over the space reaches the comma at
    // offset 2, and that comma is blamed, since it is what promised another element.
    if (depth_ > 0 && at < text_.size() && text_[at] == ']') {
        // A comma before the closing bracket: the comma stands where the bracket should.
        std::size_t back = at;
        while (back > 0 && is_ws(text_[back - 1])) --back;
        if (back > 0 && text_[back - 1] == ',') at = back - 1;
    }
    // token_ moves along with the reported offset, so a later position() agrees with this message.
    token_ = at;
    std::string message = "trailing characters: expected ";
    message += depth_ == 0 ? "the end of the text" : "`]`";
    message += ", found ";
    message += found_at(text_, at);
    return error_at(at, message);
}

// Describes the value at token_ (already peeked) without consuming it. When the value's own
// first token is malformed, that syntax error is returned instead.
std::string Reader::describe_next() {
    const char c = text_[token_];
    switch (c) {
        case 'n': return "null";
        case 't': return "boolean `true`";
        case 'f': return "boolean `false`";
        case '"': return "string";
        case '[': return "array";
        case '{': return "object";
        default: break;
    }
    // lex_number works at pos_ and advances it, so pos_ is lent to it and put back; describing a
    // value must leave it unread.
    const std::size_t saved = pos_;
    pos_ = token_;
    auto lexed = lex_number();
    pos_ = saved;
    if (!lexed) return "number";
    std::string_view lexeme = text_.substr(lexed->begin, lexed->end - lexed->begin);
    bool floating = lexed->fraction_or_exponent;
    if (!floating) {
        const bool negative = lexeme.front() == '-';
        std::uint64_t magnitude = 0;
        auto digits = lexeme.substr(negative ? 1 : 0);
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        (void)ptr;
        // Follows the same rule as read_number: an integer outside the 64-bit ranges is treated as
        // floating. 18446744073709551616, one past the unsigned maximum, is therefore described as
        // floating point although it has no fraction.
        floating = ec != std::errc() || (negative && magnitude > (std::uint64_t{1} << 63));
    }
    return (floating ? "floating point `" : "integer `") + shown_lexeme(lexeme) + "`";
}

// Checks the first token of the value at token_ (already peeked): a malformed literal or
// number is reported as the syntax error it is, before any type error.
std::optional<util::Error> Reader::check_next_token() {
    const char c = text_[token_];
    if (c == 'n' || c == 't' || c == 'f') {
        const std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
        // Only the letters of the word are compared, so `nul` is caught here but `nullx` passes
        // and its x is left to whatever reads on. Since a mismatch is already known,
        // expect_literal is certain to return an error that can be taken.
        if (text_.substr(token_, word.size()) != word) {
            const std::size_t saved = pos_;
            auto r = expect_literal(word, token_);
            pos_ = saved;
            return std::move(r).error();
        }
    } else if (c == '-' || is_digit(c)) {
        const std::size_t saved = pos_;
        pos_ = token_;
        auto lexed = lex_number();
        pos_ = saved;
        if (!lexed) return std::move(lexed).error();
    }
    return std::nullopt;
}

// Peeks again so that token_ stands on the offending value, which is harmless because peek
// consumes only whitespace. The order matters: a malformed token such as `-x` must come out as a
// syntax error, not as a number of the wrong type.
util::Error Reader::invalid_type(std::string_view expected) {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (auto bad = check_next_token()) return std::move(*bad);
    std::string message = "invalid type: ";
    message += describe_next();
    message += ", expected ";
    message += expected;
    return error_at(token_, message);
}

// Works like invalid_type but words the message as expected and found, without calling it a type
// mismatch.
util::Error Reader::unexpected(std::string_view expected) {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (auto bad = check_next_token()) return std::move(*bad);
    std::string message = "expected ";
    message += expected;
    message += ", found ";
    message += describe_next();
    return error_at(token_, message);
}

// ---- Reader: tokens ------------------------------------------------------------------------

void Reader::skip_ws() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Classifies the next value by its first byte alone, so `tru` still counts as a boolean and fails
// only when it is read. Afterwards pos_ and token_ both stand on that byte, which the read
// functions rely on; repeated calls give the same answer.
util::Result<Kind> Reader::peek() {
    skip_ws();
    token_ = pos_;
    if (pos_ >= text_.size()) return syntax_error("a value", pos_);
    switch (text_[pos_]) {
        case 'n': return Kind::null;
        case 't':
        case 'f': return Kind::boolean;
        case '"': return Kind::string;
        case '[': return Kind::array;
        case '{': return Kind::object;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': return Kind::number;
        default: return syntax_error("a value", pos_);
    }
}

// Names the first byte that differs, so `nulx` is reported at the x. pos_ moves only after the
// whole word has matched.
util::Result<void> Reader::expect_literal(std::string_view word, std::size_t at) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (at + i >= text_.size() || text_[at + i] != word[i]) {
            std::string expected = "`";
            expected += word;
            expected += '`';
            return syntax_error(expected, at + i);
        }
    }
    pos_ = at + word.size();
    return {};
}

// Checks before counting: with max_depth_ 2 the third nested container is refused as level 3 and
// depth_ stays at 2. The matching decrement happens in next_key or next_element when the closing
// bracket is read.
util::Result<void> Reader::enter(std::size_t at) {
    if (depth_ >= max_depth_) {
        return error_at(at, "nesting too deep: expected at most " + std::to_string(max_depth_) +
                                " levels, found level " + std::to_string(depth_ + 1));
    }
    ++depth_;
    return {};
}

// Checks the string in full either way. With decode off it returns an empty view and leaves
// scratch_ untouched, so skipping a value does not disturb a key or string still held from there.
// With decode on, a view into scratch_ lasts until the next string with escapes is decoded.
util::Result<std::string_view> Reader::lex_string(bool decode) {
    // pos_ stands on the opening quote.
    ++pos_;
    const std::size_t begin = pos_;
    // Start of the stretch not yet copied to scratch_. Plain text is copied in whole runs when an
    // escape or the closing quote ends it, not byte by byte.
    std::size_t run = pos_;
    bool escaped = false;
    const std::size_t n = text_.size();
    for (;;) {
        // The plain run: printable ASCII and valid UTF-8.
        while (pos_ < n) {
            const char* p = text_.data() + pos_;
            const char* const end = text_.data() + n;
            while (p != end && kPlainAscii[static_cast<unsigned char>(*p)]) ++p;
            pos_ = static_cast<std::size_t>(p - text_.data());
            // Stops at the end or at an ASCII byte needing attention: a quote, a backslash or a
            // control character. Other bytes begin a multi-byte character, which is decoded to
            // validate it before the plain scan resumes.
            if (p == end || static_cast<unsigned char>(*p) < 0x80) break;
            if (!util::decode_utf8(text_, pos_)) return syntax_error("valid UTF-8 in a string", pos_);
        }
        if (pos_ >= n) return syntax_error("`\"` closing the string", pos_);
        const char c = text_[pos_];
        if (c == '"') {
            std::string_view out;
            if (!escaped) {
                // No escape was seen, so the raw bytes are already the value and can be returned
                // as a slice of the input without copying.
                out = text_.substr(begin, pos_ - begin);
            } else {
                // The text after the last escape has not been copied yet; without this step
                // `a\nbc` would lose its bc.
                if (decode) scratch_.append(text_.substr(run, pos_ - run));
                out = scratch_;
            }
            ++pos_;
            return decode ? out : std::string_view{};
        }
        if (c != '\\') return syntax_error("a control character written as an escape", pos_);
        // An escape.
        if (decode) {
            // Cleared at the first escape only, so later escapes in the same string append to what
            // is already decoded.
            if (!escaped) scratch_.clear();
            scratch_.append(text_.substr(run, pos_ - run));
        }
        escaped = true;
        // Kept so that an error about a lone low surrogate can point at the start of its escape
        // after pos_ has moved past it.
        const std::size_t backslash = pos_;
        ++pos_;
        if (pos_ >= n) return syntax_error("an escape character after `\\`", pos_);
        char out = 0;
        switch (text_[pos_]) {
            case '"': out = '"'; break;
            case '\\': out = '\\'; break;
            case '/': out = '/'; break;
            case 'b': out = '\b'; break;
            case 'f': out = '\f'; break;
            case 'n': out = '\n'; break;
            case 'r': out = '\r'; break;
            case 't': out = '\t'; break;
            case 'u': break;
            default: return syntax_error("an escape character (one of \" \\ / b f n r t u) after `\\`", pos_);
        }
        if (out != 0) {
            if (decode) scratch_ += out;
            ++pos_;
            run = pos_;
            continue;
        }
        // \uXXXX, possibly a surrogate pair.
        auto read_hex4 = [&](std::size_t at) -> std::optional<char32_t> {
            if (at + 4 > n) return std::nullopt;
            char32_t v = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                const int h = hex_value(text_[at + i]);
                if (h < 0) return std::nullopt;
                v = (v << 4) | static_cast<char32_t>(h);
            }
            return v;
        };
        auto bad_hex_at = [&](std::size_t at) {
            std::size_t i = at;
            while (i < n && i < at + 4 && hex_value(text_[i]) >= 0) ++i;
            return i;
        };
        ++pos_;  // past 'u'
        auto unit = read_hex4(pos_);
        if (!unit) return syntax_error("four hex digits after `\\u`", bad_hex_at(pos_));
        pos_ += 4;
        char32_t cp = *unit;
        // A low surrogate is only valid as the second half of a pair, and pairs are consumed
        // together below, so one met here has no partner.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return error_at(backslash, "expected a high surrogate before a low one, found a lone low surrogate `\\u" +
                                           std::string(text_.substr(backslash + 2, 4)) + "`");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                return syntax_error("`\\u` with a low surrogate after a high surrogate", pos_);
            }
            auto low = read_hex4(pos_ + 2);
            if (!low) return syntax_error("four hex digits after `\\u`", bad_hex_at(pos_ + 2));
            if (*low < 0xDC00 || *low > 0xDFFF) {
                return error_at(pos_, "expected a low surrogate after a high surrogate, found `\\u" +
                                          std::string(text_.substr(pos_ + 2, 4)) + "`");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            // Steps over the six bytes of the second escape: the backslash, the u and four digits.
            pos_ += 6;
        }
        if (decode) util::append_utf8(scratch_, cp);
        // The next run starts after the escape, so its raw spelling is not copied in addition to
        // the decoded character.
        run = pos_;
    }
}

// Walks the JSON number grammar from pos_ and records where the number ends, without computing a
// value. On failure pos_ stays at the bad byte, so callers that only look ahead restore it
// themselves.
util::Result<Reader::Lexed> Reader::lex_number() {
    Lexed out;
    out.begin = pos_;
    const std::size_t n = text_.size();
    if (pos_ < n && text_[pos_] == '-') ++pos_;
    if (pos_ >= n || !is_digit(text_[pos_])) return syntax_error("a digit", pos_);
    // JSON forbids leading zeros, so a zero ends the integer part at once. In `012` the lexeme is
    // 0, and the 1 is left to be rejected by whatever reads next.
    if (text_[pos_] == '0') {
        ++pos_;
    } else {
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < n && text_[pos_] == '.') {
        ++pos_;
        if (pos_ >= n || !is_digit(text_[pos_])) return syntax_error("a digit after `.`", pos_);
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        // Marks the number as non-integer by its spelling, not its value: 1.0 and 1e2 both count
        // as floating.
        out.fraction_or_exponent = true;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= n || !is_digit(text_[pos_])) return syntax_error("a digit in the exponent", pos_);
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        out.fraction_or_exponent = true;
    }
    out.end = pos_;
    return out;
}

// ---- Reader: containers --------------------------------------------------------------------

util::Result<void> Reader::begin_object(std::string_view expected) {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (*kind != Kind::object) return invalid_type(expected);
    if (auto r = enter(pos_); !r) return r;
    ++pos_;
    // One flag serves all nesting levels. The first next_key or next_element clears it, so once a
    // nested container has been read it is false again, which is right for the parent: that one is
    // already past its first entry.
    first_ = true;
    return {};
}

// Each call returns a key with its colon consumed, or nothing once the closing brace has been
// read. The caller must consume the value before calling again, because the next call expects a
// comma or a brace.
util::Result<std::optional<std::string_view>> Reader::next_key() {
    assert(depth_ > 0);  // an object is open
    skip_ws();
    const bool first = first_;
    first_ = false;
    if (pos_ < text_.size() && text_[pos_] == '}') {
        // Leaves token_ on the brace, which gives errors raised after the loop, such as a missing
        // field, a sensible place.
        token_ = pos_;
        ++pos_;
        --depth_;
        return std::optional<std::string_view>{};
    }
    if (!first) {
        if (pos_ >= text_.size() || text_[pos_] != ',') return syntax_error("`,` or `}`", pos_);
        ++pos_;
        // A brace right after the comma is not accepted: `{"a":1,}` fails below, asking for a
        // string key.
        skip_ws();
    }
    token_ = pos_;
    if (pos_ >= text_.size() || text_[pos_] != '"') {
        return syntax_error(first ? "a string key or `}`" : "a string key", pos_);
    }
    auto key = lex_string(true);
    if (!key) return std::move(key).error();
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != ':') return syntax_error("`:` after the key", pos_);
    ++pos_;
    // The key may live in scratch_, so compare or copy it before reading a value that could be a
    // string with escapes.
    return std::optional<std::string_view>{*key};
}

util::Result<void> Reader::begin_array(std::string_view expected) {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (*kind != Kind::array) return invalid_type(expected);
    if (auto r = enter(pos_); !r) return r;
    ++pos_;
    first_ = true;
    return {};
}

// A true result means that an element is due, not that one is there: for `[1,]` the comma is
// consumed and true returned, and the following read fails on the bracket, or trailing_characters
// reports the comma.
util::Result<bool> Reader::next_element() {
    assert(depth_ > 0);  // an array is open
    skip_ws();
    const bool first = first_;
    first_ = false;
    if (pos_ < text_.size() && text_[pos_] == ']') {
        token_ = pos_;
        ++pos_;
        --depth_;
        return false;
    }
    if (!first) {
        if (pos_ >= text_.size() || text_[pos_] != ',') return syntax_error("`,` or `]`", pos_);
        ++pos_;
    }
    return true;
}

// ---- Reader: scalars -----------------------------------------------------------------------

util::Result<bool> Reader::try_null() {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (*kind != Kind::null) return false;
    if (auto r = expect_literal("null", token_); !r) return std::move(r).error();
    return true;
}

util::Result<void> Reader::read_null(std::string_view expected) {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (*kind != Kind::null) return invalid_type(expected);
    return expect_literal("null", token_);
}

util::Result<bool> Reader::read_bool() {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (*kind != Kind::boolean) return invalid_type("bool");
    // peek looked only at the first letter, so that letter picks the word and expect_literal
    // checks the rest.
    const bool value = text_[token_] == 't';
    if (auto r = expect_literal(value ? "true" : "false", token_); !r) return std::move(r).error();
    return value;
}

// Avoids a copy, but the view may point into scratch_ and then lasts only until the next string
// with escapes is decoded. Use read_string to keep the text.
util::Result<std::string_view> Reader::read_string_view() {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (*kind != Kind::string) return invalid_type("string");
    return lex_string(true);
}

util::Result<std::string> Reader::read_string() {
    auto view = read_string_view();
    if (!view) return std::move(view).error();
    return std::string(*view);
}

// Sorts the number into three kinds and keeps its spelling in lexeme, so that callers can quote it
// or parse it as floating point without losing digits.
util::Result<Number> Reader::read_number() {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (*kind != Kind::number) return invalid_type("a number");
    auto lexed = lex_number();
    if (!lexed) return std::move(lexed).error();
    Number out;
    out.lexeme = text_.substr(lexed->begin, lexed->end - lexed->begin);
    if (lexed->fraction_or_exponent) {
        out.kind = NumberKind::floating;
        return out;
    }
    const bool negative = out.lexeme.front() == '-';
    const std::string_view digits = out.lexeme.substr(negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)ptr;
    // The digits were already validated by lex_number, so the only failure left is a magnitude
    // that exceeds 64 bits.
    if (ec != std::errc()) {
        out.kind = NumberKind::floating;  // beyond 64 bits
        return out;
    }
    constexpr std::uint64_t i64_limit = std::uint64_t{1} << 63;
    if (negative) {
        if (magnitude > i64_limit) {
            out.kind = NumberKind::floating;
            return out;
        }
        out.kind = NumberKind::negative_integer;
        // The magnitude 2^63 does not fit a positive int64, so it cannot be converted and then
        // negated; the minimum is named directly. Smaller magnitudes are negated as usual.
        out.signed_value = magnitude == i64_limit ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
        return out;
    }
    out.kind = NumberKind::unsigned_integer;
    out.unsigned_value = magnitude;
    // Filled in as a convenience when the value fits. From 2^63 up only unsigned_value holds the
    // number, so callers needing a signed result must check the range first.
    if (magnitude < i64_limit) out.signed_value = static_cast<std::int64_t>(magnitude);
    return out;
}

namespace {

// `what` brings its own colon and space. The wording of the kind matches describe_next, so errors
// raised before and after reading a number look alike.
std::string number_message(std::string_view what, const Number& n, std::string_view expected) {
    std::string message(what);
    message += n.kind == NumberKind::floating ? "floating point `" : "integer `";
    message += shown_lexeme(n.lexeme);
    message += "`, expected ";
    message += expected;
    return message;
}

}  // namespace

// Checks the kind before read_number so that a mismatch names the wanted type, such as u8, and not
// just a number. `out` is written only on success.
template <class T>
util::Result<void> Reader::read_unsigned(T& out, std::string_view type) {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (*kind != Kind::number) return invalid_type(type);
    auto n = read_number();
    if (!n) return std::move(n).error();
    if (n->kind == NumberKind::floating) return error_at(token_, number_message("invalid type: ", *n, type));
    // "-0" is zero and fits; every other negative integer does not.
    const bool negative = n->kind == NumberKind::negative_integer;
    // 300 read as u8 exceeds 255 and becomes an invalid value, whereas 3.0 was already refused
    // above as an invalid type.
    if ((negative && n->signed_value != 0) || n->unsigned_value > std::numeric_limits<T>::max()) {
        return error_at(token_, number_message("invalid value: ", *n, type));
    }
    out = static_cast<T>(n->unsigned_value);
    return {};
}

template <class T>
util::Result<void> Reader::read_signed(T& out, std::string_view type) {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (*kind != Kind::number) return invalid_type(type);
    auto n = read_number();
    if (!n) return std::move(n).error();
    if (n->kind == NumberKind::floating) return error_at(token_, number_message("invalid type: ", *n, type));
    // Each kind is compared in its own signedness. Casting the maximum to uint64 keeps both sides
    // unsigned, so a number above the int64 range, such as 2^63, is refused and not wrapped to a
    // negative one.
    const bool fits = n->kind == NumberKind::negative_integer
                          ? n->signed_value >= std::numeric_limits<T>::min()
                          : n->unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (!fits) return error_at(token_, number_message("invalid value: ", *n, type));
    out = n->kind == NumberKind::negative_integer ? static_cast<T>(n->signed_value)
                                                  : static_cast<T>(n->unsigned_value);
    return {};
}

util::Result<void> Reader::read(bool& out) {
    auto v = read_bool();
    if (!v) return std::move(v).error();
    out = *v;
    return {};
}

// Copies straight from the view into the caller's string, so storage it already has can be reused
// and nothing refers to scratch_ afterwards.
util::Result<void> Reader::read(std::string& out) {
    auto v = read_string_view();
    if (!v) return std::move(v).error();
    out.assign(v->data(), v->size());
    return {};
}

util::Result<void> Reader::read(std::uint8_t& out) { return read_unsigned(out, "u8"); }
util::Result<void> Reader::read(std::uint16_t& out) { return read_unsigned(out, "u16"); }
util::Result<void> Reader::read(std::uint32_t& out) { return read_unsigned(out, "u32"); }
util::Result<void> Reader::read(std::uint64_t& out) { return read_unsigned(out, "u64"); }
util::Result<void> Reader::read(std::int32_t& out) { return read_signed(out, "i32"); }
util::Result<void> Reader::read(std::int64_t& out) { return read_signed(out, "i64"); }

namespace {

template <class F>
bool parse_float(std::string_view lexeme, F& out) {
    F value{};
    auto [ptr, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
    (void)ptr;
    // from_chars gives the same error for values too large and too small, so the number is parsed
    // again as a double to tell them apart. For a float, 1e-50 comes back as a double below 1 and
    // narrows to zero, while 1e50 is refused.
    if (ec == std::errc::result_out_of_range) {
        // Too small to represent is read as zero; too large is refused.
        double wide = 0;
        auto [p2, ec2] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), wide);
        (void)p2;
        if (ec2 == std::errc() && std::isfinite(wide) && std::fabs(wide) < 1.0) {
            out = static_cast<F>(wide);
            return true;
        }
        if (ec2 == std::errc::result_out_of_range) {
            // Even a double cannot hold it: tell tiny from huge by the exponent's sign.
            const auto e = lexeme.find_first_of("eE");
            if (e != std::string_view::npos && e + 1 < lexeme.size() && lexeme[e + 1] == '-') {
                // For -1e-400 the negative exponent marks the value as tiny, and the zero keeps
                // the number's minus sign. 1e400 has no minus after the e and falls through to the
                // refusal.
                out = lexeme.front() == '-' ? F(-0.0) : F(0.0);
                return true;
            }
        }
        return false;
    }
    if (ec != std::errc() || !std::isfinite(value)) return false;
    out = value;
    return true;
}

}  // namespace

util::Result<void> Reader::read(float& out) {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (*kind != Kind::number) return invalid_type("f32");
    auto n = read_number();
    if (!n) return std::move(n).error();
    // Uses the lexeme whatever kind read_number assigned, so integers are accepted too, including
    // those beyond 64 bits.
    if (!parse_float(n->lexeme, out)) return error_at(token_, number_message("invalid value: ", *n, "f32"));
    return {};
}

// Same path as the float overload, with the range of a double as the limit.
util::Result<void> Reader::read(double& out) {
    auto kind = peek();
    if (!kind) return std::move(kind).error();
    if (*kind != Kind::number) return invalid_type("f64");
    auto n = read_number();
    if (!n) return std::move(n).error();
    if (!parse_float(n->lexeme, out)) return error_at(token_, number_message("invalid value: ", *n, "f64"));
    return {};
}

// ---- Reader: skipping and capturing --------------------------------------------------------

// Validates one value without recursion. `limit` is how many more containers may be open at
// once inside it (counting its own); skipping passes no limit.
util::Result<void> Reader::skip_value(std::size_t limit) {
    std::string open;  // '{' or '[' per open container, innermost last
    const std::size_t n = text_.size();
    // Shared by the first member of an object and those after a comma, so both leave pos_ where
    // the member's value begins.
    auto key_and_colon = [&]() -> util::Result<void> {
        skip_ws();
        if (pos_ >= n || text_[pos_] != '"') return syntax_error("a string key", pos_);
        if (auto r = lex_string(false); !r) return std::move(r).error();
        skip_ws();
        if (pos_ >= n || text_[pos_] != ':') return syntax_error("`:` after the key", pos_);
        ++pos_;
        return {};
    };
    for (;;) {
        // A value starts here.
        skip_ws();
        if (pos_ >= n) return syntax_error("a value", pos_);
        const char c = text_[pos_];
        bool closed = true;  // whether a complete value was just read
        if (c == '{' || c == '[') {
            if (open.size() >= limit) {
                // Only capture passes a limit that can be reached, and it is the room left under
                // max_depth_. With a maximum of 4 and one container open the room is 3, so a
                // fourth container inside would be level 5, as the message says.
                return error_at(pos_, "nesting too deep: expected at most " + std::to_string(max_depth_) +
                                          " levels, found level " + std::to_string(max_depth_ + 1));
            }
            open += c;
            ++pos_;
            skip_ws();
            const char close = c == '{' ? '}' : ']';
            if (pos_ < n && text_[pos_] == close) {
                ++pos_;
                open.pop_back();
            } else if (c == '{') {
                // Checked ahead of key_and_colon because a closing brace would also have been
                // valid here, and the message should say so.
                if (pos_ >= n || text_[pos_] != '"') return syntax_error("a string key or `}`", pos_);
                if (auto r = key_and_colon(); !r) return r;
                closed = false;
            } else {
                // A non-empty array needs no further preparation: the next round of the outer loop
                // reads its first element.
                closed = false;
            }
        } else if (c == '"') {
            if (auto r = lex_string(false); !r) return std::move(r).error();
        } else if (c == 't') {
            if (auto r = expect_literal("true", pos_); !r) return r;
        } else if (c == 'f') {
            if (auto r = expect_literal("false", pos_); !r) return r;
        } else if (c == 'n') {
            if (auto r = expect_literal("null", pos_); !r) return r;
        } else if (c == '-' || is_digit(c)) {
            if (auto r = lex_number(); !r) return std::move(r).error();
        } else {
            return syntax_error("a value", pos_);
        }
        if (!closed) continue;
        // After a complete value: close containers or move to the next member or element.
        for (;;) {
            if (open.empty()) return {};
            skip_ws();
            const bool object = open.back() == '{';
            if (pos_ < n && text_[pos_] == (object ? '}' : ']')) {
                ++pos_;
                open.pop_back();
                continue;
            }
            if (pos_ >= n || text_[pos_] != ',') return syntax_error(object ? "`,` or `}`" : "`,` or `]`", pos_);
            ++pos_;
            if (object) {
                if (auto r = key_and_colon(); !r) return r;
            }
            // Back to the outer loop, which insists on a value. That is how `[1,]` is refused: the
            // bracket after the comma is not the start of one.
            break;
        }
    }
}

// Suits unknown fields: the value must still be valid JSON, but its nesting is not held to
// max_depth_.
util::Result<void> Reader::skip() {
    skip_ws();
    token_ = pos_;
    return skip_value(std::numeric_limits<std::size_t>::max());
}

util::Result<RawValue> Reader::capture() {
    skip_ws();
    token_ = pos_;
    const std::size_t begin = pos_;
    // The subtraction is guarded because the sizes are unsigned: a depth at or above the maximum
    // leaves no room and must not wrap to a huge number. Scalars can still be captured then.
    const std::size_t room = max_depth_ > depth_ ? max_depth_ - depth_ : 0;
    if (auto r = skip_value(room); !r) return std::move(r).error();
    // The slice refers to the input and copies nothing, so the input has to outlive it. The
    // current depth goes along so that a later reader can count nesting from there.
    return RawValue{text_.substr(begin, pos_ - begin), depth_};
}

// Starts a separate reader over a captured value and leaves this one unmoved. Continuing from the
// captured depth applies the same nesting limit as reading in place would.
Reader Reader::open_held(const RawValue& value) const {
    Reader held(value.text, max_depth_);
    held.depth_ = value.depth;
    // Errors in the held value point to where this reader stands now, not to where the value was
    // captured. If this reader is itself a held one, its fixed position is passed down.
    held.fixed_position_ = fixed_position_ ? *fixed_position_ : position_at(pos_);
    return held;
}

// Call it after next_element has returned true and before that element is read, with `already`
// counting the elements before it. For `[1,2,3]` with two read, it skips the 3, sees the bracket
// and returns 3, the full length for invalid_length.
util::Result<std::size_t> Reader::count_remaining_elements(std::size_t already) {
    std::size_t count = already;
    for (;;) {
        if (auto r = skip(); !r) return std::move(r).error();
        ++count;
        auto more = next_element();
        if (!more) return std::move(more).error();
        if (!*more) return count;
    }
}

// Without this call, anything after the top-level value would go unnoticed, since the read
// functions stop right behind what they consume.
util::Result<void> Reader::finish() {
    skip_ws();
    if (pos_ != text_.size()) return trailing_characters();
    return {};
}

}  // namespace json
