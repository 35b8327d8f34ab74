/*
 * Keeps one map from device to holder, where a missing entry means the device is free. Each
 * operation locks the mutex for its whole lookup and change, so two claims of one device cannot
 * both win. A check made through `require` holds only for the moment it runs.
 */
#include "pool/lease.hpp"

namespace ostrel {

std::optional<LeaseHolder> Leases::holder(std::string_view device) const {
    std::lock_guard lock(mutex_);
    // Spares building the string key the lookup needs when nothing is leased.
    if (holders_.empty()) return std::nullopt;
    auto it = holders_.find(std::string(device));
    if (it == holders_.end()) return std::nullopt;
    return it->second;
}

std::optional<LeaseHolder> Leases::try_claim(std::string_view device, const ClientId& client, std::string name) {
    std::lock_guard lock(mutex_);
    auto it = holders_.find(std::string(device));
    if (it != holders_.end() && it->second.client_id != client) return it->second;
    holders_.insert_or_assign(std::string(device), LeaseHolder{std::move(name), client});
    return std::nullopt;
}

util::Result<void> Leases::require(std::string_view device, const ClientId& client) const {
    // `holder` takes the mutex itself and it is not recursive, so it must not be held here.
    auto current = holder(device);
    if (!current) return util::Error("claim the device before configuring or running it");
    if (current->client_id == client) return {};
    return util::Error("device is leased by " + current->name);
}

bool Leases::release(std::string_view device, const ClientId& client) {
    std::lock_guard lock(mutex_);
    auto it = holders_.find(std::string(device));
    if (it == holders_.end() || it->second.client_id != client) return false;
    holders_.erase(it);
    return true;
}

std::vector<std::string> Leases::release_all(const ClientId& client) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> released;
    // Devices are collected first because erasing inside this loop would invalidate its iterator.
    for (const auto& [device, h] : holders_)
        if (h.client_id == client) released.push_back(device);
    for (const auto& device : released) holders_.erase(device);
    return released;
}

}  // namespace ostrel
