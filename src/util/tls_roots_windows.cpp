// Windows verifies against Debian's ca-certificates set, embedded when the build is configured.
#include "util/tls_roots.hpp"

namespace util {

std::string_view builtin_tls_roots() {
    static constexpr std::string_view roots =
#include "tls_roots.inc"
        ;
    return roots;
}

}  // namespace util
