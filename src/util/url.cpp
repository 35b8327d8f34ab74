#include "util/url.hpp"

namespace util {

std::string redact_url(std::string_view url) {
    std::size_t start = 0;
    if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) start = scheme_end + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string_view::npos || at < start || at >= end) return std::string(url);
    std::string out(url.substr(0, start));
    out += "***";
    out += url.substr(at);
    return out;
}

}  // namespace util
