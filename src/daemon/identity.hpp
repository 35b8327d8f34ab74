#pragma once
// The pool's persistent identity: the pool id and the access token, one version 4 UUID each,
// kept in the data directory and readable by their owner only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace ostrel {

inline constexpr std::string_view kPoolIdFile = "pool-id";
inline constexpr std::string_view kAccessTokenFile = "access-token";

// The trimmed content of an identity file; nullopt when the file does not exist or holds only
// white space; an error for every other failure (a directory in its place, content that is
// not UTF-8, no permission), so that nothing new is ever invented over such a file. A file
// whose content is returned and that others could use is first narrowed to its owner, with
// one WARN naming it: mode 0600 on Linux, restrict_to_owner on Windows.
util::Result<std::optional<std::string>> read_identity_file(const std::filesystem::path& path);

// Replaces `path` with `content`: a temporary file in the same directory (mode 0600 on Linux,
// so the file is readable by its owner only at every moment), synced, then renamed into
// place. A failure leaves any earlier file untouched and no temporary behind.
util::Result<void> write_owner_only(const std::filesystem::path& path, std::string_view content);

// Makes a freshly written identity file accessible to the current user only. Linux: nothing
// left to do (write_owner_only created it 0600). Windows: `<system folder>\icacls.exe <path>
// /inheritance:r /grant:r *<SID>:F`, with the SID of the account the process runs as (from its
// token, not from USERNAME, which names another account for a domain user with a local
// namesake and none at all for LocalSystem), its output captured; an account that cannot be
// read, a command that cannot start and a failing command are errors (identity_windows.cpp
// has the texts).
util::Result<void> restrict_to_owner(const std::filesystem::path& path);

// The access token: an explicit non-blank value as given (nothing touches the token file),
// else the persisted one, else a new one written to <data_dir>/access-token.
util::Result<std::string> resolve_token(const std::optional<std::string>& explicit_token,
                                        const std::filesystem::path& data_dir, bool regenerate);

struct PoolIdentity {
    std::string pool_id;
    bool fresh = false;  // created by this start
};

// The pool id from <data_dir>/pool-id, created when missing or blank.
util::Result<PoolIdentity> resolve_pool_id(const std::filesystem::path& data_dir);

// The user name shown with the identity: USERNAME, else USER, else "<unknown>".
std::string identity_user();

// The banner printed on standard output when the pool id is new.
std::string new_identity_banner(const std::filesystem::path& data_dir, std::string_view user);

// Prints the banner for a fresh identity and logs the "pool identity" event.
void log_identity(std::string_view pool_id, const std::filesystem::path& data_dir, bool fresh,
                  bool data_dir_existed);

}  // namespace ostrel
