#pragma once
// Run ownership: whom a board's run belongs to, and the turns that keep the changes of one
// board's run (a start's last stretch, a stop, the supervisor's re-arm) from overlapping.
//
// A run is recorded with the attached board it runs on, the serial task's connection it was
// started on and its owner. A stop on behalf of a connection that has gone acts only on that
// connection's run; the re-arm acts only on a run that began on an earlier connection to the
// board, never on one started since the board came back.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "capture/device_registry.hpp"
#include "pool/lease.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/locked.hpp"
#include "util/error.hpp"

namespace ostrel {

// Whom a run is started for: the lease holder's client, and the check that it still holds
// the board.
struct RunOwner {
    ClientId client{};
    // Asked again right before each start line goes out; its error ends the start.
    std::function<util::Result<void>()> holds;
};

// The run a board was last started for, until it is stopped.
struct RunRecord {
    std::weak_ptr<tessaline::state::DeviceHandle> handle;  // the attached board it runs on
    std::uint64_t connection = 0;                            // the serial task's connection it began on
    std::optional<RunOwner> owner;                           // none: the pool's own run
};

class RunTurns {
    struct SlotState {
        bool taken = false;
        std::vector<runtime::Doorbell> waiting;
        std::optional<RunRecord> record;
    };
    using Slot = runtime::Locked<SlotState>;

public:
    // One board's turn; given back when it goes.
    class Turn {
    public:
        Turn(Turn&& other) noexcept = default;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

        // The board's run record; only the holder of the turn reads or changes it.
        std::optional<RunRecord> record() const;
        void set_record(std::optional<RunRecord> record);

    private:
        friend class RunTurns;
        explicit Turn(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
        std::shared_ptr<Slot> slot_;
    };

    // Waits until no other start, stop or re-arm of board `id` is under way, then takes its
    // turn. Waiters are woken when the turn is given back; one of them gets it.
    boost::asio::awaitable<Turn> take(std::string id);

private:
    runtime::Locked<std::map<std::string, std::shared_ptr<Slot>, std::less<>>> slots_;
};

}  // namespace ostrel
