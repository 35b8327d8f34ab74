#pragma once
// The firmware library's HTTP client: one GET at a time over libcurl, run on the calling
// thread. A fixed User-Agent, proxies from the environment in either letter case, redirects
// followed only to http and https (never from https down to http), TLS always verified, a
// connect time-out and a stall limit instead of a total time limit, and a cap on the body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fernwick::http {

// Reads an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct Options {
    std::string user_agent = "hollicker";
    // Time allowed to open a connection (TCP, proxy tunnel and TLS handshake).
    std::chrono::milliseconds connect_timeout{15'000};
    // A transfer is abandoned when fewer than `stall_min_bytes_per_second` bytes per second
    // arrived over the last `stall_window`. There is no total time limit.
    std::chrono::milliseconds stall_window{60'000};
    std::uint64_t stall_min_bytes_per_second = 1;
    int max_redirects = 10;
    // Extra certificate authorities (a PEM file) trusted besides the system's.
    std::optional<std::string> ca_file;
    // Where proxy variables are read; empty: the process environment.
    EnvLookup env;
};

// The largest manifest and image bodies that are read.
inline constexpr std::uint64_t kManifestBodyLimit = 4ull << 20;
inline constexpr std::uint64_t kImageBodyLimit = 32ull << 20;

enum class FailureKind {
    Builder,   // "builder error"
    Request,   // "error sending request"
    Redirect,  // "error following redirect"
    Body,      // "request or response body error"
    Decode,    // "error decoding response body"
};

struct Failure {
    FailureKind kind;
    std::optional<std::string> url;  // the request's URL, user information already hidden

    // The phrase, then " for url (<url>)" when the failure belongs to a request.
    std::string text() const;
};

struct Response {
    long status = 0;
    std::string url;   // the URL that answered (after redirects), user information hidden
    std::string body;  // empty when the status's body was not asked for
};

// Decides from the status whether the body is read at all.
using WantBody = std::function<bool(long status)>;

struct Outcome {
    std::optional<Response> response;
    std::optional<Failure> failure;
};

// One GET. Redirects (301, 302, 303, 307, 308 with a Location) are followed; any other final
// status is returned. The body is read only when `want_body(status)`; a longer body than
// `body_limit` fails the request with a Body failure.
Outcome get(std::string_view url, const Options& options, std::uint64_t body_limit, const WantBody& want_body);

// The proxy for `url` taken from the environment, scheme by scheme as the usual variables say
// (lower case first, then upper case; an empty value counts as unset): http_proxy/HTTP_PROXY
// for http, https_proxy/HTTPS_PROXY for https, then all_proxy/ALL_PROXY. Empty: no proxy.
std::string proxy_for(std::string_view scheme, const EnvLookup& env);
// no_proxy, else NO_PROXY (an empty value counts as unset, as for the proxies); empty when
// neither is set.
std::string no_proxy(const EnvLookup& env);

// "<code> <reason>", the reason being the standard phrase or "<unknown status code>".
std::string status_text(long status);

}  // namespace fernwick::http
