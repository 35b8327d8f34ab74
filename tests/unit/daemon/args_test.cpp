/*
 * Checks how a command line and an environment become either a filled set of options or a request
 * to end the process with a status and output text. Thin helpers supply a program name and an
 * in-memory environment, run the parser and unwrap the result the test expects, so the variables
 * of the real process play no part. The precedence test goes one step further and merges env file
 * text into that environment before parsing, the order on which its results depend. Error and
 * version texts are compared in full, whereas help output is searched for fragments and for the
 * order of its entries.
 */
#include "daemon/args.hpp"

#include <gtest/gtest.h>

#include <functional>

using ostrel::Args;
using ostrel::MapEnvironment;
using ostrel::ParseExit;

namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// The parser expects the program path as the first argument, so callers list just the options. Its
// last component, ostrel, is what the usage lines in the error texts show.
std::variant<Args, ParseExit> parse(std::vector<std::string> args, const Vars& vars = {}) {
    args.insert(args.begin(), "/usr/local/bin/ostrel");
    MapEnvironment env(vars);
    return ostrel::parse_command_line(args, env);
}

// ADD_FAILURE records the failure without leaving the function, which a fatal assertion could not
// do here because the function returns a value. The default Args lets the caller's remaining
// checks run on.
Args parsed(std::vector<std::string> args, const Vars& vars = {}) {
    auto r = parse(std::move(args), vars);
    if (auto* exit = std::get_if<ParseExit>(&r)) {
        ADD_FAILURE() << "parse ended with status " << exit->status << ": " << exit->err;
        return Args{};
    }
    return std::get<Args>(std::move(r));
}

// The mirror of parsed(): obtaining options here is the failure.
ParseExit exited(std::vector<std::string> args, const Vars& vars = {}) {
    auto r = parse(std::move(args), vars);
    if (auto* exit = std::get_if<ParseExit>(&r)) return *exit;
    ADD_FAILURE() << "parse did not end the process";
    return {};
}

TEST(Args, DefaultsWithNothingGiven) {
    const Args a = parsed({});
    EXPECT_FALSE(a.agent_url);
    EXPECT_FALSE(a.insecure);
    EXPECT_FALSE(a.access_token);
    EXPECT_EQ(a.baud, 115200u);
    EXPECT_FALSE(a.data_dir);
    EXPECT_EQ(a.firmware_repo, "Quorvane/morrowfin-velk");
    EXPECT_EQ(a.sensor_rate_hz, 10.0f);
    EXPECT_EQ(a.selftest_secs, 5u);
    EXPECT_TRUE(a.rx.empty());
    EXPECT_FALSE(a.recover);
    EXPECT_FALSE(a.csi_selftest);
}

TEST(Args, EveryOptionIsRead) {
    const Args a = parsed({"--agent-url", "wss://a/ws/pool", "--insecure", "--access-token=tok", "--regen-token",
                           "--baud", "921600", "--data-dir", "/d", "--firmware-repo", "o/n", "--firmware-base-url",
                           "http://f:1", "--firmware-release", "v1", "--firmware-override", "/x.bin",
                           "--firmware-dir", "/fw", "--sensor-rate-hz", "2.5", "--recover", "/dev/ttyACM0",
                           "--csi-selftest", "--tx", "/dev/ttyACM2", "--rx", "a,b", "--rx=c", "--selftest-secs",
                           "18446744073709551615", "--flash", "--tx-mode", "ze20-emitter", "--rx-mode", "sniffer"});
    EXPECT_EQ(a.agent_url, "wss://a/ws/pool");
    EXPECT_TRUE(a.insecure);
    EXPECT_EQ(a.access_token, "tok");
    EXPECT_TRUE(a.regen_token);
    EXPECT_EQ(a.baud, 921600u);
    EXPECT_EQ(a.data_dir, std::filesystem::path("/d"));
    EXPECT_EQ(a.firmware_repo, "o/n");
    EXPECT_EQ(a.firmware_base_url, "http://f:1");
    EXPECT_EQ(a.firmware_release, "v1");
    EXPECT_EQ(a.firmware_override, std::filesystem::path("/x.bin"));
    EXPECT_EQ(a.firmware_dir, std::filesystem::path("/fw"));
    EXPECT_EQ(a.sensor_rate_hz, 2.5f);
    EXPECT_EQ(a.recover, "/dev/ttyACM0");
    EXPECT_TRUE(a.csi_selftest);
    EXPECT_EQ(a.tx, "/dev/ttyACM2");
    // A repeated --rx appends and a comma splits, so "a,b" followed by "c" gives three entries.
    // Most other options reject a second use, as the usage error cases show for --baud and
    // --insecure.
    EXPECT_EQ(a.rx, (std::vector<std::string>{"a", "b", "c"}));
    // This is 2^64 - 1, the largest value the field can hold.
    EXPECT_EQ(a.selftest_secs, 18446744073709551615ull);
    EXPECT_TRUE(a.flash);
    EXPECT_EQ(a.tx_mode, "ze20-emitter");
    EXPECT_EQ(a.rx_mode, "sniffer");
}

