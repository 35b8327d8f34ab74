/*
 * Carries out one agent command per handle_cmd call. handle_cmd keeps its inputs in its coroutine
 * frame, builds a Dispatch over them and awaits the `on` overload for the command's type. Flash,
 * configuration, run and line-sending commands pass the lease gate first, then call the pool, and
 * finish with either one error or one completion event on the control lane. Stream commands keep
 * their stop handles in Subscriptions, which has no lock, so they have to run one after another in
 * the session's read loop. runs_in_own_task and line_up_for are asked before handle_cmd, when the
 * command arrives.
 */
#include "agent/dispatcher.hpp"

#include <type_traits>

#include "agent/replies.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/log.hpp"

namespace ostrel::client {
namespace {

namespace cmds = pomerel::commands;
namespace ev = pomerel::events;

constexpr std::string_view kTarget = "ostrel::client";

constexpr std::string_view kNoCamera =
    "this pool build has no camera support; rebuild it with the camera build option enabled";
constexpr std::string_view kNoMicrophone =
    "this pool build has no microphone support; rebuild it with the microphone build option enabled";

// Everything one dispatch works with.
struct Dispatch {
    // These references point into handle_cmd's frame, except `subs`, which is the caller's record.
    // A callback that may outlive the command must capture copies instead.
    PoolState& state;
    const std::string& label;
    Outbound& out;
    Subscriptions& subs;
    const ConnectionId& id;
    BoardPlacePtr place;  // the command's place in its board's line, when it has one

    // Messages and texts below are named values moved into each call: g++ 12: see
    // runtime/README.md (B).
    asio::awaitable<void> fail(std::string_view context, std::string message) {
        std::string ctx(context);
        co_await reply_err(out.control_tx, std::move(ctx), std::move(message));
    }

    template <class Event>
    asio::awaitable<void> send(Event event) {
        pomerel::PoolServerMsg msg(std::move(event));
        co_await reply(out.control_tx, std::move(msg));
    }

    // The lease gate of the commands that change a board: true when this connection holds
    // the board; otherwise the refusal has been answered.
    asio::awaitable<bool> gate(const std::string& device, std::string_view context) {
        // The answer holds for this moment alone, because the lease can change during a later
        // wait; holder() gives the pool the same test to repeat. On false the caller has to return
        // without sending more, or the agent would get two answers to one command.
        auto held = state.leases->require(device, id);
        if (held.ok()) co_return true;
        std::string why = held.error().message();
        co_await fail(context, std::move(why));
        co_return false;
    }

    // What a change of `device` is made for: this connection, whose lease gate is passed
    // again after every wait of the change.
    RunOwner holder(const std::string& device) const {
        // The lease table handle, board id and connection id are captured by value, so the check
        // stays usable after this Dispatch is gone. The last member, run_lost, is left empty;
        // StartRun fills it in.
        return RunOwner{id, [leases = state.leases, device, client = id]() { return leases->require(device, client); },
                        {}};
    }

    // A stream entry counts only while its producer thread runs: one that ended by itself
    // (its board went away) is replaced by a new subscribe.
    static bool running(const std::unordered_map<std::string, StreamHandle>& map, const std::string& device) {
        // A finished entry is not removed here: the next successful subscribe overwrites it, or an
        // unsubscribe erases it.
        auto it = map.find(device);
        return it != map.end() && !it->second->finished.load();
    }

    // Cancels before erasing, since the erase drops this record's hold on the control block. The
    // producer thread shares that block and sets `finished` later, so the stop does not wait for
    // it. An unknown board is ignored, so a repeated unsubscribe does nothing.
    static void stop(std::unordered_map<std::string, StreamHandle>& map, const std::string& device) {
        auto it = map.find(device);
        if (it == map.end()) return;
        it->second->stop.cancel();
        map.erase(it);
    }

    // ---- connection-level commands ----

    asio::awaitable<void> on(cmds::RegisterOk&) { co_return; }
    asio::awaitable<void> on(cmds::RegisterErr&) { co_return; }

