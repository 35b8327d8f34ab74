#include "daemon/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "daemon/config.hpp"
#include "telemetry/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kTarget = "ostrel";

util::Error os_error(int err) {
    return util::Error(std::system_category().message(err) + " (os error " + std::to_string(err) + ")");
}

util::Error unreadable(const std::filesystem::path& path, util::Error cause) {
    return std::move(cause).context("reading " + path.string() +
                                    " \u2014 it exists but cannot be read, so this pool will not invent a new "
                                    "identity over it; fix its ownership or permissions for the user the pool "
                                    "runs as");
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The name of the temporary file beside `path`: hidden, and unique per attempt.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    std::array<std::uint8_t, 6> raw{};
    util::os_random_bytes(raw);
    static constexpr char hex[] = "0123456789abcdef";
    std::string suffix;
    for (auto b : raw) {
        suffix += hex[b >> 4];
        suffix += hex[b & 0xF];
    }
    return path.parent_path() / ("." + path.filename().string() + ".tmp-" + suffix);
}

std::string new_uuid_text() { return util::Uuid::v4().to_string(); }

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// An identity file that is reused is owner-only: a file that group or others can use is set
// to 0600, with one warning naming the file and the mode it had.
void narrow_to_owner(int fd, const std::filesystem::path& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || (st.st_mode & 077) == 0) return;
    const std::string mode = fmt::format("{:04o}", st.st_mode & 07777);
    if (::fchmod(fd, 0600) == 0) {
        bravolt::log_warn(kTarget, "identity file was open to other users; narrowed it to owner-only access",
                          bravolt::field("path", path.string()), bravolt::field("mode", mode));
    } else {
        const auto error = os_error(errno).message();
        bravolt::log_warn(kTarget,
                          "identity file is open to other users and could not be narrowed to owner-only access",
                          bravolt::field("path", path.string()), bravolt::field("mode", mode),
                          bravolt::field("error", error));
    }
}

}  // namespace

util::Result<std::optional<std::string>> read_identity_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return std::optional<std::string>();
        return unreadable(path, os_error(err));
    }
    std::string content;
    std::array<char, 4096> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            ::close(fd);
            return unreadable(path, os_error(err));
        }
        if (n == 0) break;
        content.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (!util::is_valid_utf8(content)) {
        ::close(fd);
        return unreadable(path, util::Error("stream did not contain valid UTF-8"));
    }
    const auto trimmed = util::trim(content);
    if (trimmed.empty()) {
        ::close(fd);
        return std::optional<std::string>();
    }
    narrow_to_owner(fd, path);
    ::close(fd);
    return std::optional<std::string>(std::string(trimmed));
}

util::Result<void> write_owner_only(const std::filesystem::path& path, std::string_view content) {
    const auto temp = temporary_beside(path);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return os_error(errno);
    auto fail = [&](int err) -> util::Result<void> {
        ::close(fd);
        ::unlink(temp.c_str());
        return os_error(err);
    };
    // The umask may have taken bits away, never added them; make the mode exact.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    if (!write_all(fd, content)) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_error(err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return os_error(err);
    }
    // Make the rename itself durable; a failure here changes nothing for the caller.
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return util::ok();
}

util::Result<std::string> resolve_token(const std::optional<std::string>& explicit_token,
                                        const std::filesystem::path& data_dir, bool regenerate) {
    if (explicit_token && !util::trim(*explicit_token).empty()) {
        bravolt::log_info(kTarget, "using access token from --access-token/POOL_ACCESS_TOKEN");
        return *explicit_token;
    }
    const auto path = data_dir / kAccessTokenFile;
    if (!regenerate) {
        auto existing = read_identity_file(path);
        if (!existing.ok()) return std::move(existing).error();
        if (existing.value()) {
            bravolt::log_info(kTarget, "reusing persisted access token", bravolt::field("token_path", path.string()));
            return std::move(*existing.value());
        }
    }
    auto token = new_uuid_text();
    if (auto written = write_owner_only(path, token); !written.ok()) {
        return std::move(written).error().context("writing access token to " + path.string());
    }
    bravolt::log_warn(kTarget, "generated a new persisted access token; clients must use the value in this file",
                      bravolt::field("token_path", path.string()));
    return token;
}

util::Result<PoolIdentity> resolve_pool_id(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kPoolIdFile;
    auto existing = read_identity_file(path);
    if (!existing.ok()) return std::move(existing).error();
    if (existing.value()) return PoolIdentity{std::move(*existing.value()), false};
    auto id = new_uuid_text();
    if (auto written = write_owner_only(path, id); !written.ok()) {
        return std::move(written).error().context("writing pool id to " + path.string());
    }
    bravolt::log_info(kTarget, "generated a new persistent pool id", bravolt::field("pool_id", id),
                      bravolt::field("path", path.string()));
    return PoolIdentity{std::move(id), true};
}

std::string identity_user() {
    if (auto v = env_text("USERNAME")) return *v;
    if (auto v = env_text("USER")) return *v;
    return "<unknown>";
}

std::string new_identity_banner(const std::filesystem::path& data_dir, std::string_view user) {
    std::string out = "\n=== NEW POOL IDENTITY generated at ";
    out += data_dir.string();
    out += " (nothing identified this pool before) ===\n";
    out += "If this pool was already claimed, its old identity is gone or lives elsewhere; it must\n";
    out += "be claimed again. Running as user '";
    out += user;
    out += "'.\n\n";
    return out;
}

void log_identity(std::string_view pool_id, const std::filesystem::path& data_dir, bool fresh,
                  bool data_dir_existed) {
    const auto exe = executable_path();
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    const auto user = identity_user();
    const auto exe_text = exe ? exe->string() : std::string();
    const auto cwd_text = ec ? std::string() : cwd.string();
    auto emit = [&](auto log) {
        log(kTarget, "pool identity", bravolt::field("pool_id", pool_id), bravolt::field("data_dir", data_dir.string()),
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
