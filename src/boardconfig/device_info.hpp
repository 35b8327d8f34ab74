#pragma once
// What a board's firmware says about itself in its information block.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boardconfig {

struct DeviceInfo {
    std::string firmware_version;         // from the banner line; empty when it ends at the "/"
    std::optional<std::string> name;
    std::optional<std::string> mac;
    std::optional<std::string> chip;      // as the board reported it
    std::optional<std::string> version;
    std::optional<std::uint32_t> protocol;  // the firmware's CLI protocol number
    std::vector<std::string> features;

    // The command-language version that the configuration composers write.
    static constexpr std::uint32_t kSupportedProtocol = 4;

    // True exactly when the board reported a CLI protocol equal to the supported one.
    bool protocol_supported() const { return protocol == kSupportedProtocol; }

    bool operator==(const DeviceInfo&) const = default;
};

}  // namespace boardconfig
