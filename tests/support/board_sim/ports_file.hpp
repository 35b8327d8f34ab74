#pragma once
// Writes the port list file that builds with testing aids read through OSTREL_TEST_PORTS, so
// simulated boards can appear, vanish and re-enumerate under new names. Every change rewrites
// the whole file atomically (a temporary file renamed over it): a reader never sees half a file.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/port_list.hpp"

namespace boardsim {

class PortsFile {
public:
    // Creates (or empties) the file at `path`.
    explicit PortsFile(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // Adds or replaces the entry kept under `key` (one key per simulated board).
    void set(const std::string& key, tessaline::serial::PortEntry entry);
    void remove(const std::string& key);
    // While set, the file says enumeration fails with `text`.
    void set_error(std::optional<std::string> text);

    std::vector<tessaline::serial::PortEntry> entries() const;

    // The file's text for a list (or an error).
    static std::string render(const std::vector<tessaline::serial::PortEntry>& ports,
                              const std::optional<std::string>& error);

private:
    void write_locked() const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::map<std::string, tessaline::serial::PortEntry> entries_;  // in key order
    std::optional<std::string> error_;
};

}  // namespace boardsim
