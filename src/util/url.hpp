#pragma once
// URL text for logs and printed lines.

#include <string>
#include <string_view>

namespace util {

// `url` with any user information in its authority replaced by "***" ("wss://***@host/ws"),
// for logs, errors and printed text; the real URL is still the one used to connect. A text
// without a scheme ("user:pw@proxy:3128") is read as an authority; an "@" after the authority
// (in the path, query or fragment) stays as it is. A password holding "/", "?" or "#" is
// hidden too: whatever lies between "://" and the last "@" before the host goes, and the whole
// authority when no host can be found.
std::string redact_url(std::string_view url);

}  // namespace util
