// The identity files on Linux: mode bits keep them owner-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "daemon/identity.hpp"
#include "daemon/identity_platform.hpp"
#include "util/platform.hpp"

namespace ostrel {
namespace {

// An identity file that is reused is owner-only: from a file that group or others can use,
// their permissions are taken away (the owner's stay as they were: a 0444 file becomes 0400),
// with one warning naming the file and the mode it had.
void narrow_to_owner(int fd, const std::filesystem::path& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || (st.st_mode & 077) == 0) return;
    const std::string mode = fmt::format("{:04o}", st.st_mode & 07777);
    if (::fchmod(fd, st.st_mode & 07700) == 0) {
        warn_narrowed(path, "mode", mode);
    } else {
        warn_not_narrowed(path, "mode", mode, util::platform::os_error(errno).message());
    }
}

}  // namespace

util::Result<std::optional<std::string>> read_identity_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return std::optional<std::string>();
        return unreadable_identity(path, util::platform::os_error(err));
    }
    std::string content;
    std::array<char, 4096> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            ::close(fd);
            return unreadable_identity(path, util::platform::os_error(err));
        }
        if (n == 0) break;
        content.append(buf.data(), static_cast<std::size_t>(n));
    }
    auto identity = identity_from_content(path, content);
    if (identity.ok() && identity.value()) narrow_to_owner(fd, path);
    ::close(fd);
    return identity;
}

// The file was created with mode 0600 already.
util::Result<void> restrict_to_owner(const std::filesystem::path&) { return util::ok(); }

}  // namespace ostrel
