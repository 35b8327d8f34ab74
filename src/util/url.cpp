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

// Where a URL's authority lies, read as a person may have meant it.
struct Authority {
    std::size_t begin = 0;                      // just after "://" (0 for a text without one)
    std::size_t at = std::string_view::npos;    // the "@" that ends the user information, if any
    std::size_t end = 0;                        // where the authority ends
    bool host = true;                           // false: an "@" that no host follows
};

// The user information runs from "://" to the last "@" that a host follows, even when a "/", "?"
// or "#" stands before that "@" (a password holding one ends the authority early as a URL reads
// it); the host and port run from there to the next "/", "?" or "#". An "@" in a path, query or
// fragment is read the same way: there is no telling it from a password's.
Authority read_authority(std::string_view url) {
    Authority a;
    if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) a.begin = scheme_end + 3;
    // The end of the part that begins at `from`: the first "/", "?" or "#" after it.
    auto part_end = [&](std::size_t from) { return std::min(url.find_first_of("/?#", from), url.size()); };
    const std::size_t last_at = url.rfind('@');
    if (last_at == std::string_view::npos || last_at < a.begin) {
        a.end = part_end(a.begin);
        return a;
    }
    for (std::size_t p = last_at; p != std::string_view::npos && p >= a.begin;
         p = p == 0 ? std::string_view::npos : url.rfind('@', p - 1)) {
        const std::size_t end = part_end(p + 1);
        if (is_host_and_port(url.substr(p + 1, end - p - 1))) {
            a.at = p;
            a.end = end;
            return a;
        }
    }
    // No host anywhere: the URL does not parse, and whatever may be user information goes.
    a.end = part_end(last_at);
    a.host = false;
    return a;
}

}  // namespace

std::string redact_url(std::string_view url) {
    const Authority a = read_authority(url);
    const std::size_t hidden_end = !a.host ? a.end : a.at;
    if (hidden_end == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, a.begin)) + "***" + std::string(url.substr(hidden_end));
}

bool url_reads_two_ways(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
    return authority_end != std::string_view::npos && url.find('@', authority_end) != std::string_view::npos;
}

}  // namespace util
