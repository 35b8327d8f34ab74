// Arbitrary console output as an information block reply and as boot-fault evidence.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "capture/info_block.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto parsed = tessaline::serial::parse_info_block(bytes);
    if (const auto* info = std::get_if<tessaline::serial::DeviceInfo>(&parsed)) {
        // Every text comes out of the reply: none can be longer than it, after U+FFFD growth.
        if (info->firmware_version.size() > 3 * size) __builtin_trap();
        for (const auto& feature : info->features)
            if (feature.empty()) __builtin_trap();
    }
    (void)tessaline::serial::detect_boot_fault(bytes);
    (void)tessaline::serial::is_text_frame(bytes);
    (void)tessaline::serial::redact_command_line(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
