/*
 * Decodes, checks and writes UTF-8, and builds trimming, quoting and escaping on top of that. The
 * readers go through decode_utf8, which moves the position only past a well-formed character; a
 * caller that carries on after a refusal must step over one byte itself or it would loop forever.
 * The append functions add to the caller's string and leave what it already holds. No state is
 * kept between calls.
 */
#include "util/text.hpp"

#include <array>

namespace util {

// On nullopt, at the end of the text or at a malformed sequence, `pos` is unchanged.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
    const auto n = text.size();
    if (pos >= n) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len;
    char32_t cp;
    char32_t min;
    // The high bits of the first byte give the length, its low bits start the value. `min` is the
    // smallest code point that needs this length. E2 82 AC starts with 2, then becomes 0x82 and
    // finally 0x20AC.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // Checked before the loop, so a sequence cut off by the end of the text is never read past it.
    if (pos + static_cast<std::size_t>(len) > n) return std::nullopt;
    for (int i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + static_cast<std::size_t>(i)]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates. C0 80 decodes to 0, below the
    // minimum 0x80, so a NUL cannot hide in two bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    pos += static_cast<std::size_t>(len);
    return cp;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Fast path for ASCII runs.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!decode_utf8(text, pos)) return false;
    }
    return true;
}

// Does not check `cp`: a surrogate would be written in three bytes, so the caller must pass a
// valid code point to get valid UTF-8.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_unicode_whitespace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// The result is a view into `text` and lives no longer than its storage. For "  a b  " `start` is
// 2 and `end` goes to 3 after the a and to 5 after the b, which leaves "a b". Text that is all
// blank gives an empty view.
std::string_view trim(std::string_view text) {
    // Leading.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t pos = start;
        auto cp = decode_utf8(text, pos);
        // A malformed byte also ends the leading blanks, so it is kept.
        if (!cp || !is_unicode_whitespace(*cp)) break;
        start = pos;
    }
    // Trailing: walk forward remembering where the last non-blank character ended.
    std::size_t end = start;
    std::size_t pos = start;
    while (pos < text.size()) {
        auto cp = decode_utf8(text, pos);
        if (!cp) {
            ++pos;  // malformed byte: keep it
            end = pos;
            continue;
        }
        if (!is_unicode_whitespace(*cp)) end = pos;
    }
    return text.substr(start, end - start);
}

namespace {

constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                       '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Characters the debug form writes as \u{..}: controls and invisible format characters.
bool needs_debug_escape(char32_t cp) {
    // The last test catches the final two code points of every plane, such as 0x1FFFE, which are
    // noncharacters.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
           (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 ||
           (cp & 0xFFFE) == 0xFFFE;
}

void append_hex_braced(std::string& out, char32_t cp) {
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        auto digit = (cp >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
            out += kHex[digit];
            started = true;
        }
    }
    out += '}';
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = decode_utf8(text, pos);
        // Each malformed byte is written as the escape, whereas a real U+FFFD in the text is
        // written as the character itself, so the two stay distinguishable.
        if (!cp) {
            ++pos;
            out += "\\u{fffd}";
            continue;
        }
        switch (*cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (needs_debug_escape(*cp)) {
                    append_hex_braced(out, *cp);
                } else {
                    append_utf8(out, *cp);
                }
        }
    }
    out += '"';
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

void append_json_escaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Copy the longest run that needs no escaping in one go.
        std::size_t run = i;
        while (run < n) {
            auto c = static_cast<unsigned char>(text[run]);
            // Bytes from 0x80 up end the run too, because they have to be checked as UTF-8 before
            // they are copied.
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++run;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i >= n) break;
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t pos = i;
            // A well-formed character is copied unescaped; otherwise one byte is replaced by
            // U+FFFD, so malformed input adds no invalid UTF-8 to the output.
            if (decode_utf8(text, pos)) {
                out.append(text.data() + i, pos - i);
                i = pos;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        ++i;
    }
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    append_json_escaped(out, text);
    out += '"';
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto start = pos;
        // Replacement is per byte, not per sequence: a cut-off E2 82 at the end gives two U+FFFD.
        if (auto cp = util::decode_utf8(text, pos)) {
            out.append(text.substr(start, pos - start));
        } else {
            out += "\uFFFD";
            ++pos;
        }
    }
    return out;
}

}  // namespace util
