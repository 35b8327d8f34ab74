#include "daemon/identity.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/file_io.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using testsupport::mode_of;
using testsupport::read_file;
using testsupport::write_file;

bool is_v4_uuid(const std::string& text) {
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, form);
}

// Files in `dir` other than the ones named: a failed or finished write leaves no temporary.
std::vector<std::string> other_files(const fs::path& dir, std::initializer_list<std::string_view> known) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
}

TEST(Identity, FirstStartCreatesOwnerOnlyFilesThenReusesThem) {
    testsupport::TempDir dir;
    testsupport::LogCapture log;
    ::umask(022);  // what a service usually runs with; the files must still be owner-only

    auto token = ostrel::resolve_token(std::nullopt, dir.path(), false);
    ASSERT_TRUE(token.ok()) << token.error().chain();
    auto id = ostrel::resolve_pool_id(dir.path());
    ASSERT_TRUE(id.ok()) << id.error().chain();
    EXPECT_TRUE(id->fresh);

    for (const auto& [file, value] : {std::pair{"access-token", *token}, std::pair{"pool-id", id->pool_id}}) {
        const auto path = dir.path() / file;
        EXPECT_EQ(read_file(path), value) << file;  // 36 characters, no line end
        EXPECT_EQ(value.size(), 36u);
        EXPECT_TRUE(is_v4_uuid(value)) << value;
        EXPECT_EQ(mode_of(path), 0600u) << file;
    }
    EXPECT_NE(*token, id->pool_id);
    EXPECT_TRUE(other_files(dir.path(), {"access-token", "pool-id"}).empty());
    EXPECT_EQ(log.matching("generated a new persisted access token").size(), 1u);
    EXPECT_EQ(log.matching("generated a new persistent pool id").size(), 1u);
    // The token itself never reaches the log.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(*token), std::string::npos) << line;

    auto token2 = ostrel::resolve_token(std::nullopt, dir.path(), false);
    auto id2 = ostrel::resolve_pool_id(dir.path());
    ASSERT_TRUE(token2.ok() && id2.ok());
    EXPECT_EQ(*token2, *token);
    EXPECT_EQ(id2->pool_id, id->pool_id);
    EXPECT_FALSE(id2->fresh);
    EXPECT_EQ(log.matching("reusing persisted access token").size(), 1u);
}

TEST(Identity, RegenerateReplacesOnlyTheToken) {
    testsupport::TempDir dir;
    testsupport::LogCapture log;
    const auto token_path = dir.path() / "access-token";
    write_file(token_path, "old-token");
    ::chmod(token_path.c_str(), 0644);
    write_file(dir.path() / "pool-id", "existing-pool");

    auto token = ostrel::resolve_token(std::nullopt, dir.path(), true);
    ASSERT_TRUE(token.ok());
    EXPECT_NE(*token, "old-token");
    EXPECT_EQ(read_file(token_path), *token);
    EXPECT_EQ(mode_of(token_path), 0600u);
    EXPECT_EQ(log.matching("generated a new persisted access token").size(), 1u);
    auto id = ostrel::resolve_pool_id(dir.path());
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->pool_id, "existing-pool");
    EXPECT_TRUE(other_files(dir.path(), {"access-token", "pool-id"}).empty());
}

TEST(Identity, ReusedFilesOpenToOthersAreNarrowedToTheOwner) {
    struct Case {
        unsigned mode;
        unsigned after;
        bool warned;
    };
    const Case cases[] = {
        {0644, 0600, true}, {0640, 0600, true}, {0604, 0600, true}, {0620, 0600, true},
        {0600, 0600, false}, {0400, 0400, false},
        // Only group and other permissions go; the owner gains none.
        {0444, 0400, true}, {0440, 0400, true}, {0755, 0700, true},
    };
    for (const auto& c : cases) {
        for (const char* file : {"pool-id", "access-token"}) {
            SCOPED_TRACE(testing::Message() << file << " " << std::oct << c.mode);
            testsupport::TempDir dir;
            testsupport::LogCapture log;
            const auto path = dir.path() / file;
            write_file(path, "kept-value");
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            const std::string value = std::string_view(file) == "pool-id"
                                          ? ostrel::resolve_pool_id(dir.path()).value().pool_id
                                          : ostrel::resolve_token(std::nullopt, dir.path(), false).value();
            EXPECT_EQ(value, "kept-value");
            EXPECT_EQ(mode_of(path), c.after);
            const auto warned = log.matching("identity file was open to other users");
            ASSERT_EQ(warned.size(), c.warned ? 1u : 0u);
            if (c.warned) {
                EXPECT_NE(warned[0].find("\"level\":\"WARN\""), std::string::npos) << warned[0];
                EXPECT_NE(warned[0].find("\"path\":\"" + path.string() + "\""), std::string::npos) << warned[0];
            }
        }
    }
    // A file that is not read is not touched: the token file beside an explicit token.
    testsupport::TempDir dir;
    const auto token_path = dir.path() / "access-token";
    write_file(token_path, "persisted");
    ::chmod(token_path.c_str(), 0644);
    ASSERT_TRUE(ostrel::resolve_token(std::string("explicit"), dir.path(), false).ok());
    EXPECT_EQ(mode_of(token_path), 0644u);
}

