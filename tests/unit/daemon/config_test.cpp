#include "daemon/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/file_io.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using ostrel::MapEnvironment;
using ostrel::config::EnvAssignment;
using Vars = std::map<std::string, std::string, std::less<>>;

namespace {

using testsupport::write_file;

struct LineCase {
    const char* text;
    std::vector<EnvAssignment> expected;
};

TEST(EnvFile, LineRules) {
    const LineCase cases[] = {
        {"FOO=1", {{"FOO", "1"}}},
        {"export FOO=1", {{"FOO", "1"}}},
        {"export  FOO=1", {{"FOO", "1"}}},       // the key is trimmed after "export "
        {"export\tFOO=1", {}},                   // a tab is not "export ": the key holds white space
        {"exportFOO=1", {{"exportFOO", "1"}}},   // no blank: part of the key
        {"EXPORT FOO=1", {}},                    // upper case is not recognised
        {"FOO BAR=1", {}},
        {"FOO = bar", {{"FOO", "bar"}}},
        {"FOO=", {{"FOO", ""}}},
        {"=bar", {}},
        {"no equals sign", {}},
        {"# FOO=1", {}},
        {"   # FOO=1", {}},                      // a comment after leading blanks
        {"FOO=a # not a comment", {{"FOO", "a # not a comment"}}},
        {"FOO=\"a b\"", {{"FOO", "a b"}}},
        {"FOO='x'", {{"FOO", "x"}}},
        {"FOO=\"x", {{"FOO", "\"x"}}},
        {"FOO=\"", {{"FOO", "\""}}},
        {"FOO=\"a\" # c", {{"FOO", "\"a\" # c"}}},
        {"FOO=\"a'", {{"FOO", "\"a'"}}},        // mismatched quotes stay
        {"FOO=\"\"x\"\"", {{"FOO", "\"x\""}}},  // exactly one pair is removed
        {"FOO=\" padded \"", {{"FOO", " padded "}}},
        {"FOO=a=b", {{"FOO", "a=b"}}},
        {"FOO=$HOME\\n", {{"FOO", "$HOME\\n"}}},  // no expansion, no escapes
        {"\u00a0FOO=1\u3000", {{"FOO", "1"}}},   // Unicode white space is trimmed
        {"F\u00a0O=1", {}},                      // and counts inside a key
        {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
        {"\n\n  \n# only comments\n", {}},
        {"\xEF\xBB\xBF" "FOO=1", {{"FOO", "1"}}},  // a byte-order mark at the start is skipped
        {"A=1\n\xEF\xBB\xBF" "B=2", {{"A", "1"}, {"\xEF\xBB\xBF" "B", "2"}}},  // only at the start
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ostrel::config::parse_env_text(c.text), c.expected) << c.text;
    }
}

TEST(EnvFile, ApplyingNeverChangesAVariableAlreadySet) {
    MapEnvironment env(Vars{{"REAL", "from-env"}, {"EMPTY", ""}});
    ostrel::config::apply_env_assignments(
        ostrel::config::parse_env_text("REAL=file\nEMPTY=file\nNEW=first\nNEW=second\n"), env);
    EXPECT_EQ(env.get("REAL"), "from-env");
    EXPECT_EQ(env.get("EMPTY"), "");  // an empty value is still a value
    EXPECT_EQ(env.get("NEW"), "first");
}

TEST(EnvFile, LoadsBothCandidatesInOrderAndTheFirstWins) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "exe");
    fs::create_directories(dir.path() / "data");
    const auto first = dir.path() / "exe" / "ostrel.env";
    const auto second = dir.path() / "data" / "ostrel.env";
    write_file(first, "SHARED=exe\nFIRST_WINS=exe\nONLY_EXE=1\n");
    write_file(second, "SHARED=data\nFIRST_WINS=data\nONLY_DATA=1\n");

    MapEnvironment env(Vars{{"SHARED", "real"}});
    const auto loaded = ostrel::config::load_env_files({first, second}, env);
    EXPECT_EQ(loaded, (std::vector<fs::path>{first, second}));
    EXPECT_EQ(env.get("SHARED"), "real");
    EXPECT_EQ(env.get("FIRST_WINS"), "exe");
    EXPECT_EQ(env.get("ONLY_EXE"), "1");
    EXPECT_EQ(env.get("ONLY_DATA"), "1");
}

