/*
 * Formats a 32-bit float so that its text still reads as fractional: 3 becomes 3.0, while 0.5 and
 * 1e+20 stay as they are.
 */
#include "protocol/json_out.hpp"

#include <cmath>

namespace pomerel::json_out {

void float32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        null(out);
        return;
    }
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    out.append(text);
    if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

}  // namespace pomerel::json_out
