#pragma once
// What every agent session is handed: the pool, the lease table, the pool event broadcast and
// the access token.

#include <memory>
#include <string>

#include "pool/pool.hpp"
#include "pool/lease.hpp"
#include "protocol/server_msg.hpp"
#include "runtime/broadcast.hpp"

namespace ostrel {

inline constexpr std::size_t kPoolEventCapacity = 256;

struct PoolState {
    std::shared_ptr<Pool> pool;
    std::shared_ptr<Leases> leases;
    runtime::Broadcast<pomerel::PoolServerMsg>::Sender events;
    std::string token;  // a secret: never logged or shown
};

}  // namespace ostrel
