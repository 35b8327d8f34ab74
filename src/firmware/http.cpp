/*
 * Performs blocking GET requests over libcurl and follows redirects itself. get() checks the URL,
 * then loops: each pass runs perform(), which builds a fresh curl handle and makes one exchange.
 * The curl callbacks and perform() share a single Exchange, whose address is curl's user pointer.
 * When a callback stops a transfer it first records the reason there, and perform() trusts that
 * reason over curl's own return code. The end of the response head is the decision point, where a
 * redirect is noted, the body is declined, or reading goes on. Because the Exchange is reused,
 * get() must clear its per-response fields before every pass.
 */
#include "firmware/http.hpp"
#include "util/platform.hpp"
#include "util/tls_roots.hpp"
#include "util/url.hpp"

#include <curl/curl.h>

#include <boost/url.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

namespace fernwick::http {

namespace {

using Clock = std::chrono::steady_clock;

// get() calls this first each time; the once flag makes concurrent first requests wait for a
// single global initialisation.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A supplied lookup replaces the process environment completely: a name it does not know counts as
// unset and is not looked up again in the real one.
std::optional<std::string> lookup(const EnvLookup& env, std::string_view name) {
    if (env) return env(name);
    return util::platform::env_get(name);
}

// The first variable that is set to a non-empty value.
std::string first_set(const EnvLookup& env, std::initializer_list<std::string_view> names) {
    // List order is precedence. A variable set to an empty string does not end the search, so the
    // next name is still tried.
    for (auto name : names) {
        auto v = lookup(env, name);
        if (v && !v->empty()) return *v;
    }
    return {};
}

// Lengths are compared first, which also keeps std::equal from reading past the end of b. Only
// ASCII letters are folded.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The tail also loses CR and LF, because curl passes header lines with their line ending. A bare
// "\r\n" thus becomes empty, which is how on_header recognises the end of a head.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Other 3xx codes, such as 300 and 304, are not followed and reach the caller as final answers.
bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request/response exchange, shared with curl's callbacks.
struct Exchange {
    // The two pointers here borrow get()'s arguments and are valid only while that call runs.
    const Options* options = nullptr;
    std::uint64_t body_limit = 0;
    const WantBody* want_body = nullptr;
    boost::urls::url current;

    long status = 0;
    bool headers_done = false;
    bool body_wanted = false;
    std::optional<std::string> location;
    std::optional<std::uint64_t> content_length;
    std::optional<boost::urls::url> next;  // a redirect to follow
    std::string body;

    // Set by a callback just before it returns the value that makes curl stop. Done means a
    // deliberate early end with nothing wrong; the other two become failures in perform().
    enum class Abort { None, Done, TooLarge, Stalled } abort = Abort::None;

    std::uint64_t received = 0;
    Clock::time_point start;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;

    void end_of_head() {
        headers_done = true;
        if (is_redirect_status(status) && location) {
            auto ref = boost::urls::parse_uri_reference(*location);
            if (ref) {
                boost::urls::url dest;
                if (boost::urls::resolve(current, *ref, dest)) {
                    dest.remove_fragment();
                    next = std::move(dest);
                }
            }
            if (next) {
                abort = Abort::Done;  // the redirect's own body is of no use
                return;
            }
        }
        // Asked only after redirects are dealt with, so the caller's predicate never sees a status
        // that is about to be followed.
        body_wanted = (*want_body)(status);
        if (!body_wanted) {
            abort = Abort::Done;
        } else if (content_length && *content_length > body_limit) {
            // A declared length over the limit fails before any body is read; a length equal to
            // the limit is allowed.
            abort = Abort::TooLarge;
        } else if (content_length) {
            // The reservation comes after the limit check, so a header cannot demand more memory
            // than body_limit.
            body.reserve(static_cast<std::size_t>(*content_length));
        }
    }

