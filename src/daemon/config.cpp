/*
 * Gathers start-up settings from outside the command line and derives others from them.
 * env_file_candidates picks where env files may lie; load_env_files reads those in order,
 * parse_env_text splits each text into assignments and apply_env_assignments writes them into an
 * Environment. Nothing already set is replaced, so the existing environment beats the files and an
 * earlier file beats a later one. The remaining functions work out the default data directory, the
 * firmware server URL and the texts for an absent or ambiguous URL.
 */
#include "daemon/config.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "util/platform.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace ostrel {

std::optional<std::string> ProcessEnvironment::get(std::string_view key) const {
    return util::platform::env_get(key);
}

bool ProcessEnvironment::set_if_absent(std::string_view key, std::string_view value) {
    // An environment entry is a NUL-terminated "key=value" string, so an empty key, a key holding
    // "=" or a NUL on either side cannot be stored and is refused before it reaches the system.
    if (key.empty() || key.find('\0') != std::string_view::npos || key.find('=') != std::string_view::npos ||
        value.find('\0') != std::string_view::npos)
        return false;
    return util::platform::env_set_if_absent(key, value);
}

std::optional<std::string> MapEnvironment::get(std::string_view key) const {
    auto it = vars_.find(key);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

// Checks only for NUL, so unlike ProcessEnvironment it takes an empty key or one holding "=".
// emplace leaves an existing entry alone and the result is still true: it means the input was
// acceptable, not that the value was stored.
bool MapEnvironment::set_if_absent(std::string_view key, std::string_view value) {
    if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) return false;
    vars_.emplace(std::string(key), std::string(value));
    return true;
}

std::optional<std::filesystem::path> executable_path() { return util::platform::executable_path(); }

namespace config {
namespace {

// decode_utf8 moves pos past a character it can read; on a bad byte the loop steps over that byte
// itself, so it cannot get stuck there.
bool holds_whitespace(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto cp = util::decode_utf8(text, pos);
        if (!cp) {
            ++pos;
            continue;
        }
        if (util::is_unicode_whitespace(*cp)) return true;
    }
    return false;
}

// Input such as export KEY = "a b" gives KEY and a b: the prefix goes, the line splits at the
// first "=", then each side is trimmed. Later "=" signs stay in the value, and so does a "#",
// which starts a comment only at the front of the line.
std::optional<EnvAssignment> parse_env_line(std::string_view line) {
    line = util::trim(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    constexpr std::string_view kExport = "export ";
    if (line.starts_with(kExport)) line.remove_prefix(kExport.size());
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto key = util::trim(line.substr(0, eq));
    if (key.empty() || holds_whitespace(key)) return std::nullopt;
    auto value = util::trim(line.substr(eq + 1));
    // Strips one matching pair of quotes, with no escape handling. The size test keeps a lone
    // quote character, which is both front and back, from counting as a pair; without it size() -
    // 2 would wrap around.
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
        value = value.substr(1, value.size() - 2);
    }
    return EnvAssignment{std::string(key), std::string(value)};
}

// Reads a whole file; nullopt on any failure (a directory fails at the read).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::string out;
    if (util::platform::read_file(path, out) != 0) return std::nullopt;
    return out;
}

// Purely lexical: "a/./b/" becomes "a/b/" and then "a/b". Links are not resolved and a relative
// path is not made absolute, so same_path can tell apart two spellings of one place.
std::filesystem::path normalized(const std::filesystem::path& p) {
    auto n = p.lexically_normal();
    // "a/b/" keeps an empty last element; drop it so it equals "a/b".
    if (!n.empty() && n.filename().empty() && n.has_relative_path()) n = n.parent_path();
    return n;
}

}  // namespace

std::vector<EnvAssignment> parse_env_text(std::string_view text) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    std::vector<EnvAssignment> out;
    while (true) {
        const auto nl = text.find('\n');
        // With no newline left nl is npos and substr takes the rest, so a last line without a line
        // end is still parsed before the loop stops.
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto a = parse_env_line(line)) out.push_back(std::move(*a));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

void apply_env_assignments(const std::vector<EnvAssignment>& assignments, Environment& env) {
    for (const auto& a : assignments) {
        if (env.get(a.key)) continue;
        env.set_if_absent(a.key, a.value);  // a key or value the system refuses is skipped
    }
}

std::vector<std::filesystem::path> load_env_files(const std::vector<std::filesystem::path>& candidates,
                                                  Environment& env) {
    std::vector<std::filesystem::path> loaded;
    for (const auto& path : candidates) {
        auto text = read_whole_file(path);
        // Checked before parsing, as parse_env_text requires; one bad byte discards the whole
        // file, not just its line.
        if (!text || !util::is_valid_utf8(*text)) continue;
        apply_env_assignments(parse_env_text(*text), env);
        loaded.push_back(path);
    }
    return loaded;
}