    asio::awaitable<void> on(cmds::ListDevices&) {
        auto devices = co_await devices_with_leases(state);
        ev::Devices reply_event{std::move(devices)};
        co_await send(std::move(reply_event));
    }

    asio::awaitable<void> on(cmds::ListSensors&) {
        // The job yields an empty list, so a successful answer reports no sensors.
        auto job = [] { return std::vector<pomerel::SensorInfo>{}; };
        auto sensors = co_await runtime::run_blocking(job);
        if (!sensors.ok()) {
            std::string why = sensors.error().message();
            co_await fail("list_sensors", std::move(why));
            co_return;
        }
        ev::Sensors reply_event{std::move(sensors).value()};
        co_await send(std::move(reply_event));
    }

    asio::awaitable<void> on(cmds::Claim& c) {
        // A returned holder means refusal; an empty result means this connection now has the
        // lease. Success is not answered on the control lane but announced on the shared event
        // broadcast.
        if (auto other = state.leases->try_claim(c.device, id, label)) {
            std::string why = "device is leased by " + other->name;
            co_await fail("claim", std::move(why));
            co_return;
        }
        (void)state.events.send(ev::Claimed{std::move(c.device), label});
    }

    asio::awaitable<void> on(cmds::Release& c) {
        // When release gives false, nothing is broadcast and no error is sent, so other sessions
        // are not told of a lease change that did not happen.
        if (state.leases->release(c.device, id)) (void)state.events.send(ev::Released{std::move(c.device)});
        co_return;
    }

    asio::awaitable<void> on(cmds::Reinit&) {
        bravolt::log_warn(kTarget, "re-initialising pool on operator request");
        state.pool->reinit();
        co_return;
    }

    asio::awaitable<void> on(cmds::Subscribe& c) {
        if (running(subs.csi_stops, c.device)) co_return;
        // Each attempt gets its own control block, because a set `finished` flag or a cancelled
        // token would carry over from the previous stream.
        auto control = std::make_shared<StreamControl>();
        auto started = co_await state.pool->start_csi_stream(c.device, out.csi_tx, control);
        if (!started.ok()) {
            std::string why = started.error().message();
            co_await fail("subscribe", std::move(why));
            co_return;
        }
        // Recorded once the thread has started, so a failed start leaves the map as it was. The
        // pool call above may wait, yet no unsubscribe from this connection can slip in between,
        // because this command is awaited in the read loop.
        subs.csi_stops[c.device] = std::move(control);
    }

    asio::awaitable<void> on(cmds::Unsubscribe& c) {
        stop(subs.csi_stops, c.device);
        co_return;
    }

    asio::awaitable<void> on(cmds::SubscribeRaw& c) {
        if (running(subs.raw_stops, c.device)) co_return;
        auto control = std::make_shared<StreamControl>();
        // Raw frames share the CSI lane but have their own map, so one board can have both streams
        // and each is stopped separately.
        auto started = state.pool->start_raw_stream(c.device, out.csi_tx, control);
        if (!started.ok()) {
            std::string why = started.error().message();
            co_await fail("subscribe_raw", std::move(why));
            co_return;
        }
        subs.raw_stops[c.device] = std::move(control);
    }

    asio::awaitable<void> on(cmds::UnsubscribeRaw& c) {
        stop(subs.raw_stops, c.device);
        co_return;
    }

    // This build has no camera or microphone back end: the starters refuse on the
    // blocking workers, as a real starter would run there.
    asio::awaitable<void> on(cmds::SubscribeCamera& c) {
        if (subs.camera_stops.contains(c.sensor)) co_return;
        // Mutable, because the captured lane sender is moved into a local, which lets go of it
        // when the starter returns.
        auto starter = [media = out.media_tx]() mutable -> util::Result<void> {
            LaneSender dropped = std::move(media);
            return util::Error(std::string(kNoCamera));
        };
        auto started = co_await runtime::run_blocking(starter);
        if (!started.ok()) {
            std::string why = started.error().message();
            co_await fail("subscribe_camera", std::move(why));
        }
    }

