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

// For a command that changes its board's state (apply_config, start_run, stop_run): its place
// in the board's line, taken now. Called as the command arrives, before its task starts, so
// that the board sees the changes in the order the agent sent them. None for other commands.
BoardPlacePtr line_up_for(const pomerel::PoolClientMsg& cmd, PoolState& state);

// Executes one command. Everything it has to say goes out as events: replies and errors
// on `outbound.control_tx`, lease changes on the pool event broadcast. `place` is what
// line_up_for gave the command.
asio::awaitable<void> handle_cmd(pomerel::PoolClientMsg cmd, PoolState state, std::string label, Outbound outbound,
                                 Subscriptions& subscriptions, ConnectionId connection_id,
                                 BoardPlacePtr place = nullptr);

}  // namespace ostrel::client
