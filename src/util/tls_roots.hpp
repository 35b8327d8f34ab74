#pragma once
// The root certificate authorities TLS connections verify against when the system offers no
// store that OpenSSL can read (Windows): a PEM bundle built into the program. Empty where the
// system's own store is used (Linux).

#include <string_view>

namespace util {

std::string_view builtin_tls_roots();

}  // namespace util