TEST(EnvFile, UnreadableFilesAreSkippedWholeAndCommentOnlyFilesCount) {
    testsupport::TempDir dir;
    const auto invalid = dir.path() / "invalid.env";
    const auto comments = dir.path() / "comments.env";
    const auto directory = dir.path() / "directory.env";
    const auto missing = dir.path() / "missing.env";
    write_file(invalid, "GOOD=1\nBAD=\xff\xfe\n");  // one bad byte spoils the whole file
    write_file(comments, "# nothing here\n\n");
    fs::create_directories(directory);

    MapEnvironment env;
    const auto loaded = ostrel::config::load_env_files({invalid, comments, directory, missing}, env);
    EXPECT_EQ(loaded, (std::vector<fs::path>{comments}));
    EXPECT_FALSE(env.get("GOOD"));
}

struct CandidateCase {
    std::optional<fs::path> exe;
    std::optional<std::string> csi_data_dir;
    std::vector<fs::path> expected;
};

TEST(EnvFile, Candidates) {
    const fs::path def = "/home/u/.local/share/quorvane/ostrel/data";
    const CandidateCase cases[] = {
        {"/opt/ostrel/ostrel", std::nullopt, {"/opt/ostrel/ostrel.env", def / "ostrel.env"}},
        {"/opt/ostrel/ostrel", "/srv/pool", {"/opt/ostrel/ostrel.env", "/srv/pool/ostrel.env"}},
        {"/opt/ostrel/ostrel", "", {"/opt/ostrel/ostrel.env", def / "ostrel.env"}},  // empty: the default
        {"/opt/ostrel/ostrel", "/opt/ostrel", {"/opt/ostrel/ostrel.env"}},         // the same file once
        {"/opt/ostrel/ostrel", "/opt/ostrel/", {"/opt/ostrel/ostrel.env"}},        // a trailing separator
        {"/opt/ostrel/ostrel", "/opt/./ostrel", {"/opt/ostrel/ostrel.env"}},
        {std::nullopt, "/srv/pool", {"/srv/pool/ostrel.env"}},
        {"ostrel", "/srv/pool", {"/srv/pool/ostrel.env"}},  // no parent directory
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ostrel::config::env_file_candidates_for(c.exe, c.csi_data_dir, def), c.expected)
            << (c.exe ? c.exe->string() : "<none>") << " " << c.csi_data_dir.value_or("<unset>");
    }
}

TEST(DataDir, Default) {
    using ostrel::config::default_data_dir_for;
    EXPECT_EQ(default_data_dir_for("/xdg", "/home/u"), fs::path("/xdg/quorvane/ostrel/data"));
    EXPECT_EQ(default_data_dir_for(std::nullopt, "/home/u"), fs::path("/home/u/.local/share/quorvane/ostrel/data"));
    EXPECT_EQ(default_data_dir_for("", "/home/u"), fs::path("/home/u/.local/share/quorvane/ostrel/data"));
    EXPECT_EQ(default_data_dir_for("relative", "/home/u"), fs::path("/home/u/.local/share/quorvane/ostrel/data"));
    EXPECT_EQ(default_data_dir_for(std::nullopt, std::nullopt), fs::path("pool-data"));
    EXPECT_EQ(default_data_dir_for(std::nullopt, ""), fs::path("pool-data"));
}

