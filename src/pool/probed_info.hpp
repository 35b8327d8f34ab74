#pragma once
// What the pool reads out of a board's information block, and the small rules around it: the
// log encoding and console transport a firmware reports, and when a USB serial number is a MAC.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

enum class LogEncoding { Text, Deferred };

// "text" or "defmt".
std::string_view log_encoding_name(LogEncoding encoding);
// Deferred when some feature is exactly "defmt".
LogEncoding log_encoding_from_features(const std::vector<std::string>& features);

enum class LogTransport { Uart, Jtag, Auto };

// "uart", "jtag" or "auto".
std::string_view log_transport_name(LogTransport transport);
// Jtag when some feature is exactly "jtag-serial", else Uart for "uart", else none.
std::optional<LogTransport> log_transport_from_features(const std::vector<std::string>& features);

struct ProbedInfo {
    std::string firmware;  // the banner's version, after "MORROWFIN/"
    std::optional<std::string> chip;
    std::optional<std::string> mac;
    std::optional<std::uint32_t> protocol;
    std::optional<std::uint32_t> baud;
    LogEncoding log_encoding = LogEncoding::Text;
    std::optional<LogTransport> transport;

    bool operator==(const ProbedInfo&) const = default;
};

// `bytes` as text, every malformed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

namespace device {

// Reads a reply holding an information block; none when no banner line stands before the
// first "END-INFO" line.
std::optional<ProbedInfo> parse_info_block(std::span<const std::uint8_t> reply);
std::optional<ProbedInfo> parse_info_block(std::string_view reply);

}  // namespace device

namespace config {

// The serial number itself when it is six ":"-separated pairs of hexadecimal digits (letter
// case kept), else none.
std::optional<std::string> usb_serial_mac(const std::optional<std::string>& serial);

}  // namespace config

}  // namespace ostrel
