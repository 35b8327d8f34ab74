/*
 * Keeps the simulated ports and an optional error in memory and mirrors them to a JSON file. Each
 * change is made under the mutex and followed by a complete rewrite before the lock is released,
 * so the files replace one another in the order of the changes.
 */
#include "support/board_sim/ports_file.hpp"

#include <fstream>
#include <stdexcept>

#include "json/writer.hpp"

namespace boardsim {

// Writes at once, so a reader finds an empty port list rather than no file.
PortsFile::PortsFile(std::filesystem::path path) : path_(std::move(path)) {
    std::lock_guard lock(mutex_);
    write_locked();
}

void PortsFile::set(const std::string& key, tessaline::serial::PortEntry entry) {
    std::lock_guard lock(mutex_);
    entries_[key] = std::move(entry);
    write_locked();
}

void PortsFile::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    // An unknown key erases nothing, but the file is still rewritten.
    entries_.erase(key);
    write_locked();
}

void PortsFile::set_error(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    error_ = std::move(text);
    write_locked();
}

std::vector<tessaline::serial::PortEntry> PortsFile::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<tessaline::serial::PortEntry> out;
    for (const auto& [key, e] : entries_) out.push_back(e);
    return out;
}

std::string PortsFile::render(const std::vector<tessaline::serial::PortEntry>& ports,
                              const std::optional<std::string>& error) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    // An error hides the ports without dropping them; clearing it brings them back.
    if (error) {
        w.key("error").value(*error);
    } else {
        w.key("ports").begin_array();
        for (const auto& p : ports) {
            w.begin_object();
            w.key("name").value(p.name);
            w.key("type").value(tessaline::serial::port_kind_name(p.kind));
            w.key("vid").value(p.vid);
            w.key("pid").value(p.pid);
            w.key("serial").value(p.serial);
            w.key("manufacturer").value(p.manufacturer);
            w.key("product").value(p.product);
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
    out.push_back('\n');
    return out;
}

void PortsFile::write_locked() const {
    std::vector<tessaline::serial::PortEntry> ports;
    for (const auto& [key, e] : entries_) ports.push_back(e);
    // Beside the target, so the rename stays within one file system.
    const auto tmp = path_.string() + ".tmp";
    {
        // The inner scope closes the stream, and so flushes it, before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << render(ports, error_);
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    std::filesystem::rename(tmp, path_);
}

}  // namespace boardsim
