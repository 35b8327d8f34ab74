/*
 * Connects the agent link's two narrow interfaces to the daemon's pool and lease table. share_pool
 * wraps the daemon's own shared objects in a DevicePool and a DaemonLeases, so a lease or run made
 * through the link is the same one the daemon sees. The adapters hold nothing beyond those
 * pointers: they convert identifiers, owners and board places on the way in and results on the way
 * out, and pass the pool's errors on unchanged. For streams they also start the producer thread
 * and tie it to the caller's StreamControl.
 */
#include "agent/pool_adapters.hpp"

#include <cstring>

#include "pool/producer.hpp"

namespace ostrel::client {
namespace {

// Copies as many bytes as the destination has, so the source must be at least that long. Together
// with connection_of this needs equal sizes: ownership is decided on the identifier alone, and a
// shortened one could match the wrong connection.
ostrel::ClientId client_of(const ConnectionId& id) {
    ostrel::ClientId out{};
    std::memcpy(out.data(), id.bytes.data(), out.size());
    return out;
}

ConnectionId connection_of(const ostrel::ClientId& id) {
    ConnectionId out;
    std::memcpy(out.bytes.data(), id.data(), out.bytes.size());
    return out;
}

// Hands the pool's flash a sink that forwards to the agent link's one.
class ForwardProgress final : public ostrel::ProgressSink {
public:
    // Keeps a reference, so the agent link's sink has to outlive every `set`. In DevicePool::flash
    // the sink belongs to the caller, who must keep it until the awaited flash returns.
    explicit ForwardProgress(client::ProgressSink& to) : to_(to) {}
    void set(float fraction) override { to_.set(fraction); }

private:
    client::ProgressSink& to_;
};

// A place in the pool's line of one board.
class PoolPlace final : public BoardPlace {
public:
    explicit PoolPlace(ostrel::Pool::Place place) : place(std::move(place)) {}
    // Optional so that pool_place can empty it: one place is handed to the pool at most once.
    std::optional<ostrel::Pool::Place> place;
};

// The pool's place inside `place`, taken out of it; none: the pool lines up itself.
std::optional<ostrel::Pool::Place> pool_place(const BoardPlacePtr& place) {
    // The cast gives null both for an absent place and for one of another kind, and either way the
    // caller gets no place.
    auto* ours = dynamic_cast<PoolPlace*>(place.get());
    if (!ours || !ours->place) return std::nullopt;
    std::optional<ostrel::Pool::Place> taken(std::move(*ours->place));
    // Moving the value out leaves the optional filled, so it is emptied by hand; otherwise a
    // second call would hand out a moved-from place. Taking it out also leaves the pool to decide
    // when the place is given up, even though the dispatcher keeps its BoardPlacePtr until the
    // command is done.
    ours->place.reset();
    return taken;
}

std::optional<ostrel::RunOwner> pool_owner(RunOwner owner) {
    return ostrel::RunOwner{client_of(owner.connection), std::move(owner.holds), std::move(owner.run_lost)};
}

// The stop token and the finished flag of one stream, sharing the stream's control block.
ostrel::StopFlag stop_flag(const StreamHandle& control) { return control->stop; }
ostrel::FinishedFlag finished_flag(const StreamHandle& control) {
    // The pointer leads to the flag, but the ownership covers the whole StreamControl. The thread
    // can therefore still set `finished` after the connection has erased its own entry for the
    // stream.
    return ostrel::FinishedFlag(control, &control->finished);
}

class DevicePool final : public PoolPort {
public:
    explicit DevicePool(std::shared_ptr<ostrel::Pool> pool) : pool_(std::move(pool)) {}

    asio::awaitable<std::vector<pomerel::PoolDevice>> snapshot_devices() override { co_return pool_->snapshot_devices(); }
    void reinit() override { pool_->reinit(); }

    asio::awaitable<util::Result<DeviceIdentity>> identify(std::string device) override {
        auto found = co_await pool_->identify(std::move(device));
        if (!found.ok()) co_return std::move(found).error();
        auto& id = found.value();
        DeviceIdentity out{std::move(id.firmware), std::move(id.mac), std::move(id.chip), id.baud, id.native_usb_jtag};
        co_return out;
    }

    util::Result<void> ensure_attached(const std::string& device) override {
        // The handle the pool returns is dropped; the link learns just whether attaching worked.
        auto handle = pool_->ensure_attached(device);
        if (!handle.ok()) return std::move(handle).error();
        return util::ok();
    }

    asio::awaitable<util::Result<void>> recover_wedged(std::string device) override {
        auto done = co_await pool_->recover_wedged(std::move(device));
        co_return done;
    }

    asio::awaitable<util::Result<FlashOutcome>> flash(std::string device, std::optional<std::uint32_t> flash_baud,
                                                      ProgressSink& sink, bool erase, bool defmt,
                                                      RunOwner holder) override {
        auto forward = std::make_shared<ForwardProgress>(sink);
        auto for_holder = pool_owner(std::move(holder));
        auto flashed =
            co_await pool_->flash(std::move(device), flash_baud, forward, erase, defmt, std::move(for_holder));
        if (!flashed.ok()) co_return std::move(flashed).error();
        const auto& o = flashed.value();
        FlashOutcome out{o.note, o.requested, o.console_baud, o.achieved, o.rate_applies};
        co_return out;
    }

    asio::awaitable<std::optional<std::string>> chip_of(std::string device) override { co_return pool_->chip_of(device); }

