#include "pool/supervisor.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "capture/port_detect.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/log.hpp"
#include "util/platform.hpp"

namespace ostrel::supervisor {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "ostrel::supervisor";

// Starts the identify task of one new board; nobody waits for it or stops it.
void spawn_identify(const asio::any_io_executor& executor, std::shared_ptr<Pool> pool, Events events, std::string id) {
    auto task = [pool = std::move(pool), events = std::move(events), id = std::move(id)]() -> asio::awaitable<void> {
        co_await identify_bridge_board(pool, events, id);
    };
    runtime::spawn(executor, std::move(task));
}

// Starts the re-arm of one board's cut run; it waits for the board's turn on its own, so that
// the scans go on meanwhile. `in_flight` counts the re-arms not yet finished.
void spawn_rearm(const asio::any_io_executor& executor, std::shared_ptr<Pool> pool, std::string id,
                 std::shared_ptr<std::atomic<std::size_t>> in_flight) {
    in_flight->fetch_add(1);
    auto task = [pool = std::move(pool), id = std::move(id), in_flight]() -> asio::awaitable<void> {
        auto outcome = co_await pool->rearm_after_reconnect(id);
        if (!outcome.ok()) {
            bravolt::log_error(kTarget, kRearmFailed, bravolt::field("dev.id", id),
                               bravolt::field("e", outcome.error().message()));
        } else if (outcome.value() == Pool::Rearm::Rearmed) {
            bravolt::log_warn(kTarget, "board re-enumerated mid-run — config replayed and run restarted",
                              bravolt::field("dev.id", id));
        }
        in_flight->fetch_sub(1);
    };
    runtime::spawn(executor, std::move(task));
}

std::string mac_text(const std::optional<std::string>& mac) { return mac ? *mac : std::string("none"); }

}  // namespace

std::string sanitize_id(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        out += '-';
        // One "-" per code point: skip the continuation bytes of a well-formed sequence.
        std::size_t len = 1;
        if ((c & 0xE0) == 0xC0) len = 2;
        else if ((c & 0xF0) == 0xE0) len = 3;
        else if ((c & 0xF8) == 0xF0) len = 4;
        std::size_t k = 1;
        while (k < len && i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80) ++k;
        i += (k == len) ? len : 1;
    }
    return out;
}

std::string device_id(std::string_view port, const std::optional<std::string>& mac) {
    if (mac) return sanitize_id(*mac);
    const auto slash = port.rfind('/');
    return sanitize_id(slash == std::string_view::npos ? port : port.substr(slash + 1));
}

std::vector<std::pair<std::string, std::string>> reap_vanished(std::map<std::string, std::string>& known_ports,
                                                               std::map<std::string, std::uint32_t>& miss_counts,
                                                               const std::set<std::string>& seen,
                                                               std::uint32_t forget_after) {
    std::vector<std::string> ports;
    for (const auto& [port, id] : known_ports) ports.push_back(port);  // the map keeps byte order
    std::vector<std::pair<std::string, std::string>> forgotten;
    for (const auto& port : ports) {
        if (seen.contains(port)) {
            miss_counts.erase(port);
            continue;
        }
        auto& misses = miss_counts[port];
        ++misses;
        if (misses < forget_after) continue;
        miss_counts.erase(port);
        const std::string id = known_ports[port];
        known_ports.erase(port);
        const bool lives_on = std::any_of(known_ports.begin(), known_ports.end(),
                                          [&](const auto& entry) { return entry.second == id; });
        if (lives_on) {
            bravolt::log_info(kTarget, "stale port of a re-enumerated board dropped; the board stays",
                              bravolt::field("path", port), bravolt::field("id", id));
            continue;
        }
        forgotten.emplace_back(port, id);
    }
    return forgotten;
}

asio::awaitable<void> identify_bridge_board(std::shared_ptr<Pool> pool, Events events, std::string id) {
    auto identity = co_await pool->identify(id);
    if (!identity.ok()) {
        bravolt::log_warn(kTarget, "identify on detect failed", bravolt::field("id", id),
                          bravolt::field("e", identity.error().message()));
        co_return;
    }
    if (!identity.value().mac) {
        bravolt::log_info(kTarget, "bridge board did not identify on detect — flash or identify it by hand",
                          bravolt::field("id", id), bravolt::field("fw", identity.value().firmware));
        co_return;
    }
    auto view = pool->detected_view_of(id);
    if (!view || !view->mac) {
        bravolt::log_debug(kTarget, "bridge board left before its identify finished", bravolt::field("id", id));
        co_return;
    }
    bravolt::log_info(kTarget, "bridge board identified on detect", bravolt::field("id", id),
                      bravolt::field("mac", *view->mac));
    events.send(pomerel::events::DeviceAttached{std::move(*view)});
}

Supervisor::Supervisor(std::shared_ptr<Pool> pool, Events events)
    : pool_(std::move(pool)), events_(std::move(events)), registry_(pool_->registry()),
      last_generation_(pool_->generation()) {}

asio::awaitable<void> Supervisor::scan_once() {
    auto executor = co_await asio::this_coro::executor;
    scan_ports(executor);
    check_verified(executor);
}

