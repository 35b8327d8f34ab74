#pragma once
// URL text for logs and printed lines.

#include <optional>
#include <string>
#include <string_view>

namespace util {

// `url` with any user information in its authority replaced by "***" ("wss://***@host/ws"),
// for logs, errors and printed text; the real URL is still the one used to connect. A text
// without a scheme ("user:pw@proxy:3128") is read as an authority. What is hidden runs from
// "://" to the last "@" that a host follows, even when a "/", "?" or "#" stands before that
// "@": a password may hold one unencoded. So an "@" in a path, query or fragment hides a little
// more than it needs to, never less. When no host follows any "@", everything up to the end of
// the part after the last "@" is hidden.
std::string redact_url(std::string_view url);

// The authority of `url` as redact_url reads it (user information, host and port), with each
// "/", "?" or "#" in the user information percent-encoded, so that the text names the host
// the redacted URL shows, with the same user information. Everything else stays as written.
// nullopt when the URL holds an "@" that no host follows. Empty when the authority is.
std::optional<std::string> url_authority(std::string_view url);

}  // namespace util
