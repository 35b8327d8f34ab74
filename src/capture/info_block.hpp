#pragma once
// The board's information block and the boot faults its console output can show. Pure
// functions over bytes: the exchange that produces the bytes lives in serial_task.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "boardconfig/device_info.hpp"

namespace tessaline::serial {

using DeviceInfo = boardconfig::DeviceInfo;

inline constexpr std::string_view kInfoBanner = "MORROWFIN/";
inline constexpr std::string_view kInfoEnd = "END-INFO";

inline constexpr std::string_view kNoBannerText =
    "info magic prefix 'MORROWFIN/' not seen \u2014 firmware is not morrowfin";
inline constexpr std::string_view kNoEndText = "END-INFO sentinel not seen in info block";

// Reads a complete reply: lines ending in LF (CR allowed), each trimmed of Unicode white
// space; the first line beginning "MORROWFIN/" is the banner (the rest is the firmware
// version); key lines up to the first later line that is exactly "END-INFO". Keys are exact;
// the last occurrence wins; unknown keys and lines without "=" are skipped. Invalid UTF-8 reads
// as U+FFFD. Fails with kNoBannerText or kNoEndText.
std::variant<DeviceInfo, std::string> parse_info_block(std::span<const std::uint8_t> reply);
std::variant<DeviceInfo, std::string> parse_info_block(std::string_view reply);

// The fault a board's console output shows when it printed no information block: a USB-JTAG
// reset loop, a chip halted after one such reset, ROM download mode, or a boot loop. None when
// the output shows none of them.
std::optional<std::string> detect_boot_fault(std::span<const std::uint8_t> output);
std::optional<std::string> detect_boot_fault(std::string_view output);

// A text frame: 1 to 256 bytes, each printable ASCII, tab, line feed or carriage return.
bool is_text_frame(std::span<const std::uint8_t> frame);

// A command line as it may be logged: the value of every option whose name contains
// "password" (any letter case) is replaced, in both the "--name=value" and the "--name value"
// forms. The line is read with the console's own quoting rules, so a quoted value that looks
// like an option stays a value and cannot hide the real option.
std::string redact_command_line(std::string_view line);

}  // namespace tessaline::serial