    bool stalled(Clock::time_point now) {
        const auto window = options->stall_window;
        // Samples are spaced at least 1/32 of the window apart, 1.875 seconds for the default 60,
        // which keeps the queue short however often curl calls. The loop below then drops old
        // samples but keeps the newest one that is at least a whole window old, as the baseline.
        if (samples.empty() || now - samples.back().first >= window / 32) samples.emplace_back(now, received);
        while (samples.size() >= 2 && samples[1].first <= now - window) samples.pop_front();
        if (samples.front().first > now - window) return false;  // not one whole window yet
        const std::uint64_t got = received - samples.front().second;
        // With the defaults this is 1 byte per second times 60 seconds, so 59 bytes since the
        // baseline count as a stall and 60 do not.
        const double needed =
            static_cast<double>(options->stall_min_bytes_per_second) * std::chrono::duration<double>(window).count();
        return static_cast<double>(got) < needed;
    }
};

// Curl calls this once per complete header line, which is not null-terminated. Returning anything
// other than the number of bytes given makes curl end the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    // Header bytes count towards the stall check too, so a slowly arriving head is still progress.
    x->received += n;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A status line: an interim (1xx) answer may come first, so start afresh.
        x->status = 0;
        x->location.reset();
        x->content_length.reset();
        // The code is the three digits after the first space: "HTTP/1.1 404 Not Found" builds 4,
        // 40, 404. With fewer digits status stays 0, which the end-of-head test below does not
        // accept.
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            long code = 0;
            std::size_t digits = 0;
            while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
                code = code * 10 + (rest[digits] - '0');
                ++digits;
            }
            if (digits == 3) x->status = code;
        }
        return n;
    }
    if (trim_blanks(line).empty()) {
        // The blank line after an interim answer such as 100 is passed over, since the real head
        // is still to come.
        if (x->status >= 200 && !x->headers_done) {  // trailers after a chunked body end the same way
            x->end_of_head();
            // Returning 0 makes curl fail the transfer on purpose; abort already says why.
            if (x->abort != Exchange::Abort::None) return 0;
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view name = trim_blanks(line.substr(0, colon));
        std::string_view value = trim_blanks(line.substr(colon + 1));
        if (iequals(name, "location")) {
            x->location = std::string(value);
        } else if (iequals(name, "content-length")) {
            std::uint64_t v = 0;
            bool ok = !value.empty();
            for (char c : value) {
                // The bound leaves room for one more digit: any v that passes can be multiplied by
                // 10 and have 9 added without overflow. A value such as "12, 12" or an overlong
                // number is ignored, leaving the count in on_body to enforce the limit.
                if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
                    ok = false;
                    break;
                }
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (ok) x->content_length = v;
        }
    }
    return n;
}

// Called repeatedly with pieces of the body, under the same return rule as on_header.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    x->received += n;
    if (!x->body_wanted) {
        x->abort = Exchange::Abort::Done;
        return 0;
    }
    // Catches bodies with no declared length. With a limit of 10 and 8 bytes stored, a piece of 3
    // is refused whole, while a piece of 2 still fits.
    if (x->body.size() + n > x->body_limit) {
        x->abort = Exchange::Abort::TooLarge;
        return 0;
    }
    x->body.append(data, n);
    return n;
}

// Curl calls this regularly even when no data arrives, which is what lets a silent connection be
// noticed. Its own counters are ignored in favour of received, and a non-zero return aborts the
// transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(user);
    if (x->stalled(Clock::now())) {
        x->abort = Exchange::Abort::Stalled;
        return 1;
    }
    return 0;
}

bool is_web_scheme(const boost::urls::url_view_base& u) {
    auto id = u.scheme_id();
    return id == boost::urls::scheme::http || id == boost::urls::scheme::https;
}

Failure failure(FailureKind kind, const boost::urls::url_view_base& url) {
    return Failure{kind, util::redact_url(url.buffer())};
}

// Owns one curl handle and frees it on every way out of perform(). Copying is disabled because two
// owners would clean up the same handle twice; h is null if curl could not create one.
struct CurlHandle {
    CURL* h = nullptr;
    CurlHandle() : h(curl_easy_init()) {}
    ~CurlHandle() {
        if (h != nullptr) curl_easy_cleanup(h);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
};

// One exchange with the server named by `x.current`. Returns a failure, or nothing when the
// exchange produced a status (and, when wanted, the body).
std::optional<Failure> perform(Exchange& x) {
    CurlHandle curl;
    if (curl.h == nullptr) return Failure{FailureKind::Builder, std::nullopt};
    CURL* h = curl.h;
    const Options& o = *x.options;
    const std::string url(x.current.buffer());
    // Looked up again for each hop, since a redirect from http to https changes which variables
    // apply.
    const std::string proxy = proxy_for(x.current.scheme(), o.env);
    const std::string exempt = no_proxy(o.env);

    // One rejected option is remembered and ends the request before any connection is made. Two
    // options matter to the callbacks: curl's own redirect following is off so that get() can
    // check each target, and proxy CONNECT headers are suppressed so that on_header does not take
    // the proxy's reply for the server's head.
    bool set_ok = true;
    auto set = [&](CURLcode rc) { set_ok = set_ok && rc == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str()));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count())));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
    if (o.ca_file) {
        set(curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file->c_str()));
        set(curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, o.ca_file->c_str()));
    } else if (const auto roots = util::builtin_tls_roots(); !roots.empty()) {
        // With the no-copy flag curl keeps the pointer, so the certificate bytes must stay valid
        // through the transfer, beyond the scope of roots.
        curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
        set(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
        set(curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob));
    }
    // Both are always set, so libcurl consults no environment variable of its own.
    set(curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()));
    set(curl_easy_setopt(h, CURLOPT_NOPROXY, exempt.c_str()));
    set(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &x));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &x));
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x));
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    if (!set_ok) return failure(FailureKind::Builder, x.current);

    x.start = Clock::now();
    x.samples.clear();
    // The stall window is timed from here, so time spent connecting is part of it.
    x.samples.emplace_back(x.start, 0);
    const CURLcode rc = curl_easy_perform(h);

    // Checked before rc, because a stop requested by a callback also makes curl return an error
    // code, even for Done.
    switch (x.abort) {
        case Exchange::Abort::Done:
            return std::nullopt;
        case Exchange::Abort::TooLarge:
            return failure(FailureKind::Body, x.current);
        case Exchange::Abort::Stalled:
            return failure(x.headers_done ? FailureKind::Body : FailureKind::Request, x.current);
        case Exchange::Abort::None:
            break;
    }
    // Success also requires a finished head. An error after the head is reported as a Body
    // failure, one before it as a Request failure.
    if (rc == CURLE_OK && x.headers_done) return std::nullopt;
    return failure(x.headers_done ? FailureKind::Body : FailureKind::Request, x.current);
}

}  // namespace