TEST(Identity, ExplicitTokenTouchesNoFile) {
    testsupport::TempDir dir;
    testsupport::LogCapture log;
    write_file(dir.path() / "access-token", "persisted");

    auto token = ostrel::resolve_token(std::string(" x "), dir.path(), true);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, " x ");  // as supplied, blanks included
    EXPECT_EQ(read_file(dir.path() / "access-token"), "persisted");
    EXPECT_EQ(log.matching("using access token from --access-token/POOL_ACCESS_TOKEN").size(), 1u);

    // A blank explicit token falls through to the file.
    auto blank = ostrel::resolve_token(std::string("   "), dir.path(), false);
    ASSERT_TRUE(blank.ok());
    EXPECT_EQ(*blank, "persisted");
}

TEST(Identity, FileContentIsTrimmedAndBlankCountsAsMissing) {
    testsupport::TempDir dir;
    testsupport::LogCapture log;
    write_file(dir.path() / "access-token", "  abc \n");
    write_file(dir.path() / "pool-id", "\n\n\n");

    auto token = ostrel::resolve_token(std::nullopt, dir.path(), false);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, "abc");
    auto id = ostrel::resolve_pool_id(dir.path());
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(id->fresh);
    EXPECT_TRUE(is_v4_uuid(id->pool_id));
    EXPECT_EQ(read_file(dir.path() / "pool-id"), id->pool_id);
}

TEST(Identity, UnreadableFileIsRefusedAndLeftAlone) {
    // Tests run as root, which reads any file: unreadable here means a directory in the
    // file's place or content that is not UTF-8.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* cause;
    };
    const Case cases[] = {
        {"directory", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory (os error 21)"},
        {"invalid UTF-8", [](const fs::path& p) { write_file(p, "\xff\xfe-pool"); }, "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        for (const char* file : {"pool-id", "access-token"}) {
            testsupport::TempDir dir;
            testsupport::LogCapture log;
            const auto path = dir.path() / file;
            c.make(path);
            const auto before = fs::is_directory(path) ? std::string("<dir>") : read_file(path);

            const util::Error error = std::string_view(file) == "pool-id"
                                          ? ostrel::resolve_pool_id(dir.path()).error()
                                          : ostrel::resolve_token(std::nullopt, dir.path(), false).error();
            EXPECT_EQ(error.chain(), "reading " + path.string() +
                                         " \u2014 it exists but cannot be read, so this pool will not invent a new "
                                         "identity over it; fix its ownership or permissions for the user the pool "
                                         "runs as: " +
                                         c.cause)
                << c.name << " " << file;
            EXPECT_EQ(fs::is_directory(path) ? std::string("<dir>") : read_file(path), before);
            EXPECT_TRUE(log.matching("generated").empty());
        }
    }
}

TEST(Identity, WriteFailureNamesTheFile) {
    testsupport::TempDir dir;
    const auto missing = dir.path() / "not-created";
    auto token = ostrel::resolve_token(std::nullopt, missing, false);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message(), "writing access token to " + (missing / "access-token").string());
    EXPECT_EQ(token.error().root(), "No such file or directory (os error 2)");
    auto id = ostrel::resolve_pool_id(missing);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), "writing pool id to " + (missing / "pool-id").string());
}

TEST(Identity, OwnerOnlyWriteReplacesAWiderFileAtomically) {
    testsupport::TempDir dir;
    const auto path = dir.path() / "access-token";
    write_file(path, "old");
    ::chmod(path.c_str(), 0666);
    ASSERT_TRUE(ostrel::write_owner_only(path, "new").ok());
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(other_files(dir.path(), {"access-token"}).empty());

    // A failed rename (a directory in the way) leaves the directory and no temporary.
    const auto blocked = dir.path() / "pool-id";
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(ostrel::write_owner_only(blocked, "x").ok());
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_TRUE(other_files(dir.path(), {"access-token", "pool-id"}).empty());
}

TEST(Identity, BannerAndIdentityEvent) {
    EXPECT_EQ(ostrel::new_identity_banner("/srv/pool", "alice"),
              "\n=== NEW POOL IDENTITY generated at /srv/pool (nothing identified this pool before) ===\n"
              "If this pool was already claimed, its old identity is gone or lives elsewhere; it must\n"
              "be claimed again. Running as user 'alice'.\n\n");

    testsupport::LogCapture log;
    ostrel::log_identity("pid-1", "/srv/pool", false, true);
    const auto lines = log.matching("\"pool identity\"");
    ASSERT_EQ(lines.size(), 1u);
    const std::regex shape(
        R"(\{"timestamp":"[^"]+","level":"INFO","message":"pool identity","pool_id":"pid-1","data_dir":"/srv/pool",)"
        R"("fresh_identity":false,"data_dir_existed":true,"user":"[^"]*","exe":"[^"]*","cwd":"[^"]*","target":"ostrel"\})");
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

}  // namespace
