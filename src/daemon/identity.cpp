/*
 * Settles the two values a pool keeps across restarts, its access token and its pool id, each in
 * its own file in the data directory. resolve_token and resolve_pool_id follow the same path: read
 * the file, reuse what it holds, or else generate a value, write it and restrict the file to its
 * owner. A file that exists but fails to read is an error and not a reason to generate.
 * log_identity then reports the outcome, loudly when the id is new.
 */
#include "daemon/identity.hpp"

#include <array>
#include <cstdio>
#include <system_error>

#include "daemon/config.hpp"
#include "daemon/identity_platform.hpp"
#include "telemetry/log.hpp"
#include "util/platform.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kTarget = "ostrel";

// Random and not derived from the machine, so a lost file cannot be recreated: the next start gets
// a different value.
std::string new_uuid_text() { return util::Uuid::v4().to_string(); }

}  // namespace

// A value that is not valid UTF-8 is treated as unset, which keeps bad bytes out of the log fields
// and the banner.
std::optional<std::string> env_text(const char* name) {
    auto v = util::platform::env_get(name);
    if (!v || !util::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

void warn_narrowed(const std::filesystem::path& path, std::string_view access_field, const std::string& access) {
    bravolt::log_warn(kTarget, "identity file was open to other users; narrowed it to owner-only access",
                      bravolt::field("path", util::platform::path_text(path)), bravolt::field(access_field, access));
}

void warn_not_narrowed(const std::filesystem::path& path, std::string_view access_field, const std::string& access,
                       const std::string& error) {
    bravolt::log_warn(kTarget, "identity file is open to other users and could not be narrowed to owner-only access",
                      bravolt::field("path", util::platform::path_text(path)), bravolt::field(access_field, access),
                      bravolt::field("error", error));
}

util::Error unreadable_identity(const std::filesystem::path& path, util::Error cause) {
    return std::move(cause).context("reading " + util::platform::path_text(path) +
                                    " \u2014 it exists but cannot be read, so this pool will not invent a new "
                                    "identity over it; fix its ownership or permissions for the user the pool "
                                    "runs as");
}

// Has three outcomes: an error for invalid UTF-8, an empty optional for a blank file, and
// otherwise the trimmed text, so "abc" plus a newline gives "abc". Callers treat the empty
// optional as no identity and generate one over the blank file.
util::Result<std::optional<std::string>> identity_from_content(const std::filesystem::path& path,
                                                               std::string_view content) {
    if (!util::is_valid_utf8(content)) {
        return unreadable_identity(path, util::Error("stream did not contain valid UTF-8"));
    }
    const auto trimmed = util::trim(content);
    if (trimmed.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(trimmed));
}

// Each random byte gives two hex digits, high half first, so 0xA7 adds "a7" and six bytes make a
// 12-digit suffix. A file named id would get a temporary name of .id.tmp- plus those digits, in
// the same folder.
util::Result<void> write_owner_only(const std::filesystem::path& path, std::string_view content) {
    // The name of the temporary file beside `path`: hidden, and unique per attempt.
    std::array<std::uint8_t, 6> raw{};
    util::os_random_bytes(raw);
    static constexpr char hex[] = "0123456789abcdef";
    std::string suffix;
    for (auto b : raw) {
        suffix += hex[b >> 4];
        suffix += hex[b & 0xF];
    }
    const auto temp = path.parent_path() / util::platform::u8path("." + path.filename().string() + ".tmp-" + suffix);
    if (const int err = util::platform::replace_file(path, temp, content, true); err != 0) {
        return util::platform::os_error(err);
    }
    return util::ok();
}

// An explicit token wins even when regenerate is set, and it is not written to the file, so a
// persisted token stays there for a later start without one. The log lines name the source or the
// path, not the token itself.
util::Result<std::string> resolve_token(const std::optional<std::string>& explicit_token,
                                        const std::filesystem::path& data_dir, bool regenerate) {
    if (explicit_token && !util::trim(*explicit_token).empty()) {
        bravolt::log_info(kTarget, "using access token from --access-token/POOL_ACCESS_TOKEN");
        return *explicit_token;
    }
    const auto path = data_dir / kAccessTokenFile;
    // Regenerating skips the read altogether, so an old file that cannot be read does not stop it
    // here.
    if (!regenerate) {
        auto existing = read_identity_file(path);
        if (!existing.ok()) return std::move(existing).error();
        if (existing.value()) {
            bravolt::log_info(kTarget, "reusing persisted access token",
                              bravolt::field("token_path", util::platform::path_text(path)));
            return std::move(*existing.value());
        }
    }
    auto token = new_uuid_text();
    if (auto written = write_owner_only(path, token); !written.ok()) {
        return std::move(written).error().context("writing access token to " + util::platform::path_text(path));
    }
    // A failure here is returned although the token is already written, so run_daemon stops and
    // does not go on with a file it could not restrict.
    if (auto restricted = restrict_to_owner(path); !restricted.ok()) return std::move(restricted).error();
    bravolt::log_warn(kTarget, "generated a new persisted access token; clients must use the value in this file",
                      bravolt::field("token_path", util::platform::path_text(path)));
    return token;
}

// The second member of the result tells a reused id (false) from a generated one (true);
// run_daemon passes it to log_identity and into the report for the agent session.
util::Result<PoolIdentity> resolve_pool_id(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kPoolIdFile;
    auto existing = read_identity_file(path);
    if (!existing.ok()) return std::move(existing).error();
    if (existing.value()) return PoolIdentity{std::move(*existing.value()), false};
    auto id = new_uuid_text();
    if (auto written = write_owner_only(path, id); !written.ok()) {
        return std::move(written).error().context("writing pool id to " + util::platform::path_text(path));
    }
    if (auto restricted = restrict_to_owner(path); !restricted.ok()) return std::move(restricted).error();
    bravolt::log_info(kTarget, "generated a new persistent pool id", bravolt::field("pool_id", id),
                      bravolt::field("path", util::platform::path_text(path)));
    return PoolIdentity{std::move(id), true};
}

// The name comes from environment variables that can be changed freely, so it suits messages but
// not access decisions.
std::string identity_user() {
    if (auto v = env_text("USERNAME")) return *v;
    if (auto v = env_text("USER")) return *v;
    return "<unknown>";
}

std::string new_identity_banner(const std::filesystem::path& data_dir, std::string_view user) {
    std::string out = "\n=== NEW POOL IDENTITY generated at ";
    out += util::platform::path_text(data_dir);
    out += " (nothing identified this pool before) ===\n";
    out += "If this pool was already claimed, its old identity is gone or lives elsewhere; it must\n";
    out += "be claimed again. Running as user '";
    out += user;
    out += "'.\n\n";
    return out;
}

// Reporting must not stop the start: the error_code form of current_path does not throw, and an
// unknown executable or working directory is logged as an empty field.
void log_identity(std::string_view pool_id, const std::filesystem::path& data_dir, bool fresh,
                  bool data_dir_existed) {
    const auto exe = executable_path();
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    const auto user = identity_user();
    const auto exe_text = exe ? util::platform::path_text(*exe) : std::string();
    const auto cwd_text = ec ? std::string() : util::platform::path_text(cwd);
    // Keeps the field list in one place for both levels. The log calls arrive wrapped in generic
    // lambdas because log_warn and log_info take varying arguments, and such a name cannot be
    // passed on its own as a deduced parameter.
    auto emit = [&](auto log) {
        log(kTarget, "pool identity", bravolt::field("pool_id", pool_id),
            bravolt::field("data_dir", util::platform::path_text(data_dir)),
            bravolt::field("fresh_identity", fresh), bravolt::field("data_dir_existed", data_dir_existed),
            bravolt::field("user", user), bravolt::field("exe", exe_text), bravolt::field("cwd", cwd_text));
    };
    if (fresh) {
        const auto banner = new_identity_banner(data_dir, user);
        std::fwrite(banner.data(), 1, banner.size(), stdout);
        std::fflush(stdout);
        emit([](auto&&... a) { bravolt::log_warn(std::forward<decltype(a)>(a)...); });
    } else {
        emit([](auto&&... a) { bravolt::log_info(std::forward<decltype(a)>(a)...); });
    }
}

}  // namespace ostrel
