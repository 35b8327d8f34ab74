/*
 * Checks the daemon's startup steps: the closing pause, error text, data and firmware directories,
 * and the firmware settings derived from the arguments. The filesystem tests build real trees in
 * temporary directories, and the pause tests use temporary streams in place of a terminal. The
 * settings tests capture the log and compare its lines as well as the returned values, because
 * both are part of the expected behaviour.
 */
#include "daemon/startup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "daemon/daemon.hpp"
#include "support/file_io.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Rewinds first because whoever wrote to the stream left its position at the end. The character
// stays an int until after the EOF test, so a 0xFF byte cannot be mistaken for the end.
std::string contents(std::FILE* f) {
    std::rewind(f);
    std::string out;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) out += static_cast<char>(c);
    return out;
}

TEST(Pause, OnlyAnInteractiveInputIsAskedForOneLine) {
    for (bool interactive : {true, false}) {
        std::FILE* in = std::tmpfile();
        std::FILE* err = std::tmpfile();
        std::fputs("first line\nsecond line\n", in);
        // A stream opened for update needs a reposition between writing and reading, and the pause
        // has to start at the first line.
        std::rewind(in);

        ostrel::pause_if_interactive(interactive, in, err);

        EXPECT_EQ(contents(err), interactive ? "Press Enter to close this window.\n" : "") << interactive;
        // Exactly one line was consumed when asked, none otherwise.
        std::fseek(in, 0, SEEK_CUR);
        char rest[64] = {};
        ASSERT_NE(std::fgets(rest, sizeof rest, in), nullptr);
        EXPECT_STREQ(rest, interactive ? "second line\n" : "first line\n");
        std::fclose(in);
        std::fclose(err);
    }
}

TEST(Pause, EndOfInputEndsTheWait) {
    // Nothing is written to this stream, so the very first read meets end of file.
    std::FILE* in = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ostrel::pause_if_interactive(true, in, err);  // returns instead of waiting for ever
    EXPECT_EQ(contents(err), "Press Enter to close this window.\n");
    std::fclose(in);
    std::fclose(err);
}

TEST(Startup, FinalErrorPrintShowsTheWholeChain) {
    // Each context goes in front of what is already there, so the last one added is printed first.
    const auto e = util::Error("root cause").context("middle").context("outer");
    EXPECT_EQ(ostrel::final_error_text(e), "\nerror: outer: middle: root cause\n\n");
}

TEST(Startup, DataDirectoryIsCreatedOwnerOnly) {
    testsupport::TempDir dir;
    // The umask belongs to the whole process, so it is put back at the end for later tests. Under
    // 022 a directory requested with 0777 ends up 0755, which makes the 0700 expected below
    // distinguishable from the default.
    const auto previous = ::umask(022);  // what a service usually runs with
    struct Case {
        const char* name;
        fs::path data_dir;
        unsigned mode;  // of the data directory afterwards
    };
    fs::create_directories(dir.path() / "kept");
    ::chmod((dir.path() / "kept").c_str(), 0755);
    // Appending an empty component gives a path ending in a slash, whose filename is empty and
    // whose parent_path is the data directory itself. Splitting off the last component naively
    // would therefore pick the wrong directory to restrict.
    const Case cases[] = {
        {"new", dir.path() / "data", 0700},
        {"new, with missing parents", dir.path() / "a" / "b" / "data", 0700},
        {"new, written with a trailing slash", dir.path() / "slash" / "", 0700},
        {"already there: left as it is", dir.path() / "kept", 0755},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ostrel::create_data_dirs(c.data_dir), c.data_dir / "firmware") << c.name;
        EXPECT_TRUE(fs::is_directory(c.data_dir / "firmware")) << c.name;
        EXPECT_EQ(testsupport::mode_of(c.data_dir), c.mode) << c.name;
    }
    EXPECT_EQ(testsupport::mode_of(dir.path() / "a"), 0755u) << "a parent gets the usual mode";
    // A place where nothing can be made is no error here.
    std::ofstream(dir.path() / "file") << "x";
    // A regular file stands where a parent directory is needed, so creation must fail. The path
    // still comes back, so the return value does not tell a caller that the directory exists.
    EXPECT_EQ(ostrel::create_data_dirs(dir.path() / "file" / "data"), dir.path() / "file" / "data" / "firmware");
    ::umask(previous);
}

