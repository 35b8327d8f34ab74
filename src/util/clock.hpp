#pragma once

#include <chrono>
#include <cstdint>

namespace util {

// Wall-clock milliseconds since the Unix epoch; 0 for a clock set before it.
inline std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace util
