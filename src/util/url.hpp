#pragma once
// URL text for logs and printed lines, and what start-up asks of a URL setting.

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

// True when `url` holds an "@" after the first "/", "?" or "#" that follows "://". Such a URL
// reads two ways: a URL parser ends the authority at that "/", "?" or "#" and takes the host
// before it, while redact_url (and a person) may take the user information to run to the "@"
// and the host after it. Written with "#", "/" and "?" percent-encoded in the user information
// and "@" encoded in the path, query or fragment, the two readings agree.
bool url_reads_two_ways(std::string_view url);

}  // namespace util