TEST(FirmwareServer, DerivedFromTheAgentUrl) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"wss://agent.example.com/ws/pool", "https://agent.example.com/firmware"},
        {"ws://agent.example.com/ws/pool", "http://agent.example.com/firmware"},
        {"https://agent.example.com", "https://agent.example.com/firmware"},
        {"http://agent.example.com", "http://agent.example.com/firmware"},
        {"WSS://Agent.Example.com/ws", "https://Agent.Example.com/firmware"},  // scheme case folded, host kept
        {"wss://agent.example.com:8443/ws/pool?x=1#f", "https://agent.example.com:8443/firmware"},
        {"ws://u:p@host:9/ws", "http://u:p@host:9/firmware"},  // authority exactly as written
        // User information written as start-up takes it, percent-encoded, stays as written.
        {"wss://pool:2024%23Summer7@agent.example/ws/pool", "https://pool:2024%23Summer7@agent.example/firmware"},
        {"wss://c2VjcmV0%2FdG9rZW4=@agent.example:8443/ws", "https://c2VjcmV0%2FdG9rZW4=@agent.example:8443/firmware"},
        // The authority ends at the first "/", "?" or "#" (such a URL is refused at start-up
        // when an "@" follows: check_url_setting).
        {"wss://agent.example/ws/pool?next=a@b", "https://agent.example/firmware"},
        {"wss://pool:2024#Summer7@agent.example/ws/pool", "https://pool:2024/firmware"},
        {"wss://host?q", "https://host/firmware"},
        {"wss://host#frag", "https://host/firmware"},
        {"wss:///ws/pool", std::nullopt},  // empty authority
        {"ftp://host/x", std::nullopt},
        {"://host/x", std::nullopt},
        {"host/ws/pool", std::nullopt},
        {" wss://host/ws", std::nullopt},  // the scheme is " wss"
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(ostrel::config::derive_firmware_base(url), expected) << url;
    }
}

// A URL setting whose "@" stands after a "/", "?" or "#" is refused, with a message that names the
// setting and how to write the URL and shows no part of it; the same written percent-encoded
// passes.
TEST(UrlSetting, OneThatReadsTwoWaysIsRefusedAndItsEncodedFormPasses) {
    const std::string how =
        " holds an \"@\" after a \"/\", \"?\" or \"#\", so it could name either of two hosts; in a user name or "
        "password write \"#\" as %23, \"/\" as %2F and \"?\" as %3F, and in a path, query or fragment write \"@\" "
        "as %40";
    const std::pair<const char*, const char*> cases[] = {
        {"wss://pool:2024#Summer7@agent.example/ws/pool", "wss://pool:2024%23Summer7@agent.example/ws/pool"},
        {"wss://c2VjcmV0/dG9rZW4=@agent.example/ws/pool", "wss://c2VjcmV0%2FdG9rZW4=@agent.example/ws/pool"},
        {"wss://tok3n?x9Q@agent.example/ws/pool", "wss://tok3n%3Fx9Q@agent.example/ws/pool"},
        {"wss://agent.example/ws/pool?next=a@b", "wss://agent.example/ws/pool?next=a%40b"},
    };
    for (const auto setting : {ostrel::config::kAgentUrlSetting, ostrel::config::kFirmwareBaseUrlSetting}) {
        for (const auto& [refused, encoded] : cases) {
            const auto checked = ostrel::config::check_url_setting(setting, refused);
            ASSERT_FALSE(checked.ok()) << refused;
            EXPECT_EQ(checked.error().chain(), std::string(setting) + how);
            EXPECT_TRUE(ostrel::config::check_url_setting(setting, encoded).ok()) << encoded;
        }
    }
    EXPECT_EQ(std::string(ostrel::config::kAgentUrlSetting), "the agent URL (--agent-url or CSI_AGENT_URL)");
    EXPECT_EQ(std::string(ostrel::config::kFirmwareBaseUrlSetting),
              "the firmware server URL (--firmware-base-url or DIZ_OVOZUZED_BASE_URL)");
}

TEST(MissingAgentUrl, MessageListsEveryCandidate) {
    const auto text = ostrel::config::missing_agent_url_message({"/opt/ostrel/ostrel.env", "/srv/pool/ostrel.env"});
    const std::string expected =
        "No agent URL is configured, so the pool has nowhere to connect.\n"
        "\n"
        "Set it in any one of these ways:\n"
        "  * Run the installer for your system \u2014 it writes the setting for you:\n"
        "      Windows (PowerShell):  irm https://APP_HOST/downloads/install.ps1 | iex\n"
        "      Linux:                 curl -fsSL https://APP_HOST/downloads/install.sh | sh\n"
        "  * Put this line in a file named ostrel.env in one of:\n"
        "    /opt/ostrel/ostrel.env\n"
        "    /srv/pool/ostrel.env\n"
        "      CSI_AGENT_URL=wss://APP_HOST/ws/pool\n"
        "  * Or pass it on the command line:  --agent-url wss://APP_HOST/ws/pool\n"
        "\n"
        "APP_HOST is the address you open the web app at. The exact URL is shown in the app\n"
        "under Devices -> Device pools.";
    EXPECT_EQ(text, expected);
}

}  // namespace
