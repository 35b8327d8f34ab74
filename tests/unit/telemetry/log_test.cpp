#include "telemetry/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "support/log_capture.hpp"

using bravolt::Field;
using bravolt::Filter;
using bravolt::Format;
using bravolt::Level;

namespace {

struct FilterCase {
    const char* env;  // nullptr: unset
    Level level;
    const char* target;
    bool passes;
};

TEST(Filter, DirectivesFromEnvironmentOrDefault) {
    const char* def = "info,ostrel=debug";
    const FilterCase cases[] = {
        // the default
        {nullptr, Level::Debug, "ostrel::client", true},
        {nullptr, Level::Debug, "ostrel", true},
        {nullptr, Level::Debug, "tessaline::serial", false},
        {nullptr, Level::Info, "tessaline::serial", true},
        {nullptr, Level::Trace, "ostrel", false},
        {nullptr, Level::Debug, "ostrelx", false},  // shares a prefix only
        {nullptr, Level::Debug, "ostrel_extra::x", false},
        // a single bare level
        {"warn", Level::Info, "ostrel", false},
        {"warn", Level::Warn, "ostrel", true},
        {"WARN", Level::Error, "cantrel", true},
        // the most specific directive wins, in both directions
        {"debug,ostrel::client=error", Level::Warn, "ostrel::client", false},
        {"debug,ostrel::client=error", Level::Debug, "ostrel::device", true},
        {"error,fernwick::flash=trace", Level::Trace, "fernwick::flash", true},
        {"error,fernwick::flash=trace", Level::Info, "fernwick", false},
        // a malformed directive makes the whole value fall back to the default
        {"warn,ostrel=nonsense", Level::Debug, "ostrel", true},
        {"warn,=info", Level::Info, "cantrel", true},
        {"a=b=c", Level::Info, "x", true},
        {"ostrel debug", Level::Debug, "ostrel", true},
        // not valid UTF-8: the default
        {"warn\xff", Level::Info, "x", true},
        // set but empty: no directive, so only errors pass
        {"", Level::Warn, "ostrel", false},
        {"", Level::Error, "ostrel", true},
        {" , ", Level::Error, "cantrel", true},
        // a target without a bare level leaves other targets at ERROR
        {"cantrel=debug", Level::Debug, "cantrel", true},
        {"cantrel=debug", Level::Warn, "ostrel", false},
        {"off", Level::Error, "ostrel", false},
    };
    for (const auto& c : cases) {
        auto f = Filter::choose(c.env, def);
        EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
            << "env=" << (c.env ? c.env : "<unset>") << " level=" << bravolt::level_name(c.level)
            << " target=" << c.target;
    }
}

TEST(Filter, DefaultSkipsItsOwnMalformedDirectives) {
    auto f = Filter::parse_lenient("info,bad=level,ostrel=debug");
    EXPECT_TRUE(f.enabled(Level::Debug, "ostrel::client"));
    EXPECT_FALSE(f.enabled(Level::Debug, "bad"));
    EXPECT_FALSE(Filter::parse_strict("info,bad=level").has_value());
    EXPECT_TRUE(Filter::parse_strict("").has_value());
}

bravolt::Logger make_logger(Format format, bool colour) {
    return bravolt::Logger({Filter::parse_lenient("trace"), format, colour}, [](std::string_view) { return std::string(); });
}

TEST(Format, JsonLineIsByteExact) {
    auto logger = make_logger(Format::Json, false);
    const Field fields[] = {
        {"pool_id", std::string("p-1")},
        {"data_dir", std::string("x \"q\"")},
        {"fresh_identity", true},
        {"data_dir_existed", false},
        {"baud", std::int64_t{-5}},
        {"count", std::uint64_t{18446744073709551615ull}},
        {"ratio", 0.5},
        {"bad", std::numeric_limits<double>::quiet_NaN()},
    };
    EXPECT_EQ(logger.format_line("2026-12-14T19:36:54.123456Z", Level::Info, "ostrel", "pool identity", fields),
              R"({"timestamp":"2026-12-14T19:36:54.123456Z","level":"INFO","message":"pool identity",)"
              R"("pool_id":"p-1","data_dir":"x \"q\"","fresh_identity":true,"data_dir_existed":false,)"
              R"("baud":-5,"count":18446744073709551615,"ratio":0.5,"bad":null,"target":"ostrel"})");
}

