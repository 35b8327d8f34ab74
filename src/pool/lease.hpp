#pragma once
// The lease table: which agent connection holds which board. In memory only, no expiry; a
// lease ends when its holder releases it or its connection ends.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"

namespace ostrel {

using ClientId = std::array<std::uint8_t, 16>;

struct LeaseHolder {
    std::string name;    // the connection's label, shown to clients; never decides anything
    ClientId client_id{};  // the connection's identifier; every ownership test compares it
    bool operator==(const LeaseHolder&) const = default;
};

class Leases {
public:
    // A copy of the holder of `device`, none when it is free.
    std::optional<LeaseHolder> holder(std::string_view device) const;
    // None when `client` now holds the lease (a repeated claim rewrites the name); otherwise
    // the other holder, and nothing changes.
    std::optional<LeaseHolder> try_claim(std::string_view device, const ClientId& client, std::string name);
    // Succeeds when `client` holds the lease.
    util::Result<void> require(std::string_view device, const ClientId& client) const;
    // True when `client` held the lease and released it.
    bool release(std::string_view device, const ClientId& client);
    // Releases every lease `client` holds and returns their devices, in no particular order.
    std::vector<std::string> release_all(const ClientId& client);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, LeaseHolder> holders_;
};

}  // namespace ostrel