// A relative or empty xdg_data_home is passed over in favour of home. With home "/home/u" the
// result is /home/u/.local/share/quorvane/ostrel/data. With neither usable it is relative, so it
// depends on the working directory.
std::filesystem::path default_data_dir_for(const std::optional<std::string>& xdg_data_home,
                                           const std::optional<std::string>& home) {
    std::filesystem::path base;
    if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/') {
        base = util::platform::u8path(*xdg_data_home);
    } else if (home && !home->empty() && home->front() == '/') {
        base = util::platform::u8path(*home) / ".local" / "share";
    } else {
        return "pool-data";
    }
    return base / "quorvane" / "ostrel" / "data";
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return normalized(a) == normalized(b);
}

// With the executable in /opt/o and csi_data_dir "/opt/o/", both entries would be
// /opt/o/ostrel.env, so only one is returned. The order matters because load_env_files lets the
// first file win.
std::vector<std::filesystem::path> env_file_candidates_for(const std::optional<std::filesystem::path>& exe,
                                                           const std::optional<std::string>& csi_data_dir,
                                                           const std::filesystem::path& default_dir) {
    std::vector<std::filesystem::path> out;
    if (exe && exe->has_parent_path()) out.push_back(exe->parent_path() / kEnvFileName);
    // A value that names no folder (not Unicode, on Windows) adds none; the parse refuses it.
    if (csi_data_dir && !util::platform::is_path_text(*csi_data_dir)) return out;
    const std::filesystem::path dir =
        (csi_data_dir && !csi_data_dir->empty()) ? util::platform::u8path(*csi_data_dir) : default_dir;
    auto second = dir / kEnvFileName;
    if (out.empty() || !same_path(out.front(), second)) out.push_back(std::move(second));
    return out;
}

std::vector<std::filesystem::path> env_file_candidates() {
    ProcessEnvironment env;
    return env_file_candidates_for(executable_path(), env.get("CSI_DATA_DIR"), default_data_dir());
}

// APP_HOST is printed as it stands, and the closing lines tell the reader what to put in its
// place. The text has no final newline; run_daemon adds the surrounding ones.
std::string missing_agent_url_message(const std::vector<std::filesystem::path>& candidates) {
    constexpr std::string_view kHost = "APP_HOST";
    const std::string example = "wss://" + std::string(kHost) + "/ws/pool";
    std::string out;
    out += "No agent URL is configured, so the pool has nowhere to connect.\n";
    out += "\n";
    out += "Set it in any one of these ways:\n";
    out += "  * Run the installer for your system \u2014 it writes the setting for you:\n";
    out += "      Windows (PowerShell):  irm https://" + std::string(kHost) + "/downloads/install.ps1 | iex\n";
    out += "      Linux:                 curl -fsSL https://" + std::string(kHost) + "/downloads/install.sh | sh\n";
    out += "  * Put this line in a file named " + std::string(kEnvFileName) + " in one of:\n";
    for (const auto& c : candidates) out += "    " + util::platform::path_text(c) + "\n";
    out += "      CSI_AGENT_URL=" + example + "\n";
    out += "  * Or pass it on the command line:  --agent-url " + example + "\n";
    out += "\n";
    out += kHost;
    out += " is the address you open the web app at. The exact URL is shown in the app\n";
    out += "under Devices -> Device pools.";
    return out;
}

std::optional<std::string> derive_firmware_base(std::string_view agent_url) {
    const auto sep = agent_url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string scheme(agent_url.substr(0, sep));
    for (auto& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string_view mapped;
    if (scheme == "ws" || scheme == "http") {
        mapped = "http";
    } else if (scheme == "wss" || scheme == "https") {
        mapped = "https";
    } else {
        return std::nullopt;
    }
    const auto rest = agent_url.substr(sep + 3);
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return std::nullopt;
    return std::string(mapped) + "://" + std::string(authority) + "/firmware";
}

util::Result<void> check_url_setting(std::string_view setting, std::string_view url) {
    if (!util::url_reads_two_ways(url)) return util::ok();
    return util::Error(std::string(setting) +
                       " holds an \"@\" after a \"/\", \"?\" or \"#\", so it could name either of two hosts; "
                       "in a user name or password write \"#\" as %23, \"/\" as %2F and \"?\" as %3F, and in a "
                       "path, query or fragment write \"@\" as %40");
}

}  // namespace config
}  // namespace ostrel
