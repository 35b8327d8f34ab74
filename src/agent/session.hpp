#pragma once
// One agent session: connect, register, print the claim code of an unclaimed pool, then
// serve the agent's commands until the connection ends, and clean up after it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/connection_state.hpp"
#include "agent/writer.hpp"
#include "agent/ws_connection.hpp"
#include "util/error.hpp"

namespace ostrel::client {

inline constexpr std::string_view kPoolVersion = "0.3.3 (static, features: none, x86_64-pc-windows-gnu, unknown)";
inline constexpr std::uint32_t kPoolProtocol = 13;
// Agents from this protocol number on take CSI frames in batches.
inline constexpr std::uint32_t kBatchingProtocol = 10;

struct SessionOptions {
    WsOptions ws;
    WriterTiming writer;
    // How long the agent may take to answer `register`.
    std::chrono::steady_clock::duration answer_timeout = std::chrono::seconds(30);
    // Where the claim-code banner goes; standard output when empty.
    std::function<void(std::string_view)> print;
};

// "\n=== This pool is UNCLAIMED. Claim code: <code> ===\n\n"
std::string claim_banner(std::string_view code);

// Runs one session. Success when the agent closed the connection (or answered our own close
// frame) or the stream ended; an error otherwise (a failed connection, a refused or
// unexpected answer to `register`, a read error while serving, a connection dropped for
// want of progress or of an answer to our close frame). Whatever ends the writer ends the
// session: the connection's time limits bound every wait on the way.
asio::awaitable<util::Result<void>> session(std::string url, std::string pool_id, IdentityReport& report,
                                            PoolState state, SessionOptions options = {});

}  // namespace ostrel::client
