#pragma once
// HTTP options for tests that talk to the local test server: no proxy from the real
// environment.

#include <optional>
#include <string>
#include <string_view>

#include "firmware/http.hpp"

namespace fwtest {

inline fernwick::http::Options quiet_options() {
    fernwick::http::Options o;
    o.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return o;
}

}  // namespace fwtest
