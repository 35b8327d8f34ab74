/*
 * Turns one printed CSI array line into a record by cutting the text around its inner brackets
 * into header numbers, sample values and MAC. Each stretch goes through the same separator walk,
 * whose callback parses one trimmed piece and ends the walk by returning false. A bad number or a
 * count that disagrees with the samples rejects the line, while a bad MAC does not. The header
 * scalars are stored only after these checks pass.
 */
#include "capture/array_line.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "util/text.hpp"

namespace tessaline::csi {

namespace {

// A decimal integer with an optional sign and at least one digit, within [min, max].
std::optional<std::int64_t> parse_decimal(std::string_view text, std::int64_t min, std::int64_t max) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign leaves nothing here, so "-" and "+" are refused just like empty text.
    if (text.empty()) return std::nullopt;
    // Accumulate the magnitude as unsigned so the most negative 64-bit value fits.
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(min + 1)) + 1
                                         : static_cast<std::uint64_t>(max);
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the magnitude can neither wrap nor pass the limit. With max
        // 127, "129" reaches 12 and then digit 9: (127 - 9) / 10 is 11, so it is refused, while
        // digit 7 gives 12 and passes.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // "-0" must leave here, because the next line subtracts 1 from the unsigned magnitude.
    if (magnitude == 0) return 0;
    // Negating one less and then subtracting 1 stays in range even for the lowest 64-bit value,
    // whose magnitude has no positive signed counterpart. For "-128" this is -(127) - 1.
    return -static_cast<std::int64_t>(magnitude - 1) - 1;
}

// Calls `piece` for each ","-separated piece of `text`, trimmed; stops when it returns false.
template <class Fn>
bool for_each_piece(std::string_view text, char separator, Fn piece) {
    while (true) {
        const std::size_t cut = text.find(separator);
        // Without a separator, cut is npos and substr takes all the remaining text. Empty text
        // therefore still yields one empty piece, and "1," yields "1" and then an empty one.
        if (!piece(util::trim(text.substr(0, cut)))) return false;
        if (cut == std::string_view::npos) return true;
        text.remove_prefix(cut + 1);
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Mac> parse_mac(std::string_view text) {
    Mac mac{};
    std::size_t count = 0;
    const bool ok = for_each_piece(text, ':', [&](std::string_view piece) {
        // A seventh piece is refused before it could be written past the end of the array.
        if (count == mac.size()) return false;
        if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
        if (piece.empty()) return false;
        unsigned value = 0;
        for (const char c : piece) {
            const int digit = hex_digit(c);
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
            // Checking after each digit keeps value small however long the piece is: "00ff" passes
            // as 255, while "100" reaches 256 and fails.
            if (value > 0xFF) return false;
        }
        mac[count++] = static_cast<std::uint8_t>(value);
        return true;
    });
    if (!ok || count != mac.size()) return std::nullopt;
    return mac;
}

std::optional<DecodedCsi> decode_array_list(std::string_view line) {
    const std::string_view trimmed = util::trim(line);
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return std::nullopt;
    const std::string_view inside = trimmed.substr(1, trimmed.size() - 2);

    // The last "[" opens the values. An earlier stray "[" stays in the header, where it fails as a
    // number.
    const std::size_t open = inside.rfind('[');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view header = inside.substr(0, open);
    while (!header.empty() && header.back() == ',') header.remove_suffix(1);

    const std::string_view after_open = inside.substr(open + 1);
    const std::size_t close = after_open.find(']');
    // A line that lacks the outer closing bracket ends here: in "[1,2,[3,4]" the only "]" has
    // already been stripped as the outer one.
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view values = after_open.substr(0, close);
    std::string_view mac_text = after_open.substr(close + 1);
    while (!mac_text.empty() && mac_text.front() == ',') mac_text.remove_prefix(1);
    mac_text = util::trim(mac_text);

    // Only the first eight numbers and the last one are kept.
    std::int64_t leading[8] = {};
    std::int64_t last = 0;
    std::size_t numbers = 0;
    const bool header_ok = for_each_piece(header, ',', [&](std::string_view piece) {
        // Empty header pieces are skipped without being counted, so "1,,2" holds two numbers.
        if (piece.empty()) return true;
        const auto value = parse_decimal(piece, std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max());
        if (!value) return false;
        if (numbers < 8) leading[numbers] = *value;
        last = *value;
        ++numbers;
        return true;
    });
    if (!header_ok || numbers < 10) return std::nullopt;

    DecodedCsi record;
    // An empty list needs this test, since the walk would hand over one empty piece and
    // parse_decimal refuses that. The line is then accepted only if its last header number is 0.
    if (!util::trim(values).empty()) {
        const bool values_ok = for_each_piece(values, ',', [&](std::string_view piece) {
            const auto value = parse_decimal(piece, -128, 127);
            if (!value) return false;
            record.csi_data.push_back(static_cast<std::int8_t>(*value));
            return true;
        });
        if (!values_ok) return std::nullopt;
    }
    if (last < 0 || static_cast<std::uint64_t>(last) != record.csi_data.size()) return std::nullopt;

    record.sequence_number = static_cast<std::uint16_t>(leading[0]);
    record.rssi = static_cast<std::int32_t>(leading[1]);
    record.rate = static_cast<std::uint32_t>(leading[2]);
    record.noise_floor = static_cast<std::int32_t>(leading[3]);
    record.channel = static_cast<std::uint32_t>(leading[4]);
    record.timestamp = static_cast<std::uint32_t>(leading[5]);
    record.sig_len = static_cast<std::uint32_t>(leading[6]);
    record.rx_state = static_cast<std::uint32_t>(leading[7]);
    record.csi_data_len = static_cast<std::uint16_t>(record.csi_data.size());
    record.mac = parse_mac(mac_text).value_or(Mac{});
    record.data_format = RxCsiFmt::Undefined;
    return record;
}

}  // namespace tessaline::csi
