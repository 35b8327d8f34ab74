#pragma once
// The agent link's view of the daemon's device pool and lease table.

#include "agent/connection_state.hpp"
#include "agent/pool_state.hpp"

namespace ostrel::client {

// The handles every session shares, over the daemon's pool, lease table, event broadcast
// and token.
PoolState share_pool(const ostrel::PoolState& daemon_state);

// The agent link's lease operations over the daemon's lease table.
std::shared_ptr<LeasePort> lease_port(std::shared_ptr<ostrel::Leases> leases);

}  // namespace ostrel::client
