// Exclusive port access: flashing and recovery.
#include "pool/pool.hpp"

#include <boost/asio/this_coro.hpp>

#include "pool/pool_detail.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/log.hpp"

namespace ostrel {

namespace asio = boost::asio;

void Pool::resume_port(std::string_view port) {
    suspended_->with([&](auto& set) {
        if (auto it = set.find(port); it != set.end()) set.erase(it);
    });
}

asio::awaitable<util::Result<std::unique_ptr<Pool::PortHold>>> Pool::suspend_and_detach(
    std::string port, std::optional<std::string> id) {
    auto self = shared_from_this();
    std::unique_ptr<PortHold> hold;
    {
        // After an attach under way, before the next one: an attach either registered its serial
        // task before the port is marked, and the task is stopped here, or sees the mark.
        std::lock_guard attach_lock(attach_mutex_);
        // One flash or recovery per port: a second one would share the bootloader with the first.
        const bool taken = suspended_->with([&](auto& set) { return set.insert(port).second; });
        if (!taken) co_return util::Error(port_busy(port));
        // Armed at once, so a take-over abandoned during the wait gives the port back too.
        hold = std::make_unique<PortHold>(self, port);
        // The board's own serial task goes wherever it has followed the board, and so does any
        // other task on the port.
        if (id) {
            if (auto removed = registry_->remove(*id)) removed->cancel.cancel();
        }
        if (auto h = handle_by_port(port)) {
            if (auto removed = registry_->remove(h->key)) removed->cancel.cancel();
        }
    }
    auto ex = co_await asio::this_coro::executor;
    for (int attempt = 0; attempt < timing_.open_attempts; ++attempt) {
        auto opened = open_port(port, ex);
        if (opened.ok()) {
            opened.value()->close();
            co_return std::move(hold);
        }
        co_await runtime::sleep_for(timing_.open_retry);
    }
    bravolt::log_warn(kDeviceTarget, "port still busy after 10s; proceeding anyway", bravolt::field("port", port));
    co_return std::move(hold);
}

asio::awaitable<util::Result<std::unique_ptr<Pool::PortHold>>> Pool::take_board_port(std::string id) {
    // By device id, on the port the board is on now: a board that re-enumerated under a new
    // name is flashed or recovered there, and its serial task is stopped wherever it followed
    // the board. A port that carries another board is never taken under this board's id.
    auto port = board_port(id);
    if (!port.ok()) co_return std::move(port).error();
    co_return co_await suspend_and_detach(std::move(port).value(), id);
}

asio::awaitable<util::Result<FlashOutcome>> Pool::flash(std::string id, std::optional<std::uint32_t> flash_baud,
                                                        std::shared_ptr<ProgressSink> sink, bool erase, bool defmt,
                                                        std::optional<RunOwner> holder) {
    auto self = shared_from_this();
    auto held = co_await take_board_port(id);
    if (!held.ok()) co_return std::move(held).error();
    auto hold = std::move(held).value();
    const std::string port = hold->port();
    // The wait for the port can be long: a holder whose connection ended meanwhile has
    // released the board, and its flash must not begin.
    if (auto still = still_holds(holder); !still.ok()) {
        hold.reset();
        co_return std::move(still).error();
    }
    FlashJob job;
    job.port = port;
    job.release = release_;
    job.cache_dir = cache_dir_;
    job.override_image = defmt ? std::nullopt : override_image_;
    job.flash_baud = flash_baud;
    job.erase = erase;
    job.defmt = defmt;
    // Named first: g++ 12: see runtime/README.md (B).
    std::function<void(float)> progress = [sink](float f) { sink->set(f); };
    auto outcome = co_await services_.flash(std::move(job), std::move(progress));
    if (!outcome.ok()) {
        hold.reset();
        co_return util::Error(outcome.error().message());
    }
    const auto declared = outcome.value().console_baud;
    if (declared && *declared != baud_) {
        bravolt::log_warn(kDeviceTarget,
                          "the firmware just flashed declares a console rate this pool does not open ports at; the "
                          "board will read as producing garbage until --baud matches",
                          bravolt::field("device", id), bravolt::field("image_console_baud", *declared),
                          bravolt::field("pool_baud", baud_));
    }
    co_await runtime::sleep_for(timing_.settle_after_flash);
    hold.reset();
    co_return outcome;
}

asio::awaitable<util::Result<void>> Pool::recover_wedged(std::string id) {
    auto self = shared_from_this();
    auto held = co_await take_board_port(id);
    if (!held.ok()) co_return std::move(held).error();
    auto hold = std::move(held).value();
    const std::string port = hold->port();
    auto reset = [fn = services_.watchdog_reset, p = port]() -> std::optional<std::string> {
        auto r = fn(p);
        if (r.ok()) return std::nullopt;
        return r.error().message();
    };
    auto outcome = co_await runtime::run_blocking(reset);
    if (!outcome.ok()) {
        hold.reset();
        co_return util::Error("recover task: " + outcome.error().message());
    }
    if (outcome.value()) {
        hold.reset();
        co_return util::Error(*outcome.value());
    }
    co_await runtime::sleep_for(timing_.settle_after_flash);
    hold.reset();
    co_return util::Result<void>{};
}

}  // namespace ostrel
