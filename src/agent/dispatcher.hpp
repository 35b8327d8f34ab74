#pragma once
// The command dispatcher: turns one agent command into work on the pool, the lease table
// and the connection's streams, and answers it on the connection's lanes.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/connection_state.hpp"
#include "protocol/client_msg.hpp"

namespace ostrel::client {

// True for the commands that run in a task of their own (the long device operations and
// the sensor listing); the others are awaited in the session's read loop.
bool runs_in_own_task(const pomerel::PoolClientMsg& cmd);

// Executes one command. Everything it has to say goes out as events: replies and errors
// on `outbound.control_tx`, lease changes on the pool event broadcast.
asio::awaitable<void> handle_cmd(pomerel::PoolClientMsg cmd, PoolState state, std::string label, Outbound outbound,
                                 Subscriptions& subscriptions, ConnectionId connection_id);

}  // namespace ostrel::client
