#pragma once
// Start-up settings that come from outside the command line: the process environment, the
// `ostrel.env` files, the data directory, and what the daemon derives from its agent URL.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace ostrel {

// The process environment as start-up sees it. The command-line parser reads through it and
// the env files write through it; tests substitute a map.
class Environment {
public:
    virtual ~Environment() = default;
    // The raw bytes of a variable, or nullopt when it is not set (an empty value is set).
    virtual std::optional<std::string> get(std::string_view key) const = 0;
    // Sets a variable that is not set yet; false when the system refuses the key or value.
    virtual bool set_if_absent(std::string_view key, std::string_view value) = 0;
};

// getenv/setenv. Writing is only safe before any other thread exists.
class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view key) const override;
    bool set_if_absent(std::string_view key, std::string_view value) override;
};

class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
    std::optional<std::string> get(std::string_view key) const override;
    bool set_if_absent(std::string_view key, std::string_view value) override;
    const std::map<std::string, std::string, std::less<>>& vars() const { return vars_; }

private:
    std::map<std::string, std::string, std::less<>> vars_;
};

// The path of the running executable (symbolic links resolved), when it can be found.
std::optional<std::filesystem::path> executable_path();

namespace config {

inline constexpr std::string_view kEnvFileName = "ostrel.env";

// One `KEY=value` assignment read from an env file.
struct EnvAssignment {
    std::string key;
    std::string value;
    bool operator==(const EnvAssignment&) const = default;
};

// The assignments of an env file's text, in line order (a key may repeat; the first one
// wins when they are applied). A UTF-8 byte-order mark at the very start is skipped. The
// text must already be known to be valid UTF-8.
std::vector<EnvAssignment> parse_env_text(std::string_view text);

// Applies assignments to `env`: each key is set only when the environment does not hold it yet.
void apply_env_assignments(const std::vector<EnvAssignment>& assignments, Environment& env);

// Reads and applies each candidate in order; returns the ones that could be read (missing,
// unreadable or not valid UTF-8 files are skipped without a word).
std::vector<std::filesystem::path> load_env_files(const std::vector<std::filesystem::path>& candidates,
                                                  Environment& env);

// The default data directory (data_dir_posix.cpp, data_dir_windows.cpp). Linux:
// `$XDG_DATA_HOME` (when absolute) or `$HOME/.local/share`, joined with quorvane/ostrel/data.
// Windows: the user's roaming application data folder joined with the same three names. The
// relative "pool-data" when the base folder is not known.
std::filesystem::path default_data_dir();
std::filesystem::path default_data_dir_for(const std::optional<std::string>& xdg_data_home,
                                           const std::optional<std::string>& home);
// The Windows rule for a given roaming folder (defined in the Windows build only).
std::filesystem::path default_data_dir_under(const std::optional<std::filesystem::path>& roaming);

// The env files to read, in order: `ostrel.env` beside the executable, then `ostrel.env` in
// `CSI_DATA_DIR` (when set and not empty) or the default data directory, unless that is the
// same path as the first.
std::vector<std::filesystem::path> env_file_candidates();
std::vector<std::filesystem::path> env_file_candidates_for(const std::optional<std::filesystem::path>& exe,
                                                           const std::optional<std::string>& csi_data_dir,
                                                           const std::filesystem::path& default_data_dir);

// True when two paths name the same place component by component ("a/b/" equals "a/b").
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// What to do when no agent URL is configured, listing the env-file candidates.
std::string missing_agent_url_message(const std::vector<std::filesystem::path>& candidates);

// The firmware server at the agent's own origin: ws/http -> http, wss/https -> https, the
// authority exactly as written (the text after "://" up to the first "/", "?" or "#"), then
// "/firmware". Nothing for other schemes or an empty authority.
std::optional<std::string> derive_firmware_base(std::string_view agent_url);

// The agent URL and the firmware server URL as start-up names them in a refusal.
inline constexpr std::string_view kAgentUrlSetting = "the agent URL (--agent-url or CSI_AGENT_URL)";
inline constexpr std::string_view kFirmwareBaseUrlSetting =
    "the firmware server URL (--firmware-base-url or DIZ_OVOZUZED_BASE_URL)";

// Refuses a URL setting that reads two ways (util::url_reads_two_ways): connecting would go to
// the host a URL parser finds, while the log lines and the derived firmware server would name
// another. The error names the setting (`setting`, e.g. kAgentUrlSetting) and how to write the
// URL, and shows no part of it: what stands before the "@" may be a password.
util::Result<void> check_url_setting(std::string_view setting, std::string_view url);

}  // namespace config
}  // namespace ostrel
