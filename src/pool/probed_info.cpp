/*
 * Turns the text a board sends about itself into a ProbedInfo and holds the small name and feature
 * lookups around it. Raw reply bytes pass through lossy_utf8 first, so the line parser works on
 * valid text even when serial noise is mixed in. The parser walks the reply line by line and fills
 * in the fields it recognises. It reports nothing unless a banner line was seen. No state is kept
 * between calls.
 */
#include "pool/probed_info.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace ostrel {
namespace {

// An optional "+" and one or more decimal digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // One sign at most is dropped: "+115200" reads as 115200, while "++1" fails on the second plus
    // in the digit loop.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value stays below 2^32 and the next multiplication by ten
        // cannot overflow 64 bits. "4294967296" is refused on its last digit.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t at = pos;
        // The loop relies on decode_utf8 moving pos past the character it read; the bytes between
        // at and pos are then copied unchanged.
        if (auto cp = util::decode_utf8(bytes, pos)) {
            out.append(bytes.substr(at, pos - at));
        } else {
            // U+FFFD takes three bytes in UTF-8, so the output can grow beyond the size reserved
            // above.
            util::append_utf8(out, 0xFFFD);
            ++pos;
        }
    }
    return out;
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The result is a view into the same storage as the argument and is valid only as long as that
// storage.
std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view log_encoding_name(LogEncoding encoding) {
    return encoding == LogEncoding::Deferred ? "defmt" : "text";
}

LogEncoding log_encoding_from_features(const std::vector<std::string>& features) {
    return std::find(features.begin(), features.end(), "defmt") != features.end() ? LogEncoding::Deferred
                                                                                   : LogEncoding::Text;
}

std::string_view log_transport_name(LogTransport transport) {
    switch (transport) {
        case LogTransport::Uart: return "uart";
        case LogTransport::Jtag: return "jtag";
        case LogTransport::Auto: return "auto";
    }
    // Reached only for a value outside the three enumerators.
    return "uart";
}

std::optional<LogTransport> log_transport_from_features(const std::vector<std::string>& features) {
    // The order sets the priority: a firmware listing both "uart" and "jtag-serial" is taken as
    // Jtag.
    if (std::find(features.begin(), features.end(), "jtag-serial") != features.end()) return LogTransport::Jtag;
    if (std::find(features.begin(), features.end(), "uart") != features.end()) return LogTransport::Uart;
    return std::nullopt;
}

namespace device {

std::optional<ProbedInfo> parse_info_block(std::span<const std::uint8_t> reply) {
    // The parser's views point into this local string. That is sound because ProbedInfo keeps its
    // own std::string copies, so nothing refers to the text after the return.
    const std::string text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    return parse_info_block(std::string_view(text));
}

std::optional<ProbedInfo> parse_info_block(std::string_view reply) {
    bool banner = false;
    ProbedInfo info;
    std::size_t start = 0;
    // Equality is allowed because start equals the size after a final newline. substr then yields
    // an empty line, find returns npos, and the loop ends below.
    while (start <= reply.size()) {
        std::size_t end = reply.find('\n', start);
        std::string_view line = reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_ws(line);
        auto rest = [&](std::string_view key) { return line.substr(key.size()); };
        // Fields may come in any order, before or after the banner, and unknown lines are skipped.
        // A repeated key overwrites the earlier value, so the last one wins.
        if (line.starts_with("MORROWFIN/")) {
            banner = true;
            info.firmware = std::string(rest("MORROWFIN/"));
        } else if (line.starts_with("chip=")) {
            info.chip = std::string(rest("chip="));
        } else if (line.starts_with("mac=")) {
            info.mac = std::string(rest("mac="));
        } else if (line.starts_with("protocol=")) {
            // A number that does not parse clears the field, even if an earlier line had set it.
            info.protocol = parse_u32(rest("protocol="));
        } else if (line.starts_with("log=")) {
            info.log_encoding = trim_ws(rest("log=")) == "defmt" ? LogEncoding::Deferred : LogEncoding::Text;
        } else if (line.starts_with("transport=")) {
            const auto v = trim_ws(rest("transport="));
            if (v == "uart") info.transport = LogTransport::Uart;
            else if (v == "jtag") info.transport = LogTransport::Jtag;
            else if (v == "auto") info.transport = LogTransport::Auto;
            else info.transport.reset();
        } else if (line.starts_with("baud=")) {
            // Blanks after the "=" are accepted: "baud= 115200" reads as 115200.
            info.baud = parse_u32(trim_ws(rest("baud=")));
        } else if (line == "END-INFO") {
            // Whatever follows the end marker is ignored, including a second block in the same
            // reply.
            break;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Without a banner the fields collected so far are dropped.
    if (!banner) return std::nullopt;
    return info;
}

}  // namespace device

namespace config {

std::optional<std::string> usb_serial_mac(const std::optional<std::string>& serial) {
    if (!serial) return std::nullopt;
    const std::string& s = *serial;
    // Six pairs of digits and five colons make 17 characters; the colons stand at indexes 2, 5, 8,
    // 11 and 14, where i % 3 is 2.
    if (s.size() != 17) return std::nullopt;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i % 3 == 2) {
            if (s[i] != ':') return std::nullopt;
        } else if (!is_hex(s[i])) {
            return std::nullopt;
        }
    }
    return s;
}

}  // namespace config

}  // namespace ostrel