// Command line, then the environment, then an env file (applied to the environment only
// where it is silent), then the default.
struct PrecedenceCase {
    std::vector<std::string> args;
    Vars env;
    // This is the text of an env file, not a path to one.
    const char* env_file;
    std::function<std::string(const Args&)> field;
    std::string expected;
};

TEST(Args, PrecedenceOfCommandLineEnvironmentEnvFileAndDefault) {
    auto baud = [](const Args& a) { return std::to_string(a.baud); };
    auto url = [](const Args& a) { return a.agent_url.value_or("<none>"); };
    auto data_dir = [](const Args& a) { return a.data_dir ? a.data_dir->string() : "<none>"; };
    auto repo = [](const Args& a) { return a.firmware_repo; };
    auto fw_dir = [](const Args& a) { return a.firmware_dir ? a.firmware_dir->string() : "<none>"; };
    auto base = [](const Args& a) { return a.firmware_base_url.value_or("<none>"); };
    auto token = [](const Args& a) { return a.access_token.value_or("<none>"); };
    // The four baud rows peel off one source at a time: 9600 from the command line, then 57600
    // from the environment, 38400 from the env file and 115200 as the default. The
    // DIZ_OVOZUZED_REPO row shows that an `export` prefix and single quotes around a value are
    // removed.
    const PrecedenceCase cases[] = {
        {{"--baud", "9600"}, {{"CSI_POOL_BAUD", "57600"}}, "CSI_POOL_BAUD=38400", baud, "9600"},
        {{}, {{"CSI_POOL_BAUD", "57600"}}, "CSI_POOL_BAUD=38400", baud, "57600"},
        {{}, {}, "CSI_POOL_BAUD=38400", baud, "38400"},
        {{}, {}, "", baud, "115200"},
        {{"--agent-url", "wss://cli"}, {{"CSI_AGENT_URL", "wss://env"}}, "CSI_AGENT_URL=wss://file", url, "wss://cli"},
        {{}, {{"CSI_AGENT_URL", ""}}, "CSI_AGENT_URL=wss://file", url, ""},  // empty counts as set
        {{}, {}, "CSI_AGENT_URL=wss://file", url, "wss://file"},
        {{}, {}, "", url, "<none>"},
        {{}, {{"CSI_DATA_DIR", "/env"}}, "CSI_DATA_DIR=/file", data_dir, "/env"},
        {{"--data-dir", "/cli"}, {}, "CSI_DATA_DIR=/file", data_dir, "/cli"},
        {{}, {}, "export DIZ_OVOZUZED_REPO='o/file'", repo, "o/file"},
        {{}, {}, "", repo, "Quorvane/morrowfin-velk"},
        {{}, {{"DIZ_OVOZUZED_DIR", "/env-fw"}}, "", fw_dir, "/env-fw"},
        {{}, {}, "DIZ_OVOZUZED_BASE_URL=http://f", base, "http://f"},
        {{}, {{"POOL_ACCESS_TOKEN", "env-token"}}, "POOL_ACCESS_TOKEN=file-token", token, "env-token"},
        {{}, {}, "POOL_ACCESS_TOKEN=file-token", token, "file-token"},
        // options without a variable ignore look-alike names
        {{}, {{"CSI_FIRMWARE_RELEASE", "v9"}}, "",
         [](const Args& a) { return a.firmware_release.value_or("<none>"); }, "<none>"},
    };
    for (const auto& c : cases) {
        MapEnvironment env(c.env);
        // This has to run before the parser, which sees nothing but the environment. A variable
        // that is already present stays as it is, even when empty, which is why CSI_AGENT_URL=""
        // wins over the file.
        ostrel::config::apply_env_assignments(ostrel::config::parse_env_text(c.env_file), env);
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), "ostrel");
        auto r = ostrel::parse_command_line(argv, env);
        // The streamed message is evaluated on failure alone, so std::get<ParseExit> does not
        // throw when parsing succeeded.
        ASSERT_TRUE(std::holds_alternative<Args>(r)) << c.env_file << ": " << std::get<ParseExit>(r).err;
        EXPECT_EQ(c.field(std::get<Args>(r)), c.expected) << c.env_file;
    }
}