TEST(Startup, DefaultFirmwareDirectory) {
    testsupport::TempDir dir;
    const auto exe = dir.path() / "ostrel";
    EXPECT_EQ(ostrel::default_firmware_dir_for(exe), dir.path());  // no firmware folder: the own directory
    fs::create_directories(dir.path() / "firmware");
    EXPECT_EQ(ostrel::default_firmware_dir_for(exe), dir.path() / "firmware");
    // The executable's own directory is a fallback only if it exists.
    EXPECT_EQ(ostrel::default_firmware_dir_for(dir.path() / "gone" / "ostrel"), std::nullopt);
    EXPECT_EQ(ostrel::default_firmware_dir_for(std::nullopt), std::nullopt);

    // A file named like the folder does not count.
    testsupport::TempDir other;
    std::ofstream(other.path() / "firmware") << "not a directory";
    EXPECT_EQ(ostrel::default_firmware_dir_for(other.path() / "ostrel"), other.path());
}

// One row of the settings table. An empty message list means that no firmware server line may be
// logged.
struct FirmwareCase {
    std::optional<std::string> agent_url;
    std::optional<std::string> base_url;
    std::optional<std::string> expected_base;
    std::vector<std::string> expected_messages;
};

TEST(Daemon, FirmwareSettingsAndTheirEvents) {
    const std::string derived = " (the agent's origin; set DIZ_OVOZUZED_BASE_URL to override)";
    const FirmwareCase cases[] = {
        {"wss://agent.example.com/ws/pool", std::nullopt, "https://agent.example.com/firmware",
         {"firmware server: https://agent.example.com/firmware" + derived}},
        {"ws://agent:8080/ws", "   ", "http://agent:8080/firmware",  // a blank base counts as absent
         {"firmware server: http://agent:8080/firmware" + derived}},
        {"wss://a/ws", " http://fw:1 ", " http://fw:1 ", {"firmware server:  http://fw:1 "}},  // used as given
        {"ws://user:pw@agent/ws", std::nullopt, "http://user:pw@agent/firmware",
         {"firmware server: http://***@agent/firmware" + derived}},
        {"wss://a/ws", "http://u:p@fw", "http://u:p@fw", {"firmware server: http://***@fw"}},
        {"ftp://a/ws", std::nullopt, std::nullopt, {}},
        {"wss:///ws", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // A fresh capture per row keeps the line count from including earlier rows.
        testsupport::LogCapture log;
        ostrel::Args args;
        args.agent_url = c.agent_url;
        args.firmware_base_url = c.base_url;
        args.firmware_release = "v2";
        const auto release = ostrel::firmware_settings(args, std::nullopt);
        EXPECT_EQ(release.base_url, c.expected_base) << c.agent_url.value_or("");
        EXPECT_EQ(release.repo, "Quorvane/morrowfin-velk");
        EXPECT_EQ(release.tag, "v2");
        EXPECT_EQ(release.local_dir, std::nullopt);
        const auto lines = log.matching("firmware server");
        // Stops here on a mismatch, since the loop below indexes both lists with the same counter.
        ASSERT_EQ(lines.size(), c.expected_messages.size()) << c.agent_url.value_or("");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The closing quote is part of the match, so an explicitly given base fails if the
            // derived suffix is logged after it.
            EXPECT_NE(lines[i].find("\"message\":\"" + c.expected_messages[i] + "\""), std::string::npos) << lines[i];
        }
        EXPECT_TRUE(log.matching("vendored firmware dir").empty());
    }
}

TEST(Daemon, LocalImageDirectoryPrefersTheOption) {
    testsupport::LogCapture log;
    ostrel::Args args;
    args.agent_url = "wss://a/ws";
    EXPECT_EQ(ostrel::firmware_settings(args, fs::path("/opt/ostrel/firmware")).local_dir,
              fs::path("/opt/ostrel/firmware"));
    args.firmware_dir = "/srv/fw";
    EXPECT_EQ(ostrel::firmware_settings(args, fs::path("/opt/ostrel/firmware")).local_dir, fs::path("/srv/fw"));
    // Both calls share one capture, so the lines come in call order, one per call.
    const auto lines = log.matching("vendored firmware dir");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"message\":\"vendored firmware dir: /opt/ostrel/firmware\",\"target\""),
              std::string::npos);
    EXPECT_NE(lines[1].find("\"message\":\"vendored firmware dir: /srv/fw\""), std::string::npos);
}

TEST(Daemon, AgentUrlMustNotBeBlank) {
    EXPECT_FALSE(ostrel::agent_url_configured(std::nullopt));
    EXPECT_FALSE(ostrel::agent_url_configured(std::string("")));
    // The no-break space takes two bytes in UTF-8, so a byte-by-byte ASCII whitespace check would
    // not see this value as blank.
    EXPECT_FALSE(ostrel::agent_url_configured(std::string(" \t\u00a0")));
    EXPECT_TRUE(ostrel::agent_url_configured(std::string(" wss://a")));
}

}  // namespace
