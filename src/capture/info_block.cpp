/*
 * Interprets what a board prints on its console and prepares command lines for logging. The block
 * parser and the fault detector first turn the bytes into valid UTF-8, then search that text;
 * their byte-span overloads only change the view type and forward. Redaction splits a line into
 * words that remember their position, so it can replace secrets and copy the rest as written. The
 * functions share no state, and calls can come in any order.
 */
#include "capture/info_block.hpp"

#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

#include "util/text.hpp"

namespace tessaline::serial {

namespace {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD.
std::string to_text_lossy(std::string_view bytes) {
    std::string out;
    // Only a starting size: one bad byte becomes the three bytes of U+FFFD, so the result can
    // outgrow the input.
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    while (i < bytes.size()) {
        const std::uint8_t b0 = byte(i);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        // Continuation bytes the lead byte calls for. It stays 0 for bytes that cannot start a
        // sequence (0x80 to 0xC1, 0xF5 to 0xFF), which are then replaced one at a time.
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        // The narrowed ranges below refuse overlong forms (after 0xE0 and 0xF0), surrogates (after
        // 0xED) and code points above U+10FFFF (after 0xF4).
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 == 0xE0) {
            need = 2, lo = 0xA0;
        } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
            need = 2;
        } else if (b0 == 0xED) {
            need = 2, hi = 0x9F;
        } else if (b0 == 0xF0) {
            need = 3, lo = 0x90;
        } else if (b0 >= 0xF1 && b0 <= 0xF3) {
            need = 3;
        } else if (b0 == 0xF4) {
            need = 3, hi = 0x8F;
        }
        // Counts only the bytes accepted so far, so the byte that breaks a sequence is read again
        // as a possible start. E2 82 41 stops with `len` 2 and gives one U+FFFD, then "A".
        std::size_t len = 1;
        bool good = need > 0;
        for (std::size_t k = 0; good && k < need; ++k) {
            if (i + len >= bytes.size()) {
                good = false;
                break;
            }
            const std::uint8_t c = byte(i + len);
            const std::uint8_t min = k == 0 ? lo : 0x80;
            const std::uint8_t max = k == 0 ? hi : 0xBF;
            if (c < min || c > max) {
                good = false;
                break;
            }
            ++len;
        }
        if (good) {
            out.append(bytes.substr(i, len));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += len;
    }
    return out;
}

// A view, not a copy: the bytes must outlive its use.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Optional "+", then one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parse_protocol(std::string_view value) {
    // `std::from_chars` does not accept a plus sign, so one is removed here; a second one fails
    // the digit check.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    for (char c : value)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Overflow lands here: 4294967296 gives none rather than a wrapped number.
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

// Empty items are dropped after trimming, so "a, ,b," gives "a" and "b", and an empty value gives
// an empty list.
std::vector<std::string> parse_features(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        const std::string_view item =
            util::trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Counts matches that do not overlap. `needle` must not be empty, or the search would stay at one
// position forever.
std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace

std::variant<DeviceInfo, std::string> parse_info_block(std::string_view reply) {
    // `lines` holds views into this string, so it must live until the fields are copied out.
    const std::string text = to_text_lossy(reply);
    std::vector<std::string_view> lines;
    {
        std::size_t start = 0;
        while (start <= text.size()) {
            const std::size_t lf = text.find('\n', start);
            const std::string_view raw = std::string_view(text).substr(
                start, lf == std::string::npos ? std::string_view::npos : lf - start);
            // The trim also removes the CR of a CRLF ending, which the exact comparison with
            // `kInfoEnd` relies on.
            lines.push_back(util::trim(raw));
            if (lf == std::string::npos) break;
            start = lf + 1;
        }
    }
    std::size_t banner = 0;
    while (banner < lines.size() && !lines[banner].starts_with(kInfoBanner)) ++banner;
    if (banner == lines.size()) return std::string(kNoBannerText);
    // The search starts after the banner, so an end marker printed earlier does not count.
    std::size_t end = banner + 1;
    while (end < lines.size() && lines[end] != kInfoEnd) ++end;
    // A block cut short is refused whole, before a field is read, so callers do not get partial
    // information.
    if (end == lines.size()) return std::string(kNoEndText);

    DeviceInfo info;
    info.firmware_version = std::string(lines[banner].substr(kInfoBanner.size()));
    for (std::size_t i = banner + 1; i < end; ++i) {
        const std::string_view line = lines[i];
        // The first "=" splits the line, so "name=a=b" gives the value "a=b". Blanks beside it are
        // kept, and "name = x" matches no key.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "name") {
            info.name = std::string(value);
        } else if (key == "mac") {
            info.mac = std::string(value);
        } else if (key == "chip") {
            info.chip = std::string(value);
        } else if (key == "version") {
            info.version = std::string(value);
        } else if (key == "protocol") {
            // A later value that does not parse clears an earlier good one.
            info.protocol = parse_protocol(value);
        } else if (key == "features") {
            info.features = parse_features(value);
        }
    }
    return info;
}

std::variant<DeviceInfo, std::string> parse_info_block(std::span<const std::uint8_t> reply) {
    return parse_info_block(as_chars(reply));
}

// The order of the checks decides when several signs appear: two reset markers together with three
// ROM banners report the reset loop, not the boot loop.
std::optional<std::string> detect_boot_fault(std::string_view output) {
    const std::string text = to_text_lossy(output);
    const std::size_t resets = count_of(text, "USB_UART_HPSYS") + count_of(text, "USB_UART_CHIP_RESET");
    if (resets >= 2) {
        return std::string(
            "USB-JTAG reset loop (rst:0x15 USB_UART_HPSYS) \u2014 known ESP32-C5/C6 post-flash wedge; software reset "
            "cannot recover it. Power-cycle the USB port: replug the board, or `uhubctl -a cycle` on a "
            "power-switchable hub.");
    }
    // A single reset is harmless when the firmware's name appears anywhere in the output; the
    // remaining checks still run then.
    if (resets == 1 && text.find("MORROWFIN") == std::string::npos) {
        return std::string(
            "chip halted after a USB-JTAG-triggered reset (rst:0x15 USB_UART_HPSYS) \u2014 known ESP32-C5/C6 wedge; "
            "software reset cannot recover it. Power-cycle the USB port (replug, or `uhubctl -a cycle`); if it "
            "persists across a power cycle, reflash the firmware.");
    }
    if (text.find("waiting for download") != std::string::npos) {
        return std::string(
            "chip is stuck in ROM download mode (waiting for download) \u2014 reflash it or reset out of download "
            "mode");
    }
    // One or two ROM banners are tolerated; the third makes it a loop.
    if (count_of(text, "ESP-ROM:") >= 3) {
        return std::string(
            "boot loop: ROM banner repeating; firmware never reaches the CLI \u2014 reflash a known-good image or "
            "power-cycle the board");
    }
    return std::nullopt;
}

std::optional<std::string> detect_boot_fault(std::span<const std::uint8_t> output) {
    return detect_boot_fault(as_chars(output));
}

bool is_text_frame(std::span<const std::uint8_t> frame) {
    if (frame.empty() || frame.size() > 256) return false;
    for (std::uint8_t b : frame) {
        // Other control bytes, DEL and everything from 0x80 up fail, so UTF-8 text beyond ASCII is
        // not a text frame.
        if ((b >= 0x20 && b <= 0x7E) || b == 0x09 || b == 0x0A || b == 0x0D) continue;
        return false;
    }
    return true;
}

namespace {

// One word of a console line as the board's console splits it: words are separated by blanks
// and tabs; inside a word a single or a double quote starts a span that runs to the next
// quote of the same kind (to the end of the line when there is none) and takes everything in
// it, blanks and the other quote included. Nothing is escaped.
struct ConsoleWord {
    std::size_t begin = 0;  // the word as written: [begin, end) of the line
    std::size_t end = 0;
    std::string text;  // the word as the console reads it, quotes removed
};

// Quotes may open in mid-word: `--name="a b"c` is one word with the text `--name=a bc` and the
// range 0 to 13, quotes included. A bare pair of quotes still makes a word, with empty text.
std::vector<ConsoleWord> split_console_words(std::string_view line) {
    std::vector<ConsoleWord> words;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) return words;
        ConsoleWord w;
        w.begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            const char c = line[i++];
            if (c != '\'' && c != '"') {
                w.text += c;
                continue;
            }
            // `i` is already past the opening quote, so this finds the closing one.
            const std::size_t close = line.find(c, i);
            const std::size_t stop = close == std::string_view::npos ? line.size() : close;
            w.text.append(line.substr(i, stop - i));
            i = close == std::string_view::npos ? line.size() : close + 1;
        }
        w.end = i;
        words.push_back(std::move(w));
    }
}

