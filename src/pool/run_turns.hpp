#pragma once
// Run ownership: whom a board's run belongs to, and the turns that keep the changes of one
// board's state (a configuration, a start, a stop, the supervisor's re-arm) from overlapping.
//
// The turns go in the order the changes lined up: a command takes its place in its board's
// line when it arrives, before any wait, so that a configuration sent before a run start is
// on the board before the start, however long either waits for the board first.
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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "capture/device_registry.hpp"
#include "pool/lease.hpp"
#include "runtime/doorbell.hpp"
#include "runtime/locked.hpp"
#include "util/error.hpp"

namespace ostrel {

// Whom a change of a board is made for: the lease holder's client, and the check that it
// still holds the board.
struct RunOwner {
    ClientId client{};
    // Asked again after every wait, right before each line goes out; its error ends the
    // change and nothing more is sent.
    std::function<util::Result<void>()> holds;
    // Told, with the reason, when the owner's run ended without a stop: the board's link was
    // cut and the run could not be started again. Called from the pool's task: must not block.
    std::function<void(std::string reason)> run_lost;
};

// The run a board was last started for, until it is stopped.
struct RunRecord {
    std::weak_ptr<tessaline::state::DeviceHandle> handle;  // the attached board it runs on
    std::uint64_t connection = 0;                            // the serial task's connection it began on
    std::optional<RunOwner> owner;                           // none: the pool's own run
};

class RunTurns {
    struct SlotState {
        std::uint64_t next_place = 0;
        std::set<std::uint64_t> line;  // the places not yet gone, the one whose turn it is first
        std::vector<runtime::Doorbell> waiting;
        std::optional<RunRecord> record;
    };
    using Slot = runtime::Locked<SlotState>;

public:
    // A place in one board's line. Leaving it (dropping it, or the turn taken from it) lets
    // the next place have its turn.
    class Place {
    public:
        Place(Place&& other) noexcept : slot_(std::move(other.slot_)), number_(other.number_) {}
        Place& operator=(Place&&) = delete;
        ~Place();

    private:
        friend class RunTurns;
        Place(std::shared_ptr<Slot> slot, std::uint64_t number) : slot_(std::move(slot)), number_(number) {}
        std::shared_ptr<Slot> slot_;
        std::uint64_t number_ = 0;
    };

    // One board's turn; given back when it goes.
    class Turn {
    public:
        Turn(Turn&& other) noexcept = default;
        Turn& operator=(Turn&&) = delete;

        // The board's run record; only the holder of the turn reads or changes it.
        std::optional<RunRecord> record() const;
        void set_record(std::optional<RunRecord> record);

    private:
        friend class RunTurns;
        explicit Turn(Place place) : place_(std::move(place)) {}
        Place place_;
    };

    // Takes the next place in the line of board `id`, at once.
    Place line_up(std::string_view id);
    // Waits until every place lined up before `place` has gone, then takes the board's turn.
    boost::asio::awaitable<Turn> take(Place place);
    // Lines up now and waits for the turn.
    boost::asio::awaitable<Turn> take(std::string_view id);

    // The boards whose recorded run `client` started.
    std::vector<std::string> runs_of(const ClientId& client) const;
    // Board `id`'s run record as it stands, read without its turn and so without waiting: what
    // a look from outside the line may go by, never what a change acts on.
    std::optional<RunRecord> record_of(std::string_view id) const;

private:
    runtime::Locked<std::map<std::string, std::shared_ptr<Slot>, std::less<>>> slots_;
};

}  // namespace ostrel
