/*
 * Queues the changes of each board by number: the lowest number still in a board's set has the
 * turn. A place joins under the slot's lock, waits on a doorbell until it is lowest, and moves
 * into the turn, so destroying the turn erases the number and wakes the waiters. Each slot has its
 * own lock, so boards don't wait for each other's turns.
 */
#include "pool/run_turns.hpp"

#include <utility>

namespace ostrel {

RunTurns::Place::~Place() {
    // A moved-from place has a null slot, so only the final holder gives up the number.
    if (!slot_) return;
    auto waiting = slot_->with([&](SlotState& s) {
        const bool was_first = !s.line.empty() && *s.line.begin() == number_;
        // With 4, 5 and 6 in line, dropping 5 wakes nobody since 4 is still first; dropping 4
        // wakes all waiters, and those not first queue a new bell.
        s.line.erase(number_);
        // Only the place that now comes first can have its turn; the others wait on.
        if (!was_first) return std::vector<runtime::Doorbell>{};
        return std::exchange(s.waiting, {});
    });
    for (auto& bell : waiting) bell.ring();
}

std::optional<RunRecord> RunTurns::Turn::record() const {
    return place_.slot_->with([](const SlotState& s) { return s.record; });
}

void RunTurns::Turn::set_record(std::optional<RunRecord> record) {
    place_.slot_->with([&](SlotState& s) { s.record = std::move(record); });
}

RunTurns::Place RunTurns::line_up(std::string_view id) {
    auto slot = slots_.with([&](auto& slots) {
        auto it = slots.find(id);
        if (it == slots.end()) it = slots.emplace(std::string(id), std::make_shared<Slot>()).first;
        return it->second;
    });
    const std::uint64_t number = slot->with([](SlotState& s) {
        const std::uint64_t n = s.next_place++;
        s.line.insert(n);
        return n;
    });
    return Place(std::move(slot), number);
}

boost::asio::awaitable<RunTurns::Turn> RunTurns::take(Place place) {
    for (;;) {
        runtime::Doorbell bell;
        const bool first = place.slot_->with([&](SlotState& s) {
            if (*s.line.begin() == place.number_) return true;
            // Queued under the same lock as the check, so a place leaving in between can't be
            // missed.
            s.waiting.push_back(bell);
            return false;
        });
        if (first) co_return Turn(std::move(place));
        co_await bell.wait();
    }
}

boost::asio::awaitable<RunTurns::Turn> RunTurns::take(std::string_view id) {
    auto place = line_up(id);
    co_return co_await take(std::move(place));
}

std::vector<std::string> RunTurns::runs_of(const ClientId& client) const {
    // Copies the map so that no slot is locked while the map's lock is held.
    auto slots = slots_.with([](const auto& all) { return all; });
    std::vector<std::string> boards;
    for (const auto& [id, slot] : slots) {
        const bool theirs = slot->with([&](const SlotState& s) {
            return s.record && s.record->owner && s.record->owner->client == client;
        });
        if (theirs) boards.push_back(id);
    }
    return boards;
}

std::optional<RunRecord> RunTurns::record_of(std::string_view id) const {
    auto slot = slots_.with([&](const auto& all) -> std::shared_ptr<Slot> {
        auto it = all.find(id);
        return it == all.end() ? nullptr : it->second;
    });
    if (!slot) return std::nullopt;
    return slot->with([](const SlotState& s) { return s.record; });
}

}  // namespace ostrel
