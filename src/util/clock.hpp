#pragma once

#include <chrono>
#include <cstdint>

namespace util {

// Whole milliseconds since the Unix epoch at `t`; 0 for a time before it.
inline std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Wall-clock milliseconds since the Unix epoch; 0 for a clock set before it.
inline std::int64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

}  // namespace util
