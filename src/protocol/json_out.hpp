#pragma once
// Small appenders for the compact JSON that the pool writes: every value goes straight into
// the caller's buffer, with no intermediate tree.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/writer.hpp"
#include "util/text.hpp"

namespace pomerel::json_out {

// Literal JSON text (punctuation and keys already in their final form).
inline void raw(std::string& out, std::string_view text) { out.append(text); }

inline void string(std::string& out, std::string_view text) { util::append_json_string(out, text); }

// Base64 text (its alphabet needs no escaping in JSON): written between quotes as it is,
// without passing through the escaper.
inline void base64_string(std::string& out, std::string_view base64) {
    out += '"';
    out.append(base64);
    out += '"';
}

template <class Int>
    requires std::is_integral_v<Int> && (!std::is_same_v<Int, bool>)
inline void integer(std::string& out, Int value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

inline void boolean(std::string& out, bool value) { out.append(value ? "true" : "false"); }

inline void null(std::string& out) { out.append("null"); }

// The shortest decimal text that reads back to the same 32-bit value, with ".0" added to a
// whole number; null when the value is not finite.
inline void float32(std::string& out, float value) { json::append_f32(out, value); }

inline void opt_string(std::string& out, const std::optional<std::string>& value) {
    if (value) string(out, *value); else null(out);
}

template <class Int>
inline void opt_integer(std::string& out, const std::optional<Int>& value) {
    if (value) integer(out, *value); else null(out);
}

inline void opt_boolean(std::string& out, const std::optional<bool>& value) {
    if (value) boolean(out, *value); else null(out);
}

}  // namespace pomerel::json_out
