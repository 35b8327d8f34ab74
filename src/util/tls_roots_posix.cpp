// Linux verifies against the system's store.
#include "util/tls_roots.hpp"

namespace util {

std::string_view builtin_tls_roots() { return {}; }

}  // namespace util
