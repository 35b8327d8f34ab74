/*
 * Encodes bytes as padded Base64 straight onto the end of the caller's string. append_base64 grows
 * the string once to its final size and then fills the new part through a raw pointer;
 * base64_encode does the same from an empty string.
 */
#include "util/base64.hpp"

namespace util {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + base64_length(bytes.size()));
    char* p = out.data() + start;
    const std::uint8_t* in = bytes.data();
    std::size_t n = bytes.size();
    while (n >= 3) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        // The group holds 24 bits, so the top six need no mask.
        p[0] = kAlphabet[v >> 18];
        p[1] = kAlphabet[(v >> 12) & 0x3F];
        p[2] = kAlphabet[(v >> 6) & 0x3F];
        p[3] = kAlphabet[v & 0x3F];
        p += 4;
        in += 3;
        n -= 3;
    }
    if (n == 1) {
        // The missing low bits count as zero, so a lone 0xFF becomes "/w==".
        const std::uint32_t v = std::uint32_t{in[0]} << 16;
        p[0] = kAlphabet[v >> 18];
        p[1] = kAlphabet[(v >> 12) & 0x3F];
        p[2] = '=';
        p[3] = '=';
    } else if (n == 2) {
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
        p[0] = kAlphabet[v >> 18];
        p[1] = kAlphabet[(v >> 12) & 0x3F];
        p[2] = kAlphabet[(v >> 6) & 0x3F];
        p[3] = '=';
    }
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

}  // namespace util
