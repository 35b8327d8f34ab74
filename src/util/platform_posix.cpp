// The platform layer on Linux.
#include "util/platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "util/random.hpp"

namespace util {

void os_random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked for, so `done` moves by what arrived and
        // the next round asks for the rest. A call broken off by a signal (EINTR) delivered
        // nothing and is simply repeated.
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("getrandom");
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace util

namespace util::platform {

std::filesystem::path u8path(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

bool is_path_text(std::string_view) { return true; }

std::string path_text(const std::filesystem::path& path) { return path.string(); }

std::vector<std::string> command_line(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::string> env_get(std::string_view key) {
    // getenv needs a terminating NUL, which a string_view does not promise, hence the copy.
    const std::string k(key);
    const char* v = std::getenv(k.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool env_set_if_absent(std::string_view key, std::string_view value) {
    // The last argument 0 forbids overwriting: a variable that exists, even with an empty value,
    // keeps it, and setenv still returns 0, so the answer is true.
    return ::setenv(std::string(key).c_str(), std::string(value).c_str(), 0) == 0;
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

bool stdin_is_console() { return ::isatty(STDIN_FILENO) == 1; }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::optional<std::tm> utc_calendar(std::time_t t) {
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
    return tm;
}

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread. When the mask cannot be read, the count comes from
    // hardware_concurrency, which may answer 0 for "unknown"; that becomes 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

void run_current_thread_as_batch() {
    // The zeroed priority is required: SCHED_BATCH accepts no other static priority.
    const sched_param batch{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
}

int read_file(const std::filesystem::path& path, std::string& out) {
    out.clear();
    // Opening a directory read-only succeeds on Linux; it is the first read that fails, with
    // EISDIR.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // Kept before close, which may change errno.
            const int err = errno;
            if (err == EINTR) continue;
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

// ENOTDIR is not included: a path that runs through a plain file counts as another error, not as a
// missing file.
bool is_not_found(int err) { return err == ENOENT; }

namespace {

// A write may take only part of the data, so the view shrinks from the front until it is empty. On
// false, errno is still that of the failed write, and replace_file reads it at once.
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

}  // namespace

int replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view content,
                 bool owner_only) {
    const mode_t mode = owner_only ? 0600 : 0644;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    // O_EXCL makes this fail when `temp` exists. That file belongs to someone else, so this path
    // returns without the unlink that `fail` does.
    if (fd < 0) return errno;
    // The error comes in by value, so errno is read before close and unlink can overwrite it.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return err;
    };
    // The umask may have taken bits away, never added them; make an owner-only mode exact.
    if (owner_only && ::fchmod(fd, mode) != 0) return fail(errno);
    if (!write_all(fd, content)) return fail(errno);
    // The data must be on disk before the rename; otherwise a crash could leave `path` naming a
    // file whose content never arrived.
    if (::fsync(fd) != 0) return fail(errno);
    // close can report a late write error. The descriptor must not be closed a second time, so
    // this branch removes the file itself instead of calling `fail`.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return err;
    }
    // Make the rename itself durable; a failure here changes nothing for the caller.
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

std::string os_error_text(int err) { return std::system_category().message(err); }

util::Error os_error(int err) { return util::Error(os_error_text(err) + " (os error " + std::to_string(err) + ")"); }

// Read it directly after the failed call; a later call may overwrite errno.
int last_os_error() { return errno; }

bool make_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0) return false;
    // The umask may take bits away, never add them; make the mode exact.
    ::chmod(dir.c_str(), 0700);
    return true;
}

// With the signal ignored, a write to a closed pipe returns an EPIPE error that the writer can
// handle.
void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace util::platform
