#pragma once
// The daemon's log events as the end-to-end tests read them: its standard output is a pipe, so
// every event is one JSON line.

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// The log events in `out` that carry `message`, as JSON lines, in order.
inline std::vector<std::string> events(const std::string& out, std::string_view message) {
    std::vector<std::string> found;
    std::istringstream lines(out);
    const std::string key = "\"message\":\"" + std::string(message) + "\"";
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("{") && line.find(key) != std::string::npos) found.push_back(line);
    return found;
}

}  // namespace e2e