    asio::awaitable<void> on(cmds::UnsubscribeCamera& c) {
        if (auto it = subs.camera_stops.find(c.sensor); it != subs.camera_stops.end()) {
            // The stop goes out before the erase, because the erase destroys the sender it goes
            // through.
            it->second.stop.send(true);
            subs.camera_stops.erase(it);
        }
        co_return;
    }

    asio::awaitable<void> on(cmds::SubscribeMic& c) {
        if (subs.mic_stops.contains(c.sensor)) co_return;
        auto starter = [media = out.media_tx]() mutable -> util::Result<void> {
            LaneSender dropped = std::move(media);
            return util::Error(std::string(kNoMicrophone));
        };
        auto started = co_await runtime::run_blocking(starter);
        if (!started.ok()) {
            std::string why = started.error().message();
            co_await fail("subscribe_mic", std::move(why));
        }
    }

    asio::awaitable<void> on(cmds::UnsubscribeMic& c) {
        if (auto it = subs.mic_stops.find(c.sensor); it != subs.mic_stops.end()) {
            it->second.send(true);
            subs.mic_stops.erase(it);
        }
        co_return;
    }

    // ---- device operations ----

    asio::awaitable<void> on(cmds::Identify& c) {
        auto identity = co_await state.pool->identify(c.device);
        if (!identity.ok()) {
            std::string why = identity.error().message();
            co_await fail("identify", std::move(why));
            co_return;
        }
        auto& found = identity.value();
        ev::Identified reply_event{std::move(c.device), std::move(found.firmware), std::move(found.mac),
                                   std::move(found.chip), found.native_usb_jtag, found.baud};
        co_await send(std::move(reply_event));
    }

    asio::awaitable<void> on(cmds::Attach& c) {
        // A failure is logged at debug level and not answered, so the agent gets no reply to an
        // attach either way.
        auto attached = state.pool->ensure_attached(c.device);
        if (!attached.ok()) {
            bravolt::log_debug(kTarget, "attach: could not start serial task", bravolt::field("device", c.device),
                               bravolt::field("e", attached.error().message()));
        }
        co_return;
    }

    asio::awaitable<void> on(cmds::RecoverBoard& c) {
        auto recovered = co_await state.pool->recover_wedged(c.device);
        if (!recovered.ok()) {
            std::string why = recovered.error().message();
            co_await fail("recover", std::move(why));
        }
    }

    asio::awaitable<void> on(cmds::Flash& c) {
        if (!co_await gate(c.device, "flash")) co_return;
        // The pool borrows this sink by reference. It lives in this coroutine's frame, which lasts
        // until the awaited flash has returned.
        AgentFlashProgress sink(c.device, out.control_tx);
        auto for_holder = holder(c.device);
        auto outcome =
            co_await state.pool->flash(c.device, c.flash_baud, sink, c.erase, c.defmt, std::move(for_holder));
        if (!outcome.ok()) {
            std::string why = outcome.error().message();
            co_await fail("flash", std::move(why));
            co_return;
        }
        ev::FlashDone reply_event{std::move(c.device), flash_outcome_to_wire(outcome.value())};
        co_await send(std::move(reply_event));
    }

    asio::awaitable<void> on(cmds::ApplyConfig& c) {
        if (!co_await gate(c.device, "apply_config")) co_return;
        auto chip = co_await state.pool->chip_of(c.device);
        auto for_holder = holder(c.device);
        // `place` was taken before this task started, so the wait for chip_of above cannot let a
        // later change of the same board overtake this one. The configuration is passed by
        // reference and stays alive in handle_cmd's `cmd`.
        auto applied =
            co_await state.pool->apply_config(c.device, std::move(chip), c.config, std::move(for_holder), place);
        if (!applied.ok()) {
            std::string why = applied.error().message();
            co_await fail("apply_config", std::move(why));
            co_return;
        }
        ev::ConfigApplied reply_event{std::move(c.device)};
        co_await send(std::move(reply_event));
    }

