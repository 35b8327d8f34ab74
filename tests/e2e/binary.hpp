#pragma once
// The ostrel binary under test (its path is compiled in by the build).

#include <filesystem>

namespace e2e {

inline const std::filesystem::path kBinary = OSTREL_BINARY;

}  // namespace e2e