bool names_a_password(std::string_view name) {
    std::string lower(name);
    // `std::tolower` is undefined for negative values, which a plain `char` can hold; hence the
    // cast through `unsigned char`.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("password") != std::string::npos;
}

}  // namespace

// Walks the words and copies the gaps between them unchanged, so `set  --wifi-password=abc  x`
// becomes `set  --wifi-password=<redacted>  x`. The secret test uses the text without quotes, so
// quoting part of an option's name does not hide it.
std::string redact_command_line(std::string_view line) {
    static constexpr std::string_view kRedacted = "<redacted>";
    std::string out;
    out.reserve(line.size());
    std::size_t copied = 0;  // the line up to here is in `out`
    bool value_follows = false;
    for (const auto& w : split_console_words(line)) {
        out.append(line.substr(copied, w.begin - copied));  // the blanks before the word
        copied = w.end;
        // Whatever word comes next is the value, even one starting with "--" or an empty quoted
        // one.
        if (value_follows) {  // the value of "--...password <value>"
            out.append(kRedacted);
            value_follows = false;
            continue;
        }
        const std::string_view text = w.text;
        const std::size_t eq = text.find('=');
        // Only the name before "=" is tested, so `--note=password` is kept. The "--" check must
        // come first: it ensures that `substr(2)` is in range and that `eq - 2` cannot wrap.
        const bool secret = text.starts_with("--") && names_a_password(text.substr(2, eq == std::string_view::npos
                                                                                          ? std::string_view::npos
                                                                                          : eq - 2));
        if (secret && eq != std::string_view::npos) {
            out.append(text.substr(0, eq + 1));
            out.append(kRedacted);
            continue;
        }
        value_follows = secret;
        // Copied from the line rather than from `text`, so the original quotes survive.
        out.append(line.substr(w.begin, w.end - w.begin));
    }
    // The blanks after the last word, or the whole line when it has no words.
    out.append(line.substr(copied));
    return out;
}

}  // namespace tessaline::serial