TEST(Format, TextLineIsByteExact) {
    auto plain = make_logger(Format::Text, false);
    const Field fields[] = {{"port", std::string("/dev/ttyACM0")}, {"ok", true}, {"n", std::int64_t{3}}};
    EXPECT_EQ(plain.format_line("2026-12-14T19:36:54.123456Z", Level::Info, "tessaline::serial", "port opened", fields),
              "2026-12-14T19:36:54.123456Z  INFO tessaline::serial: port opened port=/dev/ttyACM0 ok=true n=3");
    EXPECT_EQ(plain.format_line("T", Level::Warn, "x", "m", {}), "T  WARN x: m");
    EXPECT_EQ(plain.format_line("T", Level::Debug, "x", "m", {}), "T DEBUG x: m");

    auto coloured = make_logger(Format::Text, true);
    EXPECT_EQ(coloured.format_line("T", Level::Error, "ostrel", "boom", {}),
              "\x1b[2mT\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mostrel:\x1b[0m boom");
}

TEST(Format, ControlCharactersAreEscapedInBothFormats) {
    const Field fields[] = {{"line", std::string("a\nb\x1b[31m\r")}};
    auto text = make_logger(Format::Text, false).format_line("T", Level::Info, "t", "msg\x07", fields);
    EXPECT_EQ(text, "T  INFO t: msg\\u{7} line=a\\nb\\u{1b}[31m\\r");
    auto json = make_logger(Format::Json, false).format_line("T", Level::Info, "t", "msg\x07", fields);
    EXPECT_EQ(json, R"({"timestamp":"T","level":"INFO","message":"msg\u0007","line":"a\nb\u001b[31m\r","target":"t"})");
    for (char c : text + json) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << "raw control in output";

    // DEL and the C1 controls (NEL, CSI) are controls too, though JSON would let them stand raw.
    const struct {
        std::string input;
        std::string text;
        std::string json;
    } cases[] = {
        {"del\x7f", "del\\u{7f}", R"("del\u007f")"},
        {"nel\xc2\x85", "nel\\u{85}", R"("nel\u0085")"},
        {"csi\xc2\x9b" "31m", "csi\\u{9b}31m", R"("csi\u009b31m")"},
        {"\xc2\xa0kept \xc3\xa9", "\xc2\xa0kept \xc3\xa9", "\"\xc2\xa0kept \xc3\xa9\""},
        {"bad\xff\xc2\x80", "bad\\u{fffd}\\u{80}", "\"bad\xef\xbf\xbd\\u0080\""},
    };
    for (const auto& c : cases) {
        const Field one[] = {{"v", c.input}};
        EXPECT_EQ(make_logger(Format::Text, false).format_line("T", Level::Info, "t", c.input, one),
                  "T  INFO t: " + c.text + " v=" + c.text);
        EXPECT_EQ(make_logger(Format::Json, false).format_line("T", Level::Info, "t", c.input, one),
                  R"({"timestamp":"T","level":"INFO","message":)" + c.json + R"(,"v":)" + c.json +
                      R"(,"target":"t"})");
    }
}

TEST(Format, TimestampShape) {
    EXPECT_TRUE(std::regex_match(bravolt::timestamp_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
}

TEST(Environment, FormatAndColourChoice) {
    ::setenv("OSTREL_LOG", "warn", 1);
    ::setenv("NO_COLOR", "1", 1);
    auto o = bravolt::options_from_environment("info,ostrel=debug", true);
    EXPECT_EQ(o.format, Format::Text);
    EXPECT_FALSE(o.color);
    EXPECT_FALSE(o.filter.enabled(Level::Info, "ostrel"));
    ::setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(bravolt::options_from_environment("info", true).color);
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(bravolt::options_from_environment("info", true).color);
    EXPECT_FALSE(bravolt::options_from_environment("info", false).color);
    EXPECT_EQ(bravolt::options_from_environment("info", false).format, Format::Json);
    ::unsetenv("OSTREL_LOG");
    EXPECT_TRUE(bravolt::options_from_environment("info,ostrel=debug", false).filter.enabled(Level::Debug, "ostrel::client"));
}

TEST(Global, FieldsAreTypedAndFilteredBeforeFormatting) {
    testsupport::LogCapture capture("info,ostrel=debug");
    std::string port = "/dev/ttyUSB0";
    bravolt::log_debug("ostrel::client", "dialing", bravolt::field("port", port), bravolt::field("attempt", 3u),
                       bravolt::field("secure", false), bravolt::field("delay", 1.5));
    bravolt::log_debug("tessaline::serial", "suppressed");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\{"timestamp":"[^"]+","level":"DEBUG","message":"dialing","port":"/dev/ttyUSB0",)"
                             R"("attempt":3,"secure":false,"delay":1.5,"target":"ostrel::client"\})")))
        << lines[0];
}

