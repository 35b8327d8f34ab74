// The supervisor's re-arm of a run its board's link cut.
#include "pool/pool.hpp"

#include "pool/pool_detail.hpp"
#include "telemetry/log.hpp"

namespace ostrel {

namespace asio = boost::asio;

namespace {

// Only a run that began on an earlier connection to the board: a run started on the current
// one, since the board came back, is a client's own fresh start. The serial task cleared the
// board's collecting flag when that connection ended, so the run record is what tells that a
// run was cut.
bool cut(const std::optional<RunRecord>& record, const std::shared_ptr<DeviceHandle>& handle) {
    return record && handle && record->handle.lock() == handle && record->connection < handle->connections.load();
}

}  // namespace

bool Pool::run_cut(std::string_view id) const { return cut(runs_.record_of(id), registry_->get(id)); }

asio::awaitable<util::Result<Pool::Rearm>> Pool::rearm_after_reconnect(std::string id) {
    auto self = shared_from_this();
    auto handle = registry_->get(id);
    // A board without such a run costs nothing: its turn, which may be far off behind the
    // commands queued for it, is not waited for.
    if (!cut(runs_.record_of(id), handle)) co_return Rearm::Nothing;
    auto turn = co_await runs_.take(id);
    auto record = turn.record();
    if (!cut(record, handle)) co_return Rearm::Nothing;
    // That run is over whatever happens next; an owner that has let go of the board gets no
    // new one.
    turn.set_record(std::nullopt);
    handle->collecting.exchange(false);
    if (!still_holds(record->owner).ok()) co_return Rearm::Nothing;
    auto restarted = co_await restart_in_turn(handle, id, record->owner, turn);
    if (restarted.ok()) co_return Rearm::Rearmed;
    handle->collecting.exchange(false);
    turn.set_record(std::nullopt);
    // An owner that let go of the board meanwhile (a release, or its connection ended) has no
    // run left to lose: the re-arm simply ends.
    if (!still_holds(record->owner).ok()) co_return Rearm::Nothing;
    // The owner is told that its run has ended, since no stop will ever say so.
    if (record->owner && record->owner->run_lost)
        record->owner->run_lost(fmt::format("{}: {}: {}", id, kRearmFailed, restarted.error().message()));
    co_return std::move(restarted).error();
}

asio::awaitable<util::Result<void>> Pool::restart_in_turn(std::shared_ptr<DeviceHandle> handle, std::string id,
                                                          std::optional<RunOwner> owner, RunTurns::Turn& turn) {
    // The replay and the start go to the board on the connection it was verified on, all of
    // them or, once that connection has ended, none: the board the next connection finds never
    // gets the rest of them.
    auto verified = co_await await_verified(handle);
    if (!verified.ok()) co_return verified;
    auto link = verified_link(*handle);
    if (!link) co_return link_ended(*handle);
    auto remembered = applied(id);
    if (remembered) {
        auto applied_again = co_await apply_in_turn(handle, id, std::move(remembered->first),
                                                    std::move(remembered->second), owner, turn, link);
        if (!applied_again.ok()) co_return applied_again;
    } else {
        bravolt::log_warn(kDeviceTarget,
                          "re-arming a board with no remembered config; it is running firmware defaults",
                          bravolt::field("device", id));
    }
    co_return co_await start_in_turn(handle, id, std::move(owner), turn, std::move(link));
}

}  // namespace ostrel
