#pragma once
// Text helpers shared across the daemon: UTF-8 checks, Unicode trimming, and the two
// escaping forms (the one-line debug form and JSON string bodies).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes one UTF-8 sequence at `pos`; on success advances `pos` and returns the code point.
// On a malformed sequence returns nullopt and leaves `pos` unchanged.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `cp`.
void append_utf8(std::string& out, char32_t cp);

// True for the code points of Unicode's White_Space property.
bool is_unicode_whitespace(char32_t cp);

// Removes leading and trailing Unicode White_Space (not just ASCII blanks). Malformed bytes
// are never trimmed.
std::string_view trim(std::string_view text);

// `text` with each malformed byte shown as U+FFFD, so it is always valid UTF-8.
std::string lossy_utf8(std::string_view text);

// The one-line debug form of a text: quoted, with \" \\ \0 \t \r \n escaped and every other
// control or invisible character written as \u{hex}. Malformed UTF-8 bytes show as \u{fffd}.
std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

// Appends `text` as the body of a JSON string (without the quotes): \" \\ \b \t \n \f \r,
// other characters below U+0020 as \u00xx, everything else raw. Malformed UTF-8 bytes are
// replaced by U+FFFD so the output is always valid JSON.
void append_json_escaped(std::string& out, std::string_view text);

// The same with the surrounding quotes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace util
