#pragma once
// The command line: the settings record, its options with their environment fallbacks, and
// the parser that fills it or ends the process with help, version or a usage error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/config.hpp"

namespace ostrel {

inline constexpr std::string_view kProgramName = "ostrel";
inline constexpr std::string_view kVersion = "0.3.3";
inline constexpr std::string_view kLongVersion = "0.3.3 (static, features: none, x86_64-pc-windows-gnu, unknown)";

struct Args {
    std::optional<std::string> agent_url;
    bool insecure = false;
    std::optional<std::string> access_token;  // a secret: never printed or logged
    bool regen_token = false;
    std::uint32_t baud = 115200;
    std::optional<std::filesystem::path> data_dir;
    std::string firmware_repo = "Quorvane/morrowfin-velk";
    std::optional<std::string> firmware_base_url;
    std::optional<std::string> firmware_release;
    std::optional<std::filesystem::path> firmware_override;
    std::optional<std::filesystem::path> firmware_dir;
    float sensor_rate_hz = 10.0f;
    std::optional<std::string> recover;
    bool csi_selftest = false;
    std::optional<std::string> tx;
    std::vector<std::string> rx;
    std::uint64_t selftest_secs = 5;
    bool flash = false;
    std::optional<std::string> tx_mode;
    std::optional<std::string> rx_mode;

    // Parses the process's own arguments (argv[0] first) against the process environment.
    // Prints help, version or a usage error and ends the process when the parse says so.
    static Args parse(std::span<const std::string> argv);
};

// How a parse ends instead of producing settings: what to print and the exit status.
struct ParseExit {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// The whole parse as a function: argv[0] names the program in the usage line.
std::variant<Args, ParseExit> parse_command_line(std::span<const std::string> argv, const Environment& env);

}  // namespace ostrel
