#pragma once
// A name that no earlier call in this process returned (`stem` and a number): for what the code
// keeps per name for the life of the process (a device's firmware counters, a warning given
// once per file), so that a test finds nothing left by the tests that ran before it, or by its
// own earlier run under --gtest_repeat.

#include <atomic>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string fresh_name(std::string_view stem) {
    static std::atomic<unsigned> taken{0};
    return std::string(stem) + "-" + std::to_string(taken.fetch_add(1) + 1);
}

}  // namespace testsupport
