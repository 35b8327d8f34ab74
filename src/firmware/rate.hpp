#pragma once
// fernwick::rate: at which link rate an image went over the bootloader link, and why.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fernwick::rate {

// The rate every bootloader connection starts at, and the fall-back.
inline constexpr std::uint32_t kRomBaud = 115200;
// The rate tried on a bridge board when the caller asks for none.
inline constexpr std::uint32_t kDefaultFlashBaud = 921600;

struct FlashRateOutcome {
    std::optional<std::string> note;           // why the rate differs from what was asked
    std::optional<std::uint32_t> requested;    // asked for; after a failed raise, what was tried
    std::optional<std::uint32_t> console_baud;  // set by the flash job from the image
    std::uint32_t achieved = kRomBaud;         // the rate the image was written at
    bool rate_applies = true;                  // false on a native USB-Serial-JTAG board

    // A native USB-Serial-JTAG board: the wire rate means nothing there.
    static FlashRateOutcome moot(std::optional<std::uint32_t> requested);
    // The raise to `attempted` failed with `error`; the image went at 115200.
    static FlashRateOutcome fell_back(std::uint32_t attempted, std::string_view error);

    // The note, else "flashed at {achieved} baud" or the native board's line.
    std::string summary() const;

    bool operator==(const FlashRateOutcome&) const = default;
};

}  // namespace fernwick::rate

namespace fernwick {
using rate::FlashRateOutcome;
}  // namespace fernwick
