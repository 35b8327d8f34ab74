// The HTTP layer on its own: texts, proxy choice, redirects, limits.

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "firmware/http.hpp"
#include "support/http_server/http_server.hpp"
#include "unit/firmware/http_options.hpp"

namespace {

using namespace std::chrono_literals;
using fernwick::http::EnvLookup;
using testsupport::HttpReply;
using testsupport::HttpServer;

// The lambda takes the map by move and owns it, so the lookup stays valid after the caller's
// temporary is gone, as when it is stored in `options.env`. An absent name gives nullopt, while a
// name mapped to "" gives an empty string; the tables below need both, because each must count as
// unset.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

using fwtest::quiet_options;

// Accepts the body of whatever status arrives, for tests where the status is not what decides the
// outcome.
bool any_status(long) { return true; }

TEST(HttpTextTest, StatusTexts) {
    EXPECT_EQ(fernwick::http::status_text(404), "404 Not Found");
    EXPECT_EQ(fernwick::http::status_text(500), "500 Internal Server Error");
    EXPECT_EQ(fernwick::http::status_text(302), "302 Found");
    // A code without a known phrase keeps its number and gets a placeholder. One is taken from the
    // 5xx range and one from 2xx, so the fallback is not tied to errors.
    EXPECT_EQ(fernwick::http::status_text(599), "599 <unknown status code>");
    EXPECT_EQ(fernwick::http::status_text(299), "299 <unknown status code>");
}

TEST(HttpTextTest, FailureTexts) {
    using fernwick::http::Failure;
    using fernwick::http::FailureKind;
    // Without a URL the whole " for url (...)" part is dropped instead of leaving empty
    // parentheses. The extra parentheses around each `Failure{...}` are required: the preprocessor
    // would otherwise split the macro arguments at the comma inside the braces.
    EXPECT_EQ((Failure{FailureKind::Builder, std::nullopt}.text()), "builder error");
    EXPECT_EQ((Failure{FailureKind::Request, "http://h/x"}.text()), "error sending request for url (http://h/x)");
    EXPECT_EQ((Failure{FailureKind::Redirect, "http://h/x"}.text()), "error following redirect for url (http://h/x)");
    EXPECT_EQ((Failure{FailureKind::Body, "http://h/x"}.text()), "request or response body error for url (http://h/x)");
    EXPECT_EQ((Failure{FailureKind::Decode, std::nullopt}.text()), "error decoding response body");
}

TEST(HttpProxyChoiceTest, VariablesInBothCases) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* scheme;
        // The expected choice; "" means that no proxy is used.
        const char* proxy;
    };
    // Together the rows fix the order: the scheme's own variable before the all-schemes one, lower
    // case before upper case within each, and empty values skipped. With `http_proxy` empty and
    // `HTTP_PROXY` set to p2, an http request gets p2. A variable of the other scheme is never
    // borrowed, so `HTTPS_PROXY` alone leaves http with "".
    const Case cases[] = {
        {{}, "http", ""},
        {{{"http_proxy", "p1"}}, "http", "p1"},
        {{{"HTTP_PROXY", "p2"}}, "http", "p2"},
        {{{"http_proxy", "p1"}, {"HTTP_PROXY", "p2"}}, "http", "p1"},
        {{{"http_proxy", ""}, {"HTTP_PROXY", "p2"}}, "http", "p2"},
        {{{"HTTPS_PROXY", "p3"}}, "http", ""},
        {{{"HTTPS_PROXY", "p3"}}, "https", "p3"},
        {{{"https_proxy", "p4"}, {"HTTPS_PROXY", "p3"}}, "https", "p4"},
        {{{"HTTP_PROXY", "p2"}}, "https", ""},
        {{{"ALL_PROXY", "p5"}}, "https", "p5"},
        {{{"all_proxy", "p6"}, {"ALL_PROXY", "p5"}}, "http", "p6"},
        {{{"HTTP_PROXY", "p2"}, {"ALL_PROXY", "p5"}}, "http", "p2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fernwick::http::proxy_for(c.scheme, env_of(c.env)), c.proxy)
            << c.scheme << " with " << testing::PrintToString(c.env);
    }
    EXPECT_EQ(fernwick::http::no_proxy(env_of({{"NO_PROXY", "a"}})), "a");
    EXPECT_EQ(fernwick::http::no_proxy(env_of({{"no_proxy", "b"}, {"NO_PROXY", "a"}})), "b");
    EXPECT_EQ(fernwick::http::no_proxy(env_of({})), "");
    // An empty value counts as unset, like the proxy variables.
    EXPECT_EQ(fernwick::http::no_proxy(env_of({{"no_proxy", ""}, {"NO_PROXY", "a"}})), "a");
    EXPECT_EQ(fernwick::http::no_proxy(env_of({{"no_proxy", ""}, {"NO_PROXY", ""}})), "");
}

