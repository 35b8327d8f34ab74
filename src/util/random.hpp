#pragma once
// The operating system's random source and version 4 UUIDs.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace util {

// Fills `out` from the operating system's random source (getrandom on Linux, BCryptGenRandom
// on Windows; defined with the platform layer). Never fails: on the impossible failure of the
// system call it aborts rather than hand out predictable bytes.
void os_random_bytes(std::span<std::uint8_t> out);

std::uint8_t random_byte();

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random version 4 UUID.
    static Uuid v4();
    // Shapes 16 arbitrary bytes into a version 4, RFC 4122 variant UUID.
    static Uuid v4_from_bytes(std::array<std::uint8_t, 16> raw);

    // Lower-case 8-4-4-4-12 form.
    std::string to_string() const;
    // The first eight lower-case hexadecimal digits.
    std::string short_hex() const;

    bool operator==(const Uuid&) const = default;
};

}  // namespace util