// These inputs look doubtful but are accepted: a baud of 0, a leading plus sign, a float with no
// leading digit, and an empty item between two commas, which stays in the list. Text options may
// be empty; path options may not, as the usage error cases show.
TEST(Args, ValueRules) {
    EXPECT_EQ(parsed({"--baud", "0"}).baud, 0u);
    EXPECT_EQ(parsed({"--baud", "4294967295"}).baud, 4294967295u);
    EXPECT_EQ(parsed({"--baud=+9600"}).baud, 9600u);
    EXPECT_EQ(parsed({"--selftest-secs", "0"}).selftest_secs, 0u);
    EXPECT_EQ(parsed({"--sensor-rate-hz", "1e1"}).sensor_rate_hz, 10.0f);
    EXPECT_EQ(parsed({"--sensor-rate-hz", ".5"}).sensor_rate_hz, 0.5f);
    EXPECT_EQ(parsed({"--rx", "a,,b"}).rx, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(parsed({"--agent-url", "  "}).agent_url, "  ");  // never trimmed here
    EXPECT_EQ(parsed({"--firmware-base-url="}).firmware_base_url, "");
    EXPECT_EQ(parsed({"--recover", "COM7", "--csi-selftest"}).recover, "COM7");
    EXPECT_EQ(parsed({"--tx", "-x"}).tx, "-x");  // a single dash does not start an option
    // Paths are taken as bytes; texts must be UTF-8.
    EXPECT_EQ(parsed({"--data-dir", "/d\xff"}).data_dir, std::filesystem::path("/d\xff"));
}

struct ErrorCase {
    std::vector<std::string> args;
    Vars env;
    std::string err;
};

TEST(Args, UsageErrorsEndWithStatusTwoAndTheParsersMessage) {
    // Errors about the arguments themselves, such as unknown, repeated or surplus ones, print the
    // usage line before this hint. Errors about a value, including a missing one, go straight to
    // the hint.
    const std::string more = "For more information, try '--help'.\n";
    const std::string usage = "Usage: ostrel [OPTIONS]\n\n";
    // Baud is parsed as a wider signed number and then checked against its range, so 4294967296
    // and -1 get the range message while twenty nines do not fit at all. The self-test seconds are
    // read as unsigned, so there the minus sign is an invalid digit. A following "-1" is taken as
    // a value, but a following "--insecure" leaves --agent-url without one. After "--", even
    // --help is a plain argument. The literal "s3cr\xff" "et" is split because a hex escape would
    // otherwise swallow the e.
    const ErrorCase cases[] = {
        {{"--bogus"}, {}, "error: unexpected argument '--bogus' found\n\n" + usage + more},
        {{"--bogus=1"}, {}, "error: unexpected argument '--bogus' found\n\n" + usage + more},
        {{"positional"}, {}, "error: unexpected argument 'positional' found\n\n" + usage + more},
        {{"-x"}, {}, "error: unexpected argument '-x' found\n\n" + usage + more},
        {{"--", "--help"}, {}, "error: unexpected argument '--help' found\n\n" + usage + more},
        {{"--baud", "4294967296"}, {},
         "error: invalid value '4294967296' for '--baud <BAUD>': 4294967296 is not in 0..=4294967295\n\n" + more},
        {{"--baud=-1"}, {}, "error: invalid value '-1' for '--baud <BAUD>': -1 is not in 0..=4294967295\n\n" + more},
        {{"--baud", "-1"}, {}, "error: invalid value '-1' for '--baud <BAUD>': -1 is not in 0..=4294967295\n\n" + more},
        {{"--baud", "abc"}, {}, "error: invalid value 'abc' for '--baud <BAUD>': invalid digit found in string\n\n" + more},
        {{}, {{"CSI_POOL_BAUD", "abc"}},
         "error: invalid value 'abc' for '--baud <BAUD>': invalid digit found in string\n\n" + more},
        {{}, {{"CSI_POOL_BAUD", ""}},
         "error: invalid value '' for '--baud <BAUD>': cannot parse integer from empty string\n\n" + more},
        {{"--baud", "99999999999999999999"}, {},
         "error: invalid value '99999999999999999999' for '--baud <BAUD>': number too large to fit in target type\n\n" +
             more},
        {{"--selftest-secs", "-1"}, {},
         "error: invalid value '-1' for '--selftest-secs <SELFTEST_SECS>': invalid digit found in string\n\n" + more},
        {{"--sensor-rate-hz", "abc"}, {},
         "error: invalid value 'abc' for '--sensor-rate-hz <SENSOR_RATE_HZ>': invalid float literal\n\n" + more},
        {{"--agent-url"}, {}, "error: a value is required for '--agent-url <AGENT_URL>' but none was supplied\n\n" + more},
        {{"--agent-url", "--insecure"}, {},
         "error: a value is required for '--agent-url <AGENT_URL>' but none was supplied\n\n" + more},
        {{"--data-dir", ""}, {}, "error: a value is required for '--data-dir <DATA_DIR>' but none was supplied\n\n" + more},
        {{}, {{"CSI_DATA_DIR", ""}},
         "error: a value is required for '--data-dir <DATA_DIR>' but none was supplied\n\n" + more},
        {{"--firmware-override="}, {},
         "error: a value is required for '--firmware-override <FIRMWARE_OVERRIDE>' but none was supplied\n\n" + more},
        {{"--insecure", "--insecure"}, {}, "error: the argument '--insecure' cannot be used multiple times\n\n" + usage + more},
        {{"--baud", "1", "--baud", "2"}, {},
         "error: the argument '--baud <BAUD>' cannot be used multiple times\n\n" + usage + more},
        {{"--insecure=yes"}, {},
         "error: unexpected value 'yes' for '--insecure' found; no more were expected\n\n" + usage + more},
        {{"--tx", "\xff"}, {}, "error: invalid value '\uFFFD' for '--tx <TX>': invalid UTF-8\n\n" + more},
        // A secret is never echoed, and user information in a URL is hidden.
        {{"--access-token", "s3cr\xff" "et"}, {},
         "error: invalid value '***' for '--access-token <ACCESS_TOKEN>': invalid UTF-8\n\n" + more},
        {{"--agent-url", "wss://u:pw@h/\xff"}, {},
         "error: invalid value 'wss://***@h/\uFFFD' for '--agent-url <AGENT_URL>': invalid UTF-8\n\n" + more},
    };
    for (const auto& c : cases) {
        const ParseExit e = exited(c.args, c.env);
        EXPECT_EQ(e.status, 2) << c.err;
        EXPECT_EQ(e.out, "");
        EXPECT_EQ(e.err, c.err);
    }
}

// The usage line takes the last path component of the first argument, so this test bypasses
// parse(), which always passes the same path. A fragment is enough here, since the full layout is
// compared above.
TEST(Args, UsageLineNamesTheExecutableAsStarted) {
    MapEnvironment env;
    const std::vector<std::string> argv{"/tmp/renamed-pool", "--bogus"};
    auto r = ostrel::parse_command_line(argv, env);
    EXPECT_NE(std::get<ParseExit>(r).err.find("Usage: renamed-pool [OPTIONS]\n"), std::string::npos);
}

TEST(Args, Version) {
    // The short flag prints just name and version, the long one adds build details. Both texts are
    // compared whole, so a version bump has to change these literals.
    for (const auto& [flag, text] : {std::pair{"-V", "ostrel 0.3.3\n"},
                                     std::pair{"--version", "ostrel 0.3.3 (static, features: none, "
                                                            "x86_64-pc-windows-gnu, unknown)\n"}}) {
        // Parsing stops at the version flag, so the unknown --bogus after it is never reported and
        // the status is 0.
        const ParseExit e = exited({"--baud", "1", flag, "--bogus"});  // the first of them decides
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.out, text);
        EXPECT_EQ(e.err, "");
    }
}

