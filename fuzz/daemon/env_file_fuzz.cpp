// The env-file reader on arbitrary bytes: the parse must never fail, and whatever it yields
// must obey the line rules (keys non-empty and free of white space, "=" and line breaks;
// values free of line breaks).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/config.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!util::is_valid_utf8(text)) return 0;  // such a file is skipped before it is parsed
    const auto assignments = ostrel::config::parse_env_text(text);
    for (const auto& a : assignments) {
        if (a.key.empty() || a.key.find_first_of("=\n\r\t ") != std::string::npos) std::abort();
        if (a.value.find('\n') != std::string::npos) std::abort();
        if (util::trim(a.key) != a.key) std::abort();
    }
    ostrel::MapEnvironment env;
    ostrel::config::apply_env_assignments(assignments, env);
    // The first assignment of each key wins (one holding NUL cannot be set and is passed over).
    auto settable = [](const ostrel::config::EnvAssignment& x) {
        return x.key.find('\0') == std::string::npos && x.value.find('\0') == std::string::npos;
    };
    for (const auto& a : assignments) {
        if (!settable(a)) continue;
        auto v = env.get(a.key);
        if (!v) std::abort();
        for (const auto& b : assignments) {
            if (b.key == a.key && settable(b)) {
                if (*v != b.value) std::abort();
                break;
            }
        }
    }
    return 0;
}