    asio::awaitable<void> on(cmds::StartRun& c) {
        if (!co_await gate(c.device, "start_run")) co_return;
        // The gate is passed again after every wait of the start: a connection that ended
        // meanwhile has released the board, and its run must not begin. A run that ends later
        // without a stop (its board's link was cut and it could not be restarted) is reported
        // on this connection, as long as it lasts.
        RunOwner owner = holder(c.device);
        // This can be called long after the command was answered, so it captures a copy of the
        // control sender and nothing of this Dispatch. It must not wait, hence try_send; if the
        // lane cannot take the message, the report is dropped.
        owner.run_lost = [control = out.control_tx](std::string reason) {
            (void)control.try_send(pomerel::PoolServerMsg(ev::Error{"start_run", std::move(reason)}));
        };
        auto started = co_await state.pool->start_run(c.device, std::move(owner), place);
        if (!started.ok()) {
            std::string why = started.error().message();
            co_await fail("start_run", std::move(why));
            co_return;
        }
        ev::RunStarted reply_event{std::move(c.device)};
        co_await send(std::move(reply_event));
    }

    asio::awaitable<void> on(cmds::StopRun& c) {
        if (!co_await gate(c.device, "stop_run")) co_return;
        const std::optional<ConnectionId> whoever_started_it;  // the holder stops any run
        // stop_run gives no result, so RunStopped follows even when the board had no run.
        co_await state.pool->stop_run(c.device, whoever_started_it, place);
        ev::RunStopped reply_event{std::move(c.device)};
        co_await send(std::move(reply_event));
    }

    asio::awaitable<void> on(cmds::SendCommand& c) {
        if (!co_await gate(c.device, "send_command")) co_return;
        auto for_holder = holder(c.device);
        auto sent = co_await state.pool->send_command(c.device, std::move(c.line), std::move(for_holder));
        if (!sent.ok()) {
            std::string why = sent.error().message();
            co_await fail("send_command", std::move(why));
            co_return;
        }
        ev::CommandSent reply_event{std::move(c.device)};
        co_await send(std::move(reply_event));
    }
};

}  // namespace

bool runs_in_own_task(const pomerel::PoolClientMsg& cmd) {
    return std::visit(
        [](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            // None of the listed commands touches Subscriptions, and that has to stay so: they run
            // beside the read loop and the record has no lock. A type missing from this list gives
            // false and holds up the read loop until it is done.
            return std::is_same_v<C, cmds::ListSensors> || std::is_same_v<C, cmds::Identify> ||
                   std::is_same_v<C, cmds::Attach> || std::is_same_v<C, cmds::RecoverBoard> ||
                   std::is_same_v<C, cmds::Flash> || std::is_same_v<C, cmds::ApplyConfig> ||
                   std::is_same_v<C, cmds::StartRun> || std::is_same_v<C, cmds::StopRun> ||
                   std::is_same_v<C, cmds::SendCommand>;
        },
        cmd.command());
}

BoardPlacePtr line_up_for(const pomerel::PoolClientMsg& cmd, PoolState& state) {
    return std::visit(
        [&state](const auto& c) -> BoardPlacePtr {
            using C = std::decay_t<decltype(c)>;
            // Decided at compile time, so `c.device` is compiled for these three types alone.
            // Flash and send_command get null here, although they too run in tasks of their own.
            if constexpr (std::is_same_v<C, cmds::ApplyConfig> || std::is_same_v<C, cmds::StartRun> ||
                          std::is_same_v<C, cmds::StopRun>) {
                return state.pool->line_up(c.device);
            } else {
                return nullptr;
            }
        },
        cmd.command());
}

asio::awaitable<void> handle_cmd(pomerel::PoolClientMsg cmd, PoolState state, std::string label, Outbound outbound,
                                 Subscriptions& subscriptions, ConnectionId connection_id, BoardPlacePtr place) {
    // The parameters taken by value live in this frame until the command is done. `subscriptions`
    // is a reference, so the caller has to keep the record alive that long.
    Dispatch dispatch{state, label, outbound, subscriptions, connection_id, std::move(place)};
    // The visitor only creates the arm's coroutine; it runs when awaited.
    auto arm = std::visit([&dispatch](auto& command) { return dispatch.on(command); }, cmd.command());
    // The arm refers to `cmd` and `dispatch` in this frame, so it has to be awaited here;
    // detached, it could outlive both.
    co_await std::move(arm);
}

}  // namespace ostrel::client
