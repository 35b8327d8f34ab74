#pragma once
// What the operating system provides, one call per facility. Each has one implementation per
// system: platform_posix.cpp (Linux) and platform_windows.cpp (Windows), chosen by the build.
// Text is UTF-8 on both; paths go through std::filesystem::path (wide on Windows), and a path
// is built from text only through u8path.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace util::platform {

// The path that UTF-8 text names. Every path made from text goes through here: MinGW's
// path(std::string) reads the bytes in the C locale, so C:\pools\Jörg would name another
// folder. (A path's string() is UTF-8 on both systems.)
// `utf8` must be path text (is_path_text).
std::filesystem::path u8path(std::string_view utf8);

// Whether `text` can name a path: any bytes on Linux, whose names are bytes; only Unicode on
// Windows, whose names are UTF-16, so that no setting names another folder than the one given.
bool is_path_text(std::string_view text);

// A path as a person reads it in a log line or a message, whatever the system handed us: on
// Windows what is not Unicode shows as U+FFFD (path::string() throws on it there); on Linux the
// path's bytes.
std::string path_text(const std::filesystem::path& path);

// The process's arguments as UTF-8, the program's name first. On Windows they are taken from
// the system in UTF-16 (`argv` holds them in the ANSI code page, which loses what it cannot
// show); elsewhere `argv` is UTF-8 already. An argument that is not Unicode is not valid UTF-8
// here either (on Windows an unpaired surrogate keeps its three-byte form), so every check of
// text refuses it instead of reading another text.
std::vector<std::string> command_line(int argc, char** argv);

// The value of an environment variable as UTF-8 bytes (on Windows converted from the wide
// environment, a value that is not Unicode as command_line keeps it), or nullopt when it is not
// set. An empty value is set.
std::optional<std::string> env_get(std::string_view key);

// Sets `key` to `value` unless it is set already; false when the system refuses. Only safe
// before any other thread exists.
bool env_set_if_absent(std::string_view key, std::string_view value);

// The path of the running executable (links resolved on Linux), when it can be found.
std::optional<std::filesystem::path> executable_path();

// Whether standard input is an interactive console (a terminal on Linux; on Windows a
// console, never a pipe, a file or NUL).
bool stdin_is_console();

// Whether standard output is a terminal or console (log colours).
bool stdout_is_terminal();

// The UTC calendar time of `t`; nullopt when the system cannot represent it.
std::optional<std::tm> utc_calendar(std::time_t t);

// How many processors this process may run on (its affinity mask), at least 1.
unsigned available_processors();

// Marks the calling thread as throughput work that must not preempt latency-bound threads
// (Linux: SCHED_BATCH). Where the system has no such class it does nothing; a refusal leaves
// the ordinary policy.
void run_current_thread_as_batch();

// Reads the whole file into `out`. Returns 0 or the system's error number (a directory fails).
int read_file(const std::filesystem::path& path, std::string& out);

// Whether the error number says the file, or a directory on its path, does not exist.
bool is_not_found(int err);

// Writes `content` to the fresh file `temp` (which must not exist; the caller names it beside
// `path`), flushes it to disk and renames it over `path`, so a reader sees the old or the new
// content, never a part; on failure nothing is left behind. With `owner_only` the file gets
// mode 0600 where modes exist (else 0644; Windows has no mode bits, see the identity files'
// icacls step). Returns 0 or the system's error number.
int replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view content,
                 bool owner_only);

// The system's text for its error number (errno on Linux, GetLastError on Windows).
std::string os_error_text(int err);

// That text followed by " (os error N)".
util::Error os_error(int err);

// The error number of the last failed system call (errno, GetLastError).
int last_os_error();

// Creates the directory `dir` (its parent must exist) for the current user alone where modes
// exist (0700). False when it could not be created.
bool make_private_dir(const std::filesystem::path& dir);

// Process-wide set-up before anything else runs: a closed standard output must not end the
// process (SIGPIPE on Linux); nothing to do on Windows.
void prepare_process();

}  // namespace util::platform
