// The supervisor's re-arm of a run its board's link cut.
#include "pool/pool.hpp"

#include "pool/pool_detail.hpp"
#include "runtime/clock.hpp"
#include "telemetry/log.hpp"

namespace ostrel {

namespace asio = boost::asio;
using runtime::Clock;

asio::awaitable<util::Result<Pool::Rearm>> Pool::rearm_after_reconnect(std::string id) {
    auto self = shared_from_this();
    auto handle = registry_->get(id);
    if (!handle) co_return Rearm::Nothing;
    if (!handle->collecting.load()) co_return Rearm::Nothing;
    auto turn = co_await runs_.take(id);
    // Only a run that began on an earlier connection to the board: a run started on the
    // current one, since the board came back, is a client's own fresh start.
    auto record = turn.record();
    if (!record || record->handle.lock() != handle || record->connection >= handle->connections.load())
        co_return Rearm::Nothing;
    if (!handle->collecting.load()) co_return Rearm::Nothing;
    if (record->owner && record->owner->holds && !record->owner->holds().ok()) co_return Rearm::Nothing;
    handle->collecting.exchange(false);
    auto remembered = applied(id);
    if (remembered) {
        auto applied_again = co_await apply_config(id, remembered->first, std::move(remembered->second));
        if (!applied_again.ok()) co_return std::move(applied_again).error();
    } else {
        bravolt::log_warn(kDeviceTarget, "re-arming a board with no remembered config; it is running firmware defaults",
                          bravolt::field("device", id));
    }
    auto started = co_await start_in_turn(handle, id, std::move(record->owner), turn);
    if (!started.ok()) co_return std::move(started).error();
    co_return Rearm::Rearmed;
}

}  // namespace ostrel
