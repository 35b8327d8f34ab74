/*
 * Draws UUIDs and single bytes from os_random_bytes and writes UUIDs as text.
 */
#include "util/random.hpp"

namespace util {

std::uint8_t random_byte() {
    std::uint8_t b = 0;
    os_random_bytes({&b, 1});
    return b;
}

Uuid Uuid::v4() {
    std::array<std::uint8_t, 16> raw{};
    os_random_bytes(raw);
    return v4_from_bytes(raw);
}

Uuid Uuid::v4_from_bytes(std::array<std::uint8_t, 16> raw) {
    // Only six bits are fixed, four for the version here and two for the variant below: FF in byte
    // 6 becomes 4F, FF in byte 8 becomes BF.
    raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40);
    raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);
    return Uuid{raw};
}

std::string Uuid::to_string() const {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0xF];
    }
    return out;
}

std::string Uuid::short_hex() const { return to_string().substr(0, 8); }

}  // namespace util