TEST(HttpGetTest, SendsTheUserAgentAndReadsTheBody) {
    HttpServer server;
    server.set("/a?x=1", HttpReply::ok("hello"));
    auto out = fernwick::http::get(server.origin() + "/a?x=1", quiet_options(), 1024, any_status);
    // The streamed message is evaluated only when the assertion fails, so `failure` is
    // dereferenced only when there is no response. This relies on `get` filling one of the two.
    ASSERT_TRUE(out.response) << out.failure->text();
    EXPECT_EQ(out.response->status, 200);
    EXPECT_EQ(out.response->body, "hello");
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].user_agent, "hollicker");
    // A direct request carries just the path in its request line. The proxy test further down
    // expects the same flag to be true.
    EXPECT_FALSE(log[0].absolute_form);
}

TEST(HttpGetTest, BodyOfAnUnwantedStatusIsNotRead) {
    HttpServer server;
    HttpReply r = HttpReply::status_only(404);
    // 8 MiB against a limit of 16 bytes: had the body been read, the call would have ended in a
    // body failure. Getting a 404 response with an empty body shows that the predicate is
    // consulted first and that the limit does not matter for a rejected status.
    r.filler_bytes = 8 << 20;
    server.set("/big-404", r);
    auto out = fernwick::http::get(server.origin() + "/big-404", quiet_options(), 16,
                                   [](long status) { return status == 200; });
    ASSERT_TRUE(out.response) << out.failure->text();
    EXPECT_EQ(out.response->status, 404);
    EXPECT_TRUE(out.response->body.empty());
}

TEST(HttpGetTest, BodyLimitAppliesToDeclaredAndSentLengths) {
    HttpServer server;
    HttpReply exact;
    exact.filler_bytes = 1000;
    server.set("/exact", exact);
    // Still sends the 1000 filler bytes, which fit the limit of 1000 used below, so only the
    // declared length can cause the refusal.
    HttpReply declared = exact;
    declared.declared_length = 1'000'000;  // refused on the head alone
    server.set("/declared", declared);
    auto ok = fernwick::http::get(server.origin() + "/exact", quiet_options(), 1000, any_status);
    ASSERT_TRUE(ok.response);
    EXPECT_EQ(ok.response->body.size(), 1000u);
    // The limit is inclusive: 1000 bytes pass with a limit of 1000 and fail with 999. The failure
    // carries no partial body to the caller, only the error.
    auto over = fernwick::http::get(server.origin() + "/exact", quiet_options(), 999, any_status);
    ASSERT_TRUE(over.failure);
    EXPECT_EQ(over.failure->text(), "request or response body error for url (" + server.origin() + "/exact)");
    auto big = fernwick::http::get(server.origin() + "/declared", quiet_options(), 1000, any_status);
    ASSERT_TRUE(big.failure);
    EXPECT_EQ(big.failure->kind, fernwick::http::FailureKind::Body);
}

