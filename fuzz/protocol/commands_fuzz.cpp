// Arbitrary text frames from the agent go through the command reader: it must never crash,
// hang or leak, and every refusal must be a single line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/client_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto msg = pomerel::PoolClientMsg::deserialize(text);
    if (msg.ok()) {
        const std::string shown = pomerel::debug_form(msg.value());
        if (shown.find('\n') != std::string::npos) std::abort();
        // Reading is a pure function of the text.
        auto again = pomerel::PoolClientMsg::deserialize(text);
        if (!again.ok() || !(again.value() == msg.value())) std::abort();
    } else {
        const std::string& error = msg.error().message();
        if (error.empty() || error.find('\n') != std::string::npos) std::abort();
    }
    return 0;
}
