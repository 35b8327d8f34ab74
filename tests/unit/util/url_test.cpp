#include "util/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RedactUrl, UserInformationIsHidden) {
    const std::pair<const char*, const char*> cases[] = {
        {"wss://user:secret@host:443/ws/pool", "wss://***@host:443/ws/pool"},
        {"ws://token@host/ws", "ws://***@host/ws"},
        {"wss://a@b@host/x", "wss://***@host/x"},
        {"https://token@fw.local:8443/x?y=1", "https://***@fw.local:8443/x?y=1"},
        // A password holding "#", "/" or "?" ends the authority early as a URL reads it.
        {"wss://user:p#ss@host/ws", "wss://***@host/ws"},
        {"wss://user:pa/ss@host:443/ws/pool", "wss://***@host:443/ws/pool"},
        {"https://user:p?ss@fw.local/x?y=1", "https://***@fw.local/x?y=1"},
        {"wss://us er:p/w@no host/ws", "wss://***/ws"},  // no host to be found: the whole authority
        {"user:pw@proxy.local:3128", "***@proxy.local:3128"},  // a proxy written without scheme
        // A password holding "#", "/" or "?" before a host and port, or a bare token holding "/".
        {"wss://pool:2024#Summer7@agent.example/ws/pool", "wss://***@agent.example/ws/pool"},
        {"wss://c2VjcmV0/dG9rZW4=@agent.example/ws/pool", "wss://***@agent.example/ws/pool"},
        {"wss://tok3n?x9Q@agent.example/ws/pool", "wss://***@agent.example/ws/pool"},
        {"wss://user:pQ7/zz@agent.example/ws/pool", "wss://***@agent.example/ws/pool"},
        // The same written as the daemon takes them: "#", "/" and "?" percent-encoded.
        {"https://pool:2024%23Summer7@agent.example/firmware", "https://***@agent.example/firmware"},
        {"wss://c2VjcmV0%2FdG9rZW4=@agent.example/ws/pool", "wss://***@agent.example/ws/pool"},
        // An "@" meant in a path, query or fragment cannot be told from a password's.
        {"wss://host/path@elsewhere", "wss://***@elsewhere"},
        {"http://fw.local/?q=a@b", "http://***@b"},
        {"http://fw.local#x@y", "http://***@y"},
        {"wss://user:pw@host/ws?to=a@", "wss://***@host/ws?to=a@"},  // an "@" no host follows
        {"wss://host/x@", "wss://***"},
        {"wss://host/ws/pool", "wss://host/ws/pool"},
        {"http://fw.local", "http://fw.local"},
        {"not a url", "not a url"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(util::redact_url(url), expected) << url;
}

// An "@" after the first "/", "?" or "#" behind "://": a URL parser and redact_url take the host
// from different places.
TEST(UrlReadsTwoWays, AnAtAfterTheAuthoritysEnd) {
    const std::pair<const char*, bool> cases[] = {
        {"wss://pool:2024#Summer7@agent.example/ws/pool", true},
        {"wss://c2VjcmV0/dG9rZW4=@agent.example/ws/pool", true},
        {"wss://tok3n?x9Q@agent.example/ws/pool", true},
        {"wss://agent.example/ws/pool?next=a@b", true},
        {"wss://agent.example/ws/pool#a@b", true},
        {"wss://user:pw@agent.example/ws/pool?to=a@", true},
        {"wss://agent.example/@", true},
        {"wss://pool:2024%23Summer7@agent.example/ws/pool", false},
        {"wss://c2VjcmV0%2FdG9rZW4=@agent.example/ws/pool", false},
        {"wss://tok3n%3Fx9Q@agent.example/ws/pool", false},
        {"wss://agent.example/ws/pool?next=a%40b", false},
        {"wss://user:pw@agent.example:443/ws/pool?x=1#f", false},
        {"wss://a@b@agent.example/ws", false},  // every "@" in the authority
        {"wss://agent.example", false},
        {"user:pw@proxy.local:3128/x@y", false},  // no "://": nothing to take a host from
        {"", false},
    };
    for (const auto& [url, two_ways] : cases) EXPECT_EQ(util::url_reads_two_ways(url), two_ways) << url;
}

}  // namespace
