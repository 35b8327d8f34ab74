#pragma once
// Text conversions at the Windows API boundary, for the Windows forms of the platform layer
// only: our strings are UTF-8, the wide calls take UTF-16.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace util::platform {

// Text that is not Unicode (invalid UTF-8; UTF-16 holding an unpaired surrogate, which names,
// arguments and the environment may) is refused, never rewritten into other text.
std::optional<std::wstring> widen(std::string_view utf8);
std::optional<std::string> narrow(std::wstring_view wide);

// For text a person only reads (the system's messages, names it hands us): what is not Unicode
// shows as U+FFFD.
std::string narrow_lossy(std::wstring_view wide);

// The full path of a program in the system folder (System32). A system program is started by
// it, never through the search order, which looks in the executable's folder and the current
// directory first. In builds with testing aids OSTREL_TEST_SYSTEM_DIR, when set, names the
// folder instead (Wine's system programs are stubs).
util::Result<std::filesystem::path> system_program(std::wstring_view name);

}  // namespace util::platform
