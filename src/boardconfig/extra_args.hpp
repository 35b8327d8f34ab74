#pragma once
// Extra options of a firmware command line: option name to value, kept in ascending byte order
// of the name so the options come out in that order.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>

namespace boardconfig {

// A flag ("on"/"off"), an unsigned number (written in decimal) or a text (written as it is).
using ExtraValue = std::variant<bool, std::uint64_t, std::string>;

// std::less<> over std::string compares through char_traits<char>, which orders bytes as
// unsigned values: ascending byte order.
using ExtraArgs = std::map<std::string, ExtraValue, std::less<>>;

}  // namespace boardconfig
