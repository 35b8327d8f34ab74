#pragma once
// What identity.cpp shares with its two platform halves (identity_posix.cpp,
// identity_windows.cpp): how a file's content becomes an identity, and the read error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace ostrel {

// The "reading <path> — it exists but cannot be read, ..." error around `cause`.
util::Error unreadable_identity(const std::filesystem::path& path, util::Error cause);

// An identity file's content: not UTF-8 is an error, blank is nothing, else the trimmed text.
util::Result<std::optional<std::string>> identity_from_content(const std::filesystem::path& path,
                                                               std::string_view content);

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The warnings about a reused identity file that others could use: narrowed to its owner, or
// not. `access` says what the file allowed before, as the field `access_field`.
void warn_narrowed(const std::filesystem::path& path, std::string_view access_field, const std::string& access);
void warn_not_narrowed(const std::filesystem::path& path, std::string_view access_field, const std::string& access,
                       const std::string& error);

}  // namespace ostrel