void Supervisor::scan_ports(const asio::any_io_executor& executor) {
    const auto generation = pool_->generation();
    if (generation != last_generation_) {
        last_generation_ = generation;
        known_ports_.clear();
        miss_counts_.clear();
        listed_.clear();
        displaced_.clear();
        last_verified_.clear();
        bravolt::log_info(kTarget, "pool re-initialised — re-enumerating from scratch",
                          bravolt::field("generation", generation));
    }

    // One listing tells which ports there are and which board each carries.
    const auto override_port = util::platform::env_get(tessaline::supervisor::kSerialPortOverrideVar);
    auto listing = tessaline::supervisor::detect_esp_port_infos(pool_->enumerator(),
                                                                override_port ? override_port->c_str() : nullptr);
    std::erase_if(listing, [&](const auto& listed) { return pool_->is_suspended(listed.port); });
    std::set<std::string> seen;
    for (const auto& listed : listing) seen.insert(listed.port);

    for (const auto& listed : listing) {
        const auto& port = listed.port;
        if (!known_ports_.contains(port) || moved_back(port, seen) || board_changed(listed)) detect(executor, listed);
        miss_counts_.erase(port);
    }

    const auto forget_after = static_cast<std::uint32_t>(pool_->timing().forget_after_misses);
    reap_displaced(forget_after);
    const auto vanished = reap_vanished(known_ports_, miss_counts_, seen, forget_after);
    std::erase_if(listed_, [&](const auto& entry) { return !known_ports_.contains(entry.first); });
    for (const auto& [port, id] : vanished) forget(port, id);
}

void Supervisor::detect(const asio::any_io_executor& executor, const tessaline::supervisor::PortInfo& listed) {
    const auto& port = listed.port;
    const bool native = listed.native_usb_jtag;
    const auto mac = config::usb_serial_mac(listed.usb_serial);
    const auto id = device_id(port, mac);
    bravolt::log_info(kTarget, "detected esp board (lazy — not attached until used)", bravolt::field("path", port),
                      bravolt::field("id", id), bravolt::field("mac", mac_text(mac)));
    // The board recorded on this port until now is not here: it counts this scan as missed,
    // and the ones its port was already missed for.
    if (auto known = known_ports_.find(port); known != known_ports_.end() && known->second != id) {
        const auto missed = miss_counts_.find(port);
        displaced_.try_emplace(known->second, Displaced{port, missed != miss_counts_.end() ? missed->second : 0});
    }
    pool_->note_detected(id, port, mac, native);
    known_ports_[port] = id;
    listed_[port] = listed;
    if (auto view = pool_->detected_view_of(id)) events_.send(pomerel::events::DeviceAttached{std::move(*view)});
    if (!native && !mac) spawn_identify(executor, pool_, events_, id);
}

bool Supervisor::board_changed(const tessaline::supervisor::PortInfo& listed) const {
    // Only what the listing carries: another USB serial number (or one where there was none,
    // or none where there was one), or another kind of port.
    const auto recorded = listed_.find(listed.port);
    return recorded != listed_.end() && recorded->second != listed;
}

void Supervisor::reap_displaced(std::uint32_t forget_after) {
    for (auto it = displaced_.begin(); it != displaced_.end();) {
        const std::string& id = it->first;
        const bool lives_on = std::any_of(known_ports_.begin(), known_ports_.end(),
                                          [&](const auto& entry) { return entry.second == id; });
        if (!lives_on && ++it->second.misses < forget_after) {
            ++it;
            continue;
        }
        if (!lives_on) forget(it->second.port, id);
        it = displaced_.erase(it);
    }
}

void Supervisor::forget(const std::string& port, const std::string& id) {
    pool_->detach_and_forget(id);
    last_verified_.erase(id);
    bravolt::log_info(kTarget, "esp board removed from pool", bravolt::field("path", port), bravolt::field("id", id));
    events_.send(pomerel::events::DeviceDetached{id});
}

bool Supervisor::moved_back(const std::string& port, const std::set<std::string>& seen) const {
    // A board that moved to another port and came back here before this port's third missed
    // scan: its record still names the port it left, which is gone.
    const auto entry = pool_->detected(known_ports_.at(port));
    return entry && entry->port != port && !seen.contains(entry->port);
}

void Supervisor::check_verified(const asio::any_io_executor& executor) {
    const auto handles = registry_->snapshot();
    for (const auto& handle : handles) {
        const std::string id = handle->key;
        // Verified by which serial task, on which connection: a task that replaced the board's
        // last one, and a link that was cut and made again between two scans, count as new
        // verifications too. The connection is read twice around the flag, so that a connection
        // that ended in between is not taken for the new one.
        const auto connection = handle->connections.load();
        const bool verified = handle->verified.load() && handle->connections.load() == connection;
        const std::optional<std::uint64_t> now = verified ? std::optional(connection) : std::nullopt;
        const auto before = last_verified_.find(id);
        const bool same_task = before != last_verified_.end() && before->second.task.lock() == handle;
        if (now && (!same_task || now != before->second.connection)) {
            bravolt::log_info(kTarget, "firmware verified", bravolt::field("dev.id", id));
            pool_->note_verified(*handle);
            events_.send(pomerel::events::DeviceVerified{Pool::device_view(*handle)});
            // The pool re-arms only a run that began on an earlier connection to the board; a
            // run started since the board came back is the client's own, fresh run. A board
            // without one costs nothing here, and a re-arm waits for the board's turn in a task
            // of its own: the scans never wait behind the commands queued for one board.
            if (pool_->run_cut(id)) spawn_rearm(executor, pool_, id, rearms_);
        }
        last_verified_[id] = Verified{handle, now};
    }

    std::set<std::string> attached;
    for (auto& handle : registry_->snapshot()) attached.insert(handle->key);
    std::erase_if(last_verified_, [&](const auto& entry) { return !attached.contains(entry.first); });
}

asio::awaitable<void> run(std::shared_ptr<Pool> pool, Events events) {
    co_await runtime::sleep_for(pool->timing().supervisor_start);
    Supervisor supervisor(pool, std::move(events));
    for (;;) {
        co_await supervisor.scan_once();
        co_await runtime::sleep_for(pool->timing().scan_pause);
    }
}

}  // namespace ostrel::supervisor