std::string Failure::text() const {
    std::string out;
    switch (kind) {
        case FailureKind::Builder: out = "builder error"; break;
        case FailureKind::Request: out = "error sending request"; break;
        case FailureKind::Redirect: out = "error following redirect"; break;
        case FailureKind::Body: out = "request or response body error"; break;
        case FailureKind::Decode: out = "error decoding response body"; break;
    }
    if (url) {
        out += " for url (";
        out += *url;
        out += ')';
    }
    return out;
}

// Both spellings of the scheme's own variable come before all_proxy, so HTTPS_PROXY beats
// all_proxy for an https URL.
std::string proxy_for(std::string_view scheme, const EnvLookup& env) {
    if (iequals(scheme, "https")) return first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (iequals(scheme, "http")) return first_set(env, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    return first_set(env, {"all_proxy", "ALL_PROXY"});
}

std::string no_proxy(const EnvLookup& env) { return first_set(env, {"no_proxy", "NO_PROXY"}); }

// The returned Outcome holds either a response or a failure, never both. A 404 is a response, not
// a failure.
Outcome get(std::string_view url, const Options& options, std::uint64_t body_limit, const WantBody& want_body) {
    init_curl_once();
    // Requires a full URI with a scheme, so "example.com/x" is refused here.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return {std::nullopt, Failure{FailureKind::Builder, std::nullopt}};
    Exchange x;
    x.options = &options;
    x.body_limit = body_limit;
    x.want_body = &want_body;
    x.current = *parsed;
    // Stops URIs that parse but cannot be fetched, such as "mailto:a@b" or an http URL with an
    // empty host.
    if (!is_web_scheme(x.current) || !x.current.has_authority() || x.current.host().empty()) {
        return {std::nullopt, failure(FailureKind::Builder, x.current)};
    }
    for (int redirects = 0;; ++redirects) {
        // Leftovers from the previous hop would be misread. An abort still set to Done, for
        // instance, would make a failed connection look like a finished exchange.
        x.status = 0;
        x.headers_done = false;
        x.body_wanted = false;
        x.location.reset();
        x.content_length.reset();
        x.next.reset();
        x.body.clear();
        x.abort = Exchange::Abort::None;
        if (auto f = perform(x)) return {std::nullopt, std::move(f)};
        if (!x.next) {
            Response r{x.status, util::redact_url(x.current.buffer()), std::move(x.body)};
            return {std::move(r), std::nullopt};
        }
        const bool downgrade = x.current.scheme_id() == boost::urls::scheme::https &&
                               x.next->scheme_id() != boost::urls::scheme::https;
        // With a limit of 10, the tenth redirect is followed (9 + 1 is not over 10) and the
        // eleventh fails. The failure names the URL that sent the redirect, not its target.
        if (!is_web_scheme(*x.next) || downgrade || redirects + 1 > options.max_redirects) {
            return {std::nullopt, failure(FailureKind::Redirect, x.current)};
        }
        x.current = std::move(*x.next);
    }
}

std::string status_text(long status) {
    static const std::pair<long, const char*> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // Stays in place for codes missing from the table, so 306 gives "306 <unknown status code>".
    const char* reason = "<unknown status code>";
    for (const auto& [code, text] : kReasons) {
        if (code == status) {
            reason = text;
            break;
        }
    }
    // Room for seven characters and the terminator; snprintf would cut anything longer. Short
    // values are padded with zeros, so 0 prints as "000".
    char code[8];
    std::snprintf(code, sizeof code, "%03ld", status);
    return std::string(code) + " " + reason;
}

}  // namespace fernwick::http