TEST(HttpGetTest, RedirectsAreFollowedOnlyToWebSchemesAndNeverDownward) {
    testsupport::TestCa ca;
    HttpServer plain;
    // The server gets a pointer to `ca`, so `ca` is declared first and therefore destroyed after
    // it.
    HttpServer tls(HttpServer::Options{&ca, false});
    plain.set("/final", HttpReply::ok("plain"));
    tls.set("/final", HttpReply::ok("secure"));
    plain.set("/up", HttpReply::redirect(302, tls.origin() + "/final"));
    // Resolved against the directory of the current URL: from /a/relative, "../final" leads to
    // /final on the same server.
    plain.set("/a/relative", HttpReply::redirect(308, "../final"));
    tls.set("/down", HttpReply::redirect(301, plain.origin() + "/final"));
    tls.set("/file", HttpReply::redirect(302, "file:///etc/passwd"));
    tls.set("/loop", HttpReply::redirect(307, "/loop"));
    tls.set("/no-location", HttpReply::status_only(302));
    auto options = quiet_options();
    // Needed even for the request that starts on the plain server, since /up ends on the TLS one.
    options.ca_file = ca.ca_file();

    auto up = fernwick::http::get(plain.origin() + "/up", options, 1024, any_status);
    ASSERT_TRUE(up.response) << up.failure->text();
    EXPECT_EQ(up.response->body, "secure");
    // The response reports the URL it finally came from, not the one asked for.
    EXPECT_EQ(up.response->url, tls.origin() + "/final");

    auto rel = fernwick::http::get(plain.origin() + "/a/relative", options, 1024, any_status);
    ASSERT_TRUE(rel.response) << rel.failure->text();
    EXPECT_EQ(rel.response->body, "plain");

    // Three separate reasons to refuse: a step from TLS to plain HTTP, a scheme that is not a web
    // scheme, and too many hops. In each case the error names the URL the caller passed in, not
    // the refused target.
    for (const char* path : {"/down", "/file", "/loop"}) {
        auto out = fernwick::http::get(tls.origin() + path, options, 1024, any_status);
        ASSERT_TRUE(out.failure) << path;
        EXPECT_EQ(out.failure->text(), "error following redirect for url (" + tls.origin() + path + ")") << path;
    }
    // The single hit comes from /a/relative; /up ended at the TLS server's own /final.
    EXPECT_EQ(plain.count("/final"), 1u) << "the downgrade was never requested";
    // One initial request plus ten followed redirects makes 11; the eleventh redirect reply ends
    // the call.
    EXPECT_EQ(tls.count("/loop"), 11u) << "ten redirects are followed, the eleventh refused";

    // A redirect status without a Location has nowhere to go, so it is handed back as an ordinary
    // response, not as a redirect failure.
    auto bare = fernwick::http::get(tls.origin() + "/no-location", options, 1024, any_status);
    ASSERT_TRUE(bare.response);
    EXPECT_EQ(bare.response->status, 302);
}

TEST(HttpGetTest, TlsIsVerified) {
    testsupport::TestCa ca;
    HttpServer tls(HttpServer::Options{&ca, false});
    tls.set("/x", HttpReply::ok("x"));
    auto trusted = quiet_options();
    trusted.ca_file = ca.ca_file();
    EXPECT_TRUE(fernwick::http::get(tls.origin() + "/x", trusted, 16, any_status).response);

    // Same URL, but without the test CA the handshake fails. No HTTP reply exists at that point,
    // so the error is of the sending kind, not the body kind.
    auto untrusted = fernwick::http::get(tls.origin() + "/x", quiet_options(), 16, any_status);
    ASSERT_TRUE(untrusted.failure);
    EXPECT_EQ(untrusted.failure->text(), "error sending request for url (" + tls.origin() + "/x)");
    // A certificate for 127.0.0.1 does not serve another name.
    testsupport::TestCa other;
    // Here the address is the same and only the issuing authority differs.
    auto wrong_ca = quiet_options();
    wrong_ca.ca_file = other.ca_file();
    EXPECT_TRUE(fernwick::http::get(tls.origin() + "/x", wrong_ca, 16, any_status).failure);
}