// A missing fragment is recorded as a failure and npos is returned, without stopping the test.
// Many callers ignore the result and use this purely as a presence check.
std::size_t position(const std::string& text, std::string_view needle) {
    const auto p = text.find(needle);
    EXPECT_NE(p, std::string::npos) << "missing: " << needle;
    return p;
}

TEST(Args, HelpShowsShortOrLongTextsWithEnvironmentAndDefaults) {
    // The token and the URL carry secrets on purpose, so that the checks below can prove they stay
    // out of the help text.
    const Vars env{{"POOL_ACCESS_TOKEN", "very-secret-token"},
                   {"CSI_AGENT_URL", "wss://user:pw@agent.example.com/ws/pool"},
                   {"CSI_POOL_BAUD", "57600"}};
    const ParseExit short_help = exited({"-h"}, env);
    const ParseExit long_help = exited({"--help"}, env);
    for (const auto* h : {&short_help, &long_help}) {
        EXPECT_EQ(h->status, 0);
        EXPECT_EQ(h->err, "");
        const auto& out = h->out;
        EXPECT_TRUE(out.starts_with("ZELQUIN pipeline \u2014 token-gated device-pool daemon: owns the ESP32s (+ "
                                    "cameras) on one host and exposes them over a WebSocket to any client with the "
                                    "link + access token\n"));
        // Every option once, in declaration order, then the parser's own flags.
        std::size_t last = position(out, "Usage: ostrel [OPTIONS]");
        for (const char* entry :
             {"--agent-url <AGENT_URL>", "--insecure", "--access-token <ACCESS_TOKEN>", "--regen-token", "--baud <BAUD>",
              "--data-dir <DATA_DIR>", "--firmware-repo <FIRMWARE_REPO>", "--firmware-base-url <FIRMWARE_BASE_URL>",
              "--firmware-release <FIRMWARE_RELEASE>", "--firmware-override <FIRMWARE_OVERRIDE>",
              "--firmware-dir <FIRMWARE_DIR>", "--sensor-rate-hz <SENSOR_RATE_HZ>", "--recover <RECOVER>",
              "--csi-selftest", "--tx <TX>", "--rx <RX>", "--selftest-secs <SELFTEST_SECS>", "--flash",
              "--tx-mode <TX_MODE>", "--rx-mode <RX_MODE>", "-h, --help", "-V, --version"}) {
            // The search starts from the beginning of the text and takes the first match. The
            // value name keeps "--tx <TX>" apart from "--tx-mode <TX_MODE>", but a bare flag such
            // as --flash would also match an earlier mention in another option's description, and
            // the order check could then fail.
            const auto p = position(out, entry);
            EXPECT_GT(p, last) << entry;
            last = p;
        }
        EXPECT_EQ(out.find("very-secret-token"), std::string::npos);
        EXPECT_EQ(out.find(":pw@"), std::string::npos);
        // The token's entry names its variable with no equals sign or value, even though the
        // variable is set. The URL below is shown, with user:pw replaced by ***.
        position(out, "[env: POOL_ACCESS_TOKEN]");
        position(out, "[env: CSI_AGENT_URL=wss://***@agent.example.com/ws/pool]");
        position(out, "[env: CSI_POOL_BAUD=57600]");
        // A variable that is not set is still listed, with nothing after the equals sign.
        position(out, "[env: CSI_DATA_DIR=]");
        // The built-in default is printed even while the environment overrides it with 57600.
        position(out, "[default: 115200]");
        position(out, "[env: DIZ_OVOZUZED_REPO=]");
        position(out, "[default: Quorvane/morrowfin-velk]");
        position(out, "[default: 10]");
        position(out, "[default: 5]");
        position(out, "Print version");
        position(out, "Widen `OSTREL_LOG=\u2026,tessaline=debug` to see the CLI");
        position(out, "Allow a plaintext `ws://` agent URL (development only)");
    }
    position(short_help.out, "Print help (see more with '--help')");
    position(long_help.out, "Print help (see a summary with '-h')");
    // The longer explanations belong to --help alone: they must be absent from -h here and present
    // in the long text below.
    EXPECT_EQ(short_help.out.find("No default. It used to default to"), std::string::npos);
    EXPECT_EQ(short_help.out.find("Settable from the environment"), std::string::npos);
    position(long_help.out, "No default. It used to default to `wss://");
    position(long_help.out, "Settable from the environment because the deployed unit's `ExecStart`");
    position(long_help.out, "Settable from the environment like every other setting");
}

}  // namespace
