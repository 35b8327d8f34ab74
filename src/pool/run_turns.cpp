#include "pool/run_turns.hpp"

#include <utility>

namespace ostrel {

RunTurns::Turn::~Turn() {
    if (!slot_) return;
    auto waiting = slot_->with([](SlotState& s) {
        s.taken = false;
        return std::exchange(s.waiting, {});
    });
    for (auto& bell : waiting) bell.ring();
}

std::optional<RunRecord> RunTurns::Turn::record() const {
    return slot_->with([](const SlotState& s) { return s.record; });
}

void RunTurns::Turn::set_record(std::optional<RunRecord> record) {
    slot_->with([&](SlotState& s) { s.record = std::move(record); });
}

boost::asio::awaitable<RunTurns::Turn> RunTurns::take(std::string id) {
    auto slot = slots_.with([&](auto& slots) {
        auto& s = slots[id];
        if (!s) s = std::make_shared<Slot>();
        return s;
    });
    for (;;) {
        runtime::Doorbell bell;
        const bool got = slot->with([&](SlotState& s) {
            if (!s.taken) {
                s.taken = true;
                return true;
            }
            s.waiting.push_back(bell);
            return false;
        });
        if (got) co_return Turn(slot);
        co_await bell.wait();
    }
}

}  // namespace ostrel
