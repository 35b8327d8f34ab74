#pragma once
// The agent's acceptance of a registration, as the session tests send it.

namespace agenttest {

inline constexpr const char* kRegisterOk =
    R"({"cmd":"register_ok","data":{"session":"s-1","pool_id":"pool-1","expected":[],"protocol":13}})";

}  // namespace agenttest