TEST(HttpGetTest, StallLimitEndsAHungExchange) {
    HttpServer server;
    HttpReply hang;
    hang.hang = true;
    server.set("/hang", hang);
    // 40 bytes at one every two seconds would take about 80 seconds, so only the stall limit can
    // end this call early.
    HttpReply drip = HttpReply::ok(std::string(40, 'd'));
    drip.drip_bytes = 1;
    drip.drip_interval = 2000ms;  // 0.5 byte per second
    server.set("/drip", drip);
    // 192 bytes in pieces of 8 are 24 pieces, about 1.4 seconds at 60 ms each, at roughly 133
    // bytes per second.
    HttpReply steady = HttpReply::ok(std::string(192, 's'));
    steady.drip_bytes = 8;
    steady.drip_interval = 60ms;  // lasts twice the window, far above the rate
    server.set("/steady", steady);

    auto options = quiet_options();
    options.stall_window = 700ms;
    options.stall_min_bytes_per_second = 1;

    auto t0 = std::chrono::steady_clock::now();
    auto hung = fernwick::http::get(server.origin() + "/hang", options, 1024, any_status);
    ASSERT_TRUE(hung.failure);
    EXPECT_EQ(hung.failure->text(), "error sending request for url (" + server.origin() + "/hang)");
    // A loose ceiling: 10 seconds against a 700 ms window leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    auto slow = fernwick::http::get(server.origin() + "/drip", options, 1024, any_status);
    ASSERT_TRUE(slow.failure);
    // The reply had already begun, so the same limit now shows up as a body error, where the hung
    // exchange gave a sending error.
    EXPECT_EQ(slow.failure->text(), "request or response body error for url (" + server.origin() + "/drip)");

    // Stricter than before, yet /steady passes: the window bounds slowness, not the total
    // duration.
    options.stall_min_bytes_per_second = 4;
    auto ok = fernwick::http::get(server.origin() + "/steady", options, 1024, any_status);
    ASSERT_TRUE(ok.response) << ok.failure->text();
    EXPECT_EQ(ok.response->body.size(), 192u);
}

TEST(HttpGetTest, UnusableUrlsAreBuilderErrors) {
    // Nothing parses as a URL, so there is none to name in the text.
    auto none = fernwick::http::get("not a url", quiet_options(), 16, any_status);
    ASSERT_TRUE(none.failure);
    EXPECT_EQ(none.failure->text(), "builder error");
    // This one parses, so the error can name it, but with the user and password replaced by ***.
    // The scheme alone makes it unusable.
    auto ftp = fernwick::http::get("ftp://user:pw@fw.local/manifest.json", quiet_options(), 16, any_status);
    ASSERT_TRUE(ftp.failure);
    EXPECT_EQ(ftp.failure->text(), "builder error for url (ftp://***@fw.local/manifest.json)");
}