    BoardPlacePtr line_up(const std::string& device) override {
        // Lines up during this very call. A coroutine would start only when awaited, and places
        // would then follow the order of the tasks instead of the order in which commands arrived.
        return std::make_shared<PoolPlace>(pool_->line_up(device));
    }

    asio::awaitable<util::Result<void>> apply_config(std::string device, std::optional<std::string> chip,
                                                     const boardconfig::DeviceConfigView& view, RunOwner holder,
                                                     BoardPlacePtr place) override {
        auto for_holder = pool_owner(std::move(holder));
        auto in_line = pool_place(place);
        auto done = co_await pool_->apply_config(std::move(device), std::move(chip), view, std::move(for_holder),
                                                 std::move(in_line));
        co_return done;
    }

    asio::awaitable<util::Result<void>> start_run(std::string device, RunOwner owner, BoardPlacePtr place) override {
        auto for_owner = pool_owner(std::move(owner));
        auto in_line = pool_place(place);
        auto done = co_await pool_->start_run(std::move(device), std::move(for_owner), std::move(in_line));
        co_return done;
    }

    asio::awaitable<void> stop_run(std::string device, std::optional<ConnectionId> only_for,
                                   BoardPlacePtr place) override {
        std::optional<ostrel::ClientId> client;
        // Without `only_for` the client stays empty and the pool stops the run whoever started it.
        // With it, a run that another connection started is left alone.
        if (only_for) client = client_of(*only_for);
        auto in_line = pool_place(place);
        co_await pool_->stop_run(std::move(device), client, std::move(in_line));
    }

    std::vector<std::string> runs_of(const ConnectionId& connection) override {
        return pool_->runs_of(client_of(connection));
    }

    asio::awaitable<util::Result<void>> send_command(std::string device, std::string line, RunOwner holder) override {
        auto for_holder = pool_owner(std::move(holder));
        auto done = co_await pool_->send_command(std::move(device), std::move(line), std::move(for_holder));
        co_return done;
    }

    asio::awaitable<util::Result<void>> start_csi_stream(std::string device, LaneSender lane,
                                                         StreamHandle control) override {
        // This can wait and fail, but no thread has been started yet, so returning early leaves
        // nothing to stop.
        auto subscribed = co_await pool_->subscribe_csi(device);
        if (!subscribed.ok()) co_return std::move(subscribed).error();
        auto& [frames, variant] = subscribed.value();
        auto log_table = pool_->defmt_elf_for(device);
        // The thread gets the stop token and finished flag of the caller's control block. That is
        // how a cancel in the connection's record reaches it, and how its end becomes visible to
        // the next subscribe.
        auto thread = spawn_csi_producer(device, std::move(frames), variant, pool_->profile(), std::move(lane),
                                         stop_flag(control), std::move(log_table), {}, {}, finished_flag(control));
        if (!thread.ok()) co_return std::move(thread).error();
        keep_producer(std::move(thread).value(), stop_flag(control), finished_flag(control));
        co_return util::ok();
    }

    util::Result<void> start_raw_stream(std::string device, LaneSender lane, StreamHandle control) override {
        // No variant or log table is looked up and nothing is awaited, so this is a plain call.
        // The order matches start_csi_stream: subscribe, start the thread, then pass it to
        // keep_producer with both flags.
        auto frames = pool_->subscribe_csi_raw(device);
        if (!frames.ok()) return std::move(frames).error();
        auto thread = spawn_raw_csi_producer(device, std::move(frames).value(), std::move(lane), stop_flag(control), {},
                                             finished_flag(control));
        if (!thread.ok()) return std::move(thread).error();
        keep_producer(std::move(thread).value(), stop_flag(control), finished_flag(control));
        return util::ok();
    }

private:
    std::shared_ptr<ostrel::Pool> pool_;
};

class DaemonLeases final : public LeasePort {
public:
    explicit DaemonLeases(std::shared_ptr<ostrel::Leases> leases) : leases_(std::move(leases)) {}

    std::optional<LeaseHolder> holder(const std::string& device) const override {
        return convert(leases_->holder(device));
    }
    std::optional<LeaseHolder> try_claim(const std::string& device, const ConnectionId& client,
                                         const std::string& name) override {
        return convert(leases_->try_claim(device, client_of(client), name));
    }
    util::Result<void> require(const std::string& device, const ConnectionId& client) const override {
        return leases_->require(device, client_of(client));
    }
    bool release(const std::string& device, const ConnectionId& client) override {
        return leases_->release(device, client_of(client));
    }
    std::vector<std::string> release_all(const ConnectionId& client) override {
        return leases_->release_all(client_of(client));
    }

private:
    static std::optional<LeaseHolder> convert(std::optional<ostrel::LeaseHolder> h) {
        // Absent has to stay absent: from try_claim it means the caller now holds the lease, so an
        // empty holder in its place would read as a refusal.
        if (!h) return std::nullopt;
        return LeaseHolder{std::move(h->name), connection_of(h->client_id)};
    }
    std::shared_ptr<ostrel::Leases> leases_;
};

}  // namespace

PoolState share_pool(const ostrel::PoolState& daemon_state) {
    // Each call makes new adapters and a new copy of the token, but the adapters point at the same
    // pool and lease table. Copies of the returned state share that one token object.
    return PoolState{std::make_shared<DevicePool>(daemon_state.pool), lease_port(daemon_state.leases),
                     daemon_state.events, std::make_shared<const AccessToken>(AccessToken{daemon_state.token})};
}

std::shared_ptr<LeasePort> lease_port(std::shared_ptr<ostrel::Leases> leases) {
    return std::make_shared<DaemonLeases>(std::move(leases));
}

}  // namespace ostrel::client
