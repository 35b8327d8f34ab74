#pragma once
// Text conversions at the Windows API boundary, for the Windows forms of the platform layer
// only: our strings are UTF-8, the wide calls take UTF-16.

#include <string>
#include <string_view>

namespace util::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace util::platform