// Proxies: `proxied` names the variables set to the proxy's address.
TEST(HttpProxyTest, PlainRequestsGoThroughTheProxyTheVariablesName) {
    HttpServer origin;
    origin.set("/m", HttpReply::ok("via"));
    HttpServer proxy(HttpServer::Options{nullptr, true});
    const std::string proxy_url = proxy.origin();
    // A loopback port where no listener is expected. A request wrongly routed there fails, so each
    // row that uses it and still gets a response proves that the variable was outranked, ignored
    // or bypassed.
    const std::string dead = "http://127.0.0.1:1";

    struct Case {
        std::map<std::string, std::string> env;
        bool through_proxy;
    };
    const Case cases[] = {
        {{{"http_proxy", proxy_url}}, true},
        {{{"HTTP_PROXY", proxy_url}}, true},
        {{{"all_proxy", proxy_url}}, true},
        {{{"ALL_PROXY", proxy_url}}, true},
        {{{"http_proxy", proxy_url}, {"HTTP_PROXY", dead}}, true},
        {{{"HTTPS_PROXY", dead}}, false},
        {{{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}}, false},
        {{{"http_proxy", dead}, {"no_proxy", "127.0.0.1,fw.local"}}, false},
        {{{"HTTP_PROXY", dead}, {"NO_PROXY", "*"}}, false},
        {{{"HTTP_PROXY", dead}, {"no_proxy", ""}, {"NO_PROXY", "127.0.0.1"}}, false},  // empty counts as unset
    };
    for (const auto& c : cases) {
        auto options = quiet_options();
        options.env = env_of(c.env);
        // The proxy's log grows across the rows, so each row compares against its own starting
        // size.
        const auto before = proxy.requests().size();
        auto out = fernwick::http::get(origin.origin() + "/m", options, 16, any_status);
        ASSERT_TRUE(out.response) << testing::PrintToString(c.env) << ": " << out.failure->text();
        EXPECT_EQ(out.response->body, "via");
        EXPECT_EQ(proxy.requests().size() - before, c.through_proxy ? 1u : 0u) << testing::PrintToString(c.env);
    }
    auto via = proxy.requests();
    ASSERT_FALSE(via.empty());
    // Entry 0 belongs to the first row. A plain request sent through a proxy names the full URL,
    // because the proxy has to learn the target host from it.
    EXPECT_TRUE(via[0].absolute_form);
    EXPECT_EQ(via[0].target, origin.origin() + "/m");
    EXPECT_EQ(via[0].user_agent, "hollicker");
}

TEST(HttpProxyTest, TlsRequestsTunnelThroughTheProxy) {
    testsupport::TestCa ca;
    HttpServer origin(HttpServer::Options{&ca, false});
    origin.set("/m", HttpReply::ok("tunnelled"));
    // The proxy itself speaks plain HTTP. TLS runs inside the tunnel to the origin, which is why
    // `ca_file` is still needed.
    HttpServer proxy(HttpServer::Options{nullptr, true});
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
        auto options = quiet_options();
        options.ca_file = ca.ca_file();
        options.env = env_of({{name, proxy.origin()}});
        auto out = fernwick::http::get(origin.origin() + "/m", options, 64, any_status);
        ASSERT_TRUE(out.response) << name << ": " << out.failure->text();
        EXPECT_EQ(out.response->body, "tunnelled");
    }
    auto log = proxy.requests();
    // One entry for each of the three names: every call opens its own tunnel.
    ASSERT_EQ(log.size(), 3u);
    for (const auto& r : log) {
        EXPECT_EQ(r.method, "CONNECT");
        // The proxy sees just host and port; the path /m stays inside the encrypted tunnel.
        EXPECT_EQ(r.target, "127.0.0.1:" + std::to_string(origin.port()));
    }
    EXPECT_EQ(origin.count("/m"), 3u);
}

// The other names are cleared first, since an inherited `http_proxy` would outrank `HTTP_PROXY`
// and an inherited `NO_PROXY` could bypass the proxy.
TEST(HttpProxyTest, ProcessEnvironmentIsReadByDefault) {
    HttpServer origin;
    origin.set("/m", HttpReply::ok("env"));
    HttpServer proxy(HttpServer::Options{nullptr, true});
    // Only the upper-case name, which libcurl alone would ignore.
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
    ::setenv("HTTP_PROXY", proxy.origin().c_str(), 1);
    fernwick::http::Options options;  // no lookup given: the process environment
    auto out = fernwick::http::get(origin.origin() + "/m", options, 16, any_status);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    // The same `options` object now goes direct, so the environment is read on each call and not
    // captured when the options are made.
    auto direct = fernwick::http::get(origin.origin() + "/m", options, 16, any_status);
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("NO_PROXY");
    // Checked only after the variables are removed: a failing ASSERT returns from the test at once
    // and would leave them set for later tests.
    ASSERT_TRUE(out.response) << out.failure->text();
    ASSERT_TRUE(direct.response) << direct.failure->text();
    // The first call went through the proxy and the second straight to the origin, hence one
    // request here and two there.
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(origin.count("/m"), 2u);
}

}  // namespace
