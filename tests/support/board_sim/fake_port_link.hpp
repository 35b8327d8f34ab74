#pragma once
// Puts a simulated board behind an in-memory FakePort: what the host writes reaches the
// board, and what the board prints arrives on the port. The board is not reset by opens here;
// call board.reset() where a test wants the effect of a bridge board's reset pulse.

#include <memory>

#include "support/board_sim/sim_board.hpp"
#include "support/fake_port/fake_port.hpp"

namespace boardsim {

inline void attach_to_fake_port(SimBoard& board, const std::shared_ptr<testsupport::FakePort>& port) {
    std::weak_ptr<testsupport::FakePort> weak = port;
    board.set_output([weak](std::span<const std::uint8_t> bytes) {
        auto p = weak.lock();
        if (!p) return false;
        p->push(bytes);
        return true;
    });
    port->set_peer([&board](testsupport::FakePort&, std::span<const std::uint8_t> written) { board.feed(written); });
}

}  // namespace boardsim
