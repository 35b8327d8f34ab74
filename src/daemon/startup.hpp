#pragma once
// The process from its entry to its exit: logging, the command line, the data directory, and
// the choice between the recovery, the self-test and the daemon.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace ostrel {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitNoAgentUrl = 2;

// The default local firmware image directory: `firmware` beside the executable when that is
// a directory, else the executable's own directory, else nothing.
std::optional<std::filesystem::path> default_firmware_dir();
std::optional<std::filesystem::path> default_firmware_dir_for(const std::optional<std::filesystem::path>& exe);

// Creates the data directory, readable by its owner only when this call creates it (missing
// parents get the usual mode; an existing directory is left as it is), then its firmware cache
// directory, and returns the cache directory. Failures are ignored: the users of the
// directories meet them later.
std::filesystem::path create_data_dirs(const std::filesystem::path& data_dir);

// Keeps a double-clicked console window open on an error exit. On Windows, where that window
// closes with the program: when standard input is a console, asks for Enter on standard error
// and reads one line. Elsewhere a terminal outlives the program, and a script started from one
// must not hang: it does nothing (pause_posix.cpp, pause_windows.cpp).
void pause_if_interactive_windows();
// The prompt itself: when `interactive`, asks for Enter on `err` and reads one line from `in`.
void pause_if_interactive(bool interactive, std::FILE* in, std::FILE* err);

// The final error print: a blank line, "error: ", the whole chain, and a blank line.
std::string final_error_text(const util::Error& error);

// Everything after the runtime exists. `argv` is the process's command line; `loaded_env_files`
// the env files that were applied before. Yields the exit status of a run that ended as
// planned (the recovery, the self-test, or the daemon without an agent URL) or the error that
// ended it; the daemon itself never returns.
boost::asio::awaitable<util::Result<int>> run(std::vector<std::string> argv,
                                              std::vector<std::filesystem::path> loaded_env_files);

}  // namespace ostrel
