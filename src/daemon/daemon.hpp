#pragma once
// The daemon mode: settle the identity and the firmware source, then dial out to the agent
// for the life of the process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/args.hpp"
#include "firmware/release.hpp"
#include "util/error.hpp"

namespace ostrel {

// What the device pool is built from.
struct PoolSettings {
    fernwick::release::FirmwareRelease release;
    std::filesystem::path cache_dir;
    std::optional<std::filesystem::path> override_image;
    std::uint32_t baud = 115200;
};

// True when the agent URL is set and not blank.
bool agent_url_configured(const std::optional<std::string>& agent_url);

// The firmware source settings of the daemon, logging the local image directory and the
// firmware server it settles on. `default_dir` stands in when --firmware-dir is not given.
fernwick::release::FirmwareRelease firmware_settings(const Args& args,
                                                     const std::optional<std::filesystem::path>& default_dir);

// The daemon mode. Without an agent URL it prints the instructions, pauses and yields exit
// status 2; an identity failure or the plaintext refusal is an error; otherwise it never returns.
boost::asio::awaitable<util::Result<int>> run_daemon(const Args& args, const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& cache_dir, bool data_dir_existed);

}  // namespace ostrel