// Counts how often it is formatted.
struct Counted {
    int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        ++*c.formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

TEST(Global, FormattedMessagesAreRenderedOnlyWhenTheEventPasses) {
    testsupport::LogCapture capture("info");
    int formatted = 0;
    const std::string port = "/dev/ttyUSB0";
    bravolt::log_info("tessaline::serial", bravolt::formatted("Opened serial port {} @ {} baud ({})", port, 115200u,
                                                              Counted{&formatted}),
                      bravolt::field("extra", 1));
    bravolt::log_debug("tessaline::serial", bravolt::formatted("never shown {}", Counted{&formatted}));
    EXPECT_EQ(formatted, 1);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(
        R"line("level":"INFO","message":"Opened serial port /dev/ttyUSB0 @ 115200 baud (counted)","extra":1,)line"
        R"line("target":"tessaline::serial"})line"))
        << lines[0];
}

TEST(Global, ConcurrentThreadsWriteWholeLines) {
    std::mutex mutex;
    std::string all;
    bravolt::Logger logger({Filter::parse_lenient("trace"), Format::Json, false}, [&](std::string_view line) {
        // Written in small pieces, so interleaving would show if the logger did not serialise lines.
        for (char c : line) {
            std::lock_guard lock(mutex);
            all += c;
        }
        return std::string();
    });
    auto* previous = bravolt::exchange_global_for_testing(&logger);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                bravolt::log_info("ostrel", "tick", bravolt::field("thread", t), bravolt::field("i", i),
                                  bravolt::field("pad", std::string(40, 'a' + static_cast<char>(t))));
        });
    }
    for (auto& th : threads) th.join();
    bravolt::exchange_global_for_testing(previous);

    const std::regex shape(R"(\{"timestamp":"[^"]+","level":"INFO","message":"tick","thread":(\d),"i":\d+,"pad":"([a-h])\2{39}","target":"ostrel"\})");
    std::size_t count = 0, start = 0;
    while (start < all.size()) {
        auto end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::smatch m;
        std::string line = all.substr(start, end - start);
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
        ++count;
        start = end + 1;
    }
    EXPECT_EQ(count, 8u * 200u);
}

TEST(Global, NothingIsWrittenBeforeInstall) {
    auto* previous = bravolt::exchange_global_for_testing(nullptr);
    EXPECT_FALSE(bravolt::enabled(Level::Error, "ostrel"));
    bravolt::log_error("ostrel", "dropped");  // must not crash
    bravolt::exchange_global_for_testing(previous);
}

TEST(Global, SecondInstallStopsTheProcess) {
    EXPECT_DEATH(
        {
            bravolt::init("info");
            bravolt::init("info");
        },
        "Unable to install global subscriber");
}

}  // namespace
