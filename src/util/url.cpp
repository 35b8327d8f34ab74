#include "util/url.hpp"

#include <algorithm>

namespace util {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host as RFC 3986 writes it (a bracketed IP literal, or a name of unreserved characters,
// sub-delimiters and percent escapes), then an optional ":" and digits.
bool is_host_and_port(std::string_view text) {
    std::size_t i = 0;
    if (text.starts_with('[')) {
        i = text.find(']');
        if (i == std::string_view::npos) return false;
        ++i;
    } else {
        constexpr std::string_view kPlain = "-._~!$&'()*+,;=";
        while (i < text.size() && text[i] != ':') {
            const char c = text[i];
            if (c == '%') {
                if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
                i += 3;
                continue;
            }
            const bool alnum = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!alnum && kPlain.find(c) == std::string_view::npos) return false;
            ++i;
        }
        if (i == 0) return false;
    }
    if (i == text.size()) return true;
    if (text[i] != ':') return false;
    for (++i; i < text.size(); ++i)
        if (!is_digit(text[i])) return false;
    return true;
}

}  // namespace

std::string redact_url(std::string_view url) {
    std::size_t start = 0;
    if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) start = scheme_end + 3;
    // "***" in place of url[start, to).
    auto hidden = [&](std::size_t to) {
        return std::string(url.substr(0, start)) + "***" + std::string(url.substr(to));
    };
    // The end of the part that begins at `from`: the first "/", "?" or "#" after it.
    auto part_end = [&](std::size_t from) { return std::min(url.find_first_of("/?#", from), url.size()); };

    // The authority as a well-formed URL has it.
    const std::string_view authority = url.substr(start, part_end(start) - start);
    const std::size_t at = authority.rfind('@');
    if (is_host_and_port(at == std::string_view::npos ? authority : authority.substr(at + 1))) {
        return at == std::string_view::npos ? std::string(url) : hidden(start + at);
    }
    // That ends in no host: a password holding "/", "?" or "#" cut it short. The host is then
    // what follows the last "@" that a host follows.
    const std::size_t last_at = url.rfind('@');
    if (last_at == std::string_view::npos || last_at < start) return std::string(url);
    for (std::size_t a = last_at; a >= start; --a) {
        if (url[a] == '@' && is_host_and_port(url.substr(a + 1, part_end(a + 1) - a - 1))) return hidden(a);
        if (a == start) break;
    }
    // No host anywhere: the URL does not parse, and its whole authority is hidden.
    return hidden(part_end(last_at));
}

}  // namespace util
