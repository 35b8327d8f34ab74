// Configuration apply and run control.
#include "pool/pool.hpp"

#include "boardconfig/command_builder.hpp"
#include "pool/pool_detail.hpp"
#include "telemetry/log.hpp"

namespace ostrel {

namespace asio = boost::asio;

asio::awaitable<util::Result<void>> Pool::apply_config(std::string id, std::optional<std::string> chip,
                                                       boardconfig::DeviceConfigView view,
                                                       std::optional<RunOwner> holder, std::optional<Place> place) {
    auto self = shared_from_this();
    // In the board's line before anything else, so that what arrived after it comes after it.
    Place mine = place ? std::move(*place) : runs_.line_up(id);
    auto attached = ensure_attached(id);
    if (!attached.ok()) co_return std::move(attached).error();
    auto handle = std::move(attached).value();
    auto turn = co_await runs_.take(std::move(mine));
    co_return co_await apply_in_turn(handle, id, std::move(chip), std::move(view), std::move(holder), turn);
}

asio::awaitable<util::Result<void>> Pool::apply_in_turn(std::shared_ptr<DeviceHandle> handle, std::string id,
                                                        std::optional<std::string> chip,
                                                        boardconfig::DeviceConfigView view,
                                                        std::optional<RunOwner> holder, RunTurns::Turn& turn,
                                                        std::optional<Link> link) {
    auto verified = co_await await_verified(handle);
    if (!verified.ok()) co_return verified;
    // A holder whose connection ended while the board was being verified has released it:
    // the board may be someone else's by now, so nothing of this configuration goes out.
    if (auto held = still_holds(holder); !held.ok()) co_return held;
    // Every line reaches the board on the connection its firmware was verified on, or the
    // configuration is not applied: a board that comes back on another connection starts
    // clean and never gets the rest of a configuration that was meant for the one before.
    if (!link) link = verified_link(*handle);
    if (!link) co_return link_ended(*handle);
    // A caller that knew no chip (the board was never identified) gets the chip the serial
    // task has just verified, so the lines are composed for the board at hand. They are
    // composed before the idle gate: a configuration the board cannot carry out is refused
    // without a line reaching the board, and a run it has keeps going.
    if (!chip) {
        if (auto info = cached_info(*handle); info && info->chip) chip = info->chip;
    }
    auto lines = cantrel::commands_for(view, chip ? std::optional<std::string_view>(*chip) : std::nullopt);
    if (!lines.ok()) co_return util::Error(lines.error().message());
    auto idle = co_await await_cli_idle(handle, id);
    if (!idle.ok()) co_return idle;
    // The idle gate has stopped any run the board had: it is not collecting any more.
    handle->collecting.exchange(false);
    turn.set_record(std::nullopt);
    for (auto& line : lines.value()) {
        auto sent = co_await send_held(handle, line, holder, link);
        if (!sent.ok()) co_return sent;
    }
    applied_->with([&](auto& table) { table.insert_or_assign(id, Applied{chip, view.clone()}); });
    co_return util::Result<void>{};
}

std::optional<std::string> Pool::chip_of(std::string_view id) const {
    if (auto h = registry_->get(id)) {
        if (auto info = cached_info(*h); info && info->chip) return info->chip;
    }
    return detected_->with([&](const auto& table) -> std::optional<std::string> {
        auto it = table.find(id);
        if (it == table.end() || !it->second.info) return std::nullopt;
        return it->second.info->chip;
    });
}

std::string Pool::log_mode_for(std::string_view id) const {
    return detected_->with([&](const auto& table) {
        auto it = table.find(id);
        const bool deferred =
            it != table.end() && it->second.info && it->second.info->log_encoding == LogEncoding::Deferred;
        return std::string(deferred ? "array-list" : "serialized");
    });
}

asio::awaitable<util::Result<void>> Pool::start_run(std::string id, std::optional<RunOwner> owner,
                                                    std::optional<Place> place) {
    auto self = shared_from_this();
    Place mine = place ? std::move(*place) : runs_.line_up(id);
    auto attached = ensure_attached(id);
    if (!attached.ok()) co_return std::move(attached).error();
    auto handle = std::move(attached).value();
    auto verified = co_await await_verified(handle);
    if (!verified.ok()) co_return verified;
    if (services_.run_step) co_await services_.run_step("start", id);
    // What lined up for this board before this start finishes first.
    auto turn = co_await runs_.take(std::move(mine));
    co_return co_await start_in_turn(handle, id, std::move(owner), turn);
}

asio::awaitable<util::Result<void>> Pool::start_in_turn(std::shared_ptr<DeviceHandle> handle, std::string id,
                                                        std::optional<RunOwner> owner, RunTurns::Turn& turn,
                                                        std::optional<Link> link) {
    // The owner's hold is checked after every wait: a connection that ended meanwhile has
    // released the board, and its run must not start.
    if (auto held = still_holds(owner); !held.ok()) co_return held;
    if (!handle->try_start_collecting()) co_return util::Error("collection already running on " + id);
    turn.set_record(RunRecord{handle, link ? link->connection : handle->connections.load(), owner});
    const std::string mode = log_mode_for(id);
    bravolt::log_info(kDeviceTarget, "starting run in the mode this firmware's encoding requires",
                      bravolt::field("device", id), bravolt::field("mode", mode));
    // The owner's hold is checked here, around the lines. Named: g++ 12: see runtime/README.md (B)
    const std::optional<RunOwner> checked_here;
    std::string mode_line = "set-log-mode --mode=" + mode;
    auto first = co_await send_held(handle, std::move(mode_line), checked_here, link);
    if (!first.ok()) co_return first;
    if (auto held = still_holds(owner); !held.ok()) {
        handle->collecting.exchange(false);
        turn.set_record(std::nullopt);
        co_return held;
    }
    std::string start_line = "start";
    auto second = co_await send_held(handle, std::move(start_line), checked_here, link);
    co_return second;
}

asio::awaitable<void> Pool::stop_run(std::string id, std::optional<ClientId> only_for, std::optional<Place> place) {
    auto self = shared_from_this();
    Place mine = place ? std::move(*place) : runs_.line_up(id);
    if (!registry_->get(id)) co_return;
    if (services_.run_step) co_await services_.run_step("stop", id);
    // A start lined up before it finishes first, so its run is known before it is judged.
    auto turn = co_await runs_.take(std::move(mine));
    auto handle = registry_->get(id);
    if (!handle) co_return;
    auto record = turn.record();
    if (record && record->handle.lock() != handle) record.reset();  // a run of an earlier attach
    if (only_for && !(record && record->owner && record->owner->client == *only_for)) co_return;
    (void)co_await queue_line(handle, std::string("q"));
    auto idle = co_await await_cli_idle(handle, id);
    handle->collecting.exchange(false);
    turn.set_record(std::nullopt);
    if (!idle.ok())
        bravolt::log_warn(kDeviceTarget, "board did not confirm it stopped collecting", bravolt::field("device", id),
                          bravolt::field("e", idle.error().message()));
}

}  // namespace ostrel
