// The pool's core: its tables, lazy attach, and re-initialisation. The other concerns of the
// pool live in files of their own (device_views, identify, gates, run_control, port_access,
// streams, rearm).
#include "pool/pool.hpp"

#include "capture/serial_task.hpp"
#include "firmware/flash.hpp"
#include "pool/pool_detail.hpp"
#include "telemetry/log.hpp"

namespace ostrel {

namespace asio = boost::asio;
using tessaline::state::DeviceAttachSpec;

namespace {

// Without a serial environment: a handle whose queues nobody serves.
std::shared_ptr<DeviceHandle> attach_without_task(DeviceRegistry& registry, DeviceAttachSpec spec,
                                                  std::shared_ptr<DeviceHandle>& displaced) {
    // Cancels nothing itself: the handle that `insert` gives back goes out through `displaced`,
    // and `ensure_attached` cancels it.
    auto made = tessaline::state::make_device(std::move(spec));
    displaced = registry.insert(made.handle);
    return made.handle;
}

// The firmware library's flash job.
asio::awaitable<util::Result<FlashOutcome>> flash_with_library(FlashJob job, std::function<void(float)> progress) {
    // The environment and the job live in the coroutine frame, so they last until the awaited
    // flash has ended.
    const fernwick::flash::FlashEnvironment environment;
    auto outcome = co_await fernwick::flash::flash_firmware_inner(job.port, job.release, job.cache_dir,
                                                                  job.override_image, job.erase, job.defmt,
                                                                  job.flash_baud, progress, environment);
    if (!outcome.ok()) co_return util::Error(outcome.error().text());
    co_return outcome.value();
}

util::Result<void> default_watchdog_reset(std::string port) {
    auto r = fernwick::flash::watchdog_reset(port);
    if (!r.ok()) return util::Error(r.error().text());
    return {};
}

}  // namespace

// `services` is moved into `services_` last, in the order the members are declared, so `registry_`
// can still read `services.serial` before that. The body must use `services_`, as the parameter
// has been moved from by then.
Pool::Pool(fernwick::release::FirmwareRelease release, std::filesystem::path cache_dir,
           std::optional<std::filesystem::path> override_image, std::uint32_t baud, Timing timing,
           PoolServices services)
    : release_(std::move(release)),
      cache_dir_(std::move(cache_dir)),
      override_image_(std::move(override_image)),
      profile_(std::make_shared<quillan::Ze20CsiProfile>()),
      registry_(services.serial ? DeviceRegistry::with_profile(profile_, services.serial)
                                : DeviceRegistry::with_profile(profile_)),
      detected_(std::make_shared<runtime::Locked<std::map<std::string, DetectedPort, std::less<>>>>()),
      suspended_(std::make_shared<runtime::Locked<std::set<std::string, std::less<>>>>()),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      applied_(std::make_shared<runtime::Locked<std::map<std::string, Applied, std::less<>>>>()),
      baud_(baud),
      timing_(timing),
      services_(std::move(services)) {
    // Only members left empty get a default, so a caller can replace one service and keep the
    // others. The registry's attach leaves `displaced` null, so `ensure_attached` has nothing more
    // to cancel on that path.
    if (!services_.attach) {
        if (services_.serial) {
            services_.attach = [](DeviceRegistry& registry, DeviceAttachSpec spec, std::shared_ptr<DeviceHandle>&) {
                return registry.attach(std::move(spec));  // stops a handle it displaces itself
            };
        } else {
            services_.attach = attach_without_task;
        }
    }
    // With neither an opener nor a serial environment this stays null, which `open_port` takes as
    // the sign to open the system's port.
    if (!services_.opener && services_.serial) services_.opener = services_.serial->opener;
    if (!services_.flash) services_.flash = flash_with_library;
    if (!services_.watchdog_reset) services_.watchdog_reset = default_watchdog_reset;
    if (!services_.usb_jtag_boot_app)
        services_.usb_jtag_boot_app = [](std::string port) { fernwick::flash::usb_jtag_boot_app(port); };
    // Must not stay null: `enumerator()` and `board_port` dereference it without a check.
    if (!services_.enumerator) services_.enumerator = tessaline::serial::system_port_enumerator();
}

std::shared_ptr<Pool> Pool::create(fernwick::release::FirmwareRelease release, std::filesystem::path cache_dir,
                                   std::optional<std::filesystem::path> override_image, std::uint32_t baud,
                                   Timing timing, PoolServices services) {
    return std::make_shared<Pool>(std::move(release), std::move(cache_dir), std::move(override_image), baud, timing,
                                  std::move(services));
}

util::Result<std::unique_ptr<tessaline::serial::SerialPort>> Pool::open_port(const std::string& port,
                                                                             const asio::any_io_executor& ex) {
    if (services_.opener) return services_.opener->open(port, baud_);
    return tessaline::serial::open_system_port(ex, port, baud_);
}

// Works in three steps so that the registry is never called under the table's lock: it asks
// whether the board is attached, updates the table, then stops the tasks of boards that lost the
// port. If A is recorded on port P and B is detected there, A is marked `port_taken` and listed in
// `left`, while B gets a fresh record. A later detection of A replaces its whole record, which
// clears the mark.
void Pool::note_detected(std::string id, std::string port, std::optional<std::string> usb_mac, bool native_usb_jtag) {
    // A board whose serial task runs has been followed to this port (it re-enumerated): the
    // same board, whose firmware the serial task verifies again there (`note_verified`). What
    // its identification found still holds, and a run re-armed there starts as it did before.
    const bool attached = registry_->get(id) != nullptr;
    // One port carries one board: a board recorded on this port until now is no longer there.
    std::vector<std::string> left;
    detected_->with([&](auto& table) {
        for (auto& [other, entry] : table) {
            // A record already marked is passed over, so a repeated detection of the same board
            // does not list the earlier one again.
            if (other == id || entry.port != port || entry.port_taken) continue;
            entry.port_taken = true;
            left.push_back(other);
        }
        // Moved out before `insert_or_assign` overwrites the record. For a board that is not
        // attached it stays empty, so the next use has no stale identification to rely on.
        std::optional<ProbedInfo> kept;
        if (auto it = table.find(id); attached && it != table.end()) kept = std::move(it->second.info);
        table.insert_or_assign(id, DetectedPort{port, std::move(usb_mac), std::move(kept), native_usb_jtag});
    });
    // The serial task of a board known by its port alone would open the port again and take the
    // other board for its own: it stops. One known by its USB serial number waits for a port
    // that lists it.
    for (const auto& other : left) {
        auto handle = registry_->get(other);
        // The port is compared again because the handle may have followed its board elsewhere
        // since the record was made; such a task goes on.
        if (!handle || handle->listed_serial || handle->current_port() != port) continue;
        // `remove` gives null when the handle has gone in the meantime; only a handle really taken
        // out is cancelled here.
        if (auto removed = registry_->remove(other)) removed->cancel.cancel();
    }
}

// An attached board is returned as it is, without looking at the detected table. Otherwise the
// attach is refused for an unknown board, then for a port that carries another board, then for a
// suspended port. The lookup leaves either `failure` or `spec` set, never both.
util::Result<std::shared_ptr<DeviceHandle>> Pool::ensure_attached(std::string_view id) {
    // One attach at a time, so two first uses of a board start one serial task.
    std::lock_guard attach_lock(attach_mutex_);
    if (auto existing = registry_->get(id)) return existing;
    std::optional<std::string> failure;
    std::optional<DeviceAttachSpec> spec;
    detected_->with([&](auto& table) {
        auto it = table.find(id);
        if (it == table.end()) {
            failure = no_such_device(id);
            return;
        }
        const DetectedPort& entry = it->second;
        if (entry.port_taken) {
            failure = port_taken(id, entry.port);
            return;
        }
        // Takes the suspended set's lock while the detected table is locked, which is the
        // permitted order; the reverse nesting could deadlock.
        if (is_suspended(entry.port)) {
            failure = port_busy(entry.port);
            return;
        }
        DeviceAttachSpec s;
        s.key = std::string(id);
        s.port = entry.port;
        // The MAC found by identification wins over the USB one here, but `listed_serial` takes
        // the USB one alone. With an identified MAC and no USB serial number, `usb_serial` is set
        // and `listed_serial` is empty, so `note_detected` and `board_port` treat the board as
        // known by its port only.
        if (entry.info && entry.info->mac) s.usb_serial = entry.info->mac;
        else s.usb_serial = entry.usb_mac;
        s.listed_serial = entry.usb_mac;
        s.baud = baud_;
        s.verify_failures = 0;
        s.native_usb_jtag = entry.native_usb_jtag;
        spec = std::move(s);
    });
    if (failure) return util::Error(*failure);
    // Logged before the attach because `spec` is moved from there.
    bravolt::log_info(kDeviceTarget, "attaching serial task on demand", bravolt::field("id", id),
                      bravolt::field("port", spec->port));
    std::shared_ptr<DeviceHandle> displaced;
    auto handle = services_.attach(*registry_, std::move(*spec), displaced);
    // The comparison keeps the new handle from being cancelled should an attach service report it
    // as the displaced one.
    if (displaced && displaced != handle) displaced->cancel.cancel();
    return handle;
}

// The handle comes first because its port changes when the board moves, while the record keeps the
// port of the last detection. `port_taken` is not consulted, so the answer can name a port that
// now carries another board; `board_port` makes that check.
std::optional<std::string> Pool::port_of(std::string_view id) const {
    if (auto h = registry_->get(id)) return h->current_port();
    return detected_->with([&](const auto& table) -> std::optional<std::string> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return it->second.port;
    });
}

util::Result<std::string> Pool::board_port(std::string_view id) const {
    // Both are copies read under separate locks, so either can be missing. Past the check below at
    // least one is present, which is what lets the later lines read `entry` when there is no
    // handle.
    const auto handle = registry_->get(id);
    const auto entry = detected(id);
    if (!handle && !entry) return util::Error(no_such_device(id));
    const auto& serial = handle ? handle->listed_serial : entry->usb_mac;
    if (serial) {
        // The port list overrides both recorded ports. If the number is not listed the call fails
        // and does not fall back to a recorded port, where another board may be by now.
        auto listed = tessaline::serial::resolve_port_by_serial(*serial, *services_.enumerator);
        if (!listed) return util::Error(serial_unlisted(id));
        return std::move(*listed);
    }
    std::string port = handle ? handle->current_port() : entry->port;
    // The mark counts only for the port it was set on. With a record marked on port P and a handle
    // that has moved to Q, the result is Q; with the handle still on P, it is an error.
    if (entry && entry->port_taken && entry->port == port) return util::Error(port_taken(id, port));
    return port;
}

std::shared_ptr<DeviceHandle> Pool::handle_by_port(std::string_view port) const {
    // Scans a snapshot and compares each handle's current port, since the registry is keyed by
    // board id and a port can change while its task runs. Null when no attached board uses the
    // port.
    for (auto& h : registry_->snapshot())
        if (h->current_port() == port) return h;
    return nullptr;
}

// Locks the suspended set, so it must not be called from inside another access to that set. The
// answer can be outdated once it returns; `ensure_attached` holds `attach_mutex_` around its
// check.
bool Pool::is_suspended(std::string_view port) const {
    return suspended_->with([&](const auto& set) { return set.find(port) != set.end(); });
}

// The registry and the table are changed one after the other, never nested. The configuration in
// `applied_` is left in place, so it can still be read under the same id if the board returns.
void Pool::detach_and_forget(std::string_view id) {
    if (auto h = registry_->remove(id)) h->cancel.cancel();
    detected_->with([&](auto& table) {
        if (auto it = table.find(id); it != table.end()) table.erase(it);
    });
}

// Empties the registry and the detected table but keeps the suspended ports and the remembered
// configurations, so a port taken for flashing stays taken.
void Pool::reinit() {
    std::vector<std::string> ids;
    for (auto& h : registry_->snapshot()) ids.push_back(h->key);
    // Removes by id from a snapshot, and a handle already gone by then is skipped. The logged
    // `detached` is the snapshot's size, so it may include such a handle.
    for (auto& id : ids)
        if (auto h = registry_->remove(id)) h->cancel.cancel();
    const std::uint64_t forgotten = detected_->with([](auto& table) {
        const auto n = table.size();
        table.clear();
        return static_cast<std::uint64_t>(n);
    });
    // Raised only after the tables are emptied, so whoever sees the new number knows the clearing
    // came first. `fetch_add` returns the old value, hence the added one: the first call logs 1.
    const std::uint64_t generation = generation_->fetch_add(1) + 1;
    bravolt::log_info(kDeviceTarget, "pool re-initialised — supervisor will re-enumerate",
                      bravolt::field("detached", static_cast<std::uint64_t>(ids.size())),
                      bravolt::field("forgotten", forgotten), bravolt::field("generation", generation));
}

std::uint64_t Pool::generation() const { return generation_->load(); }

// Returns a copy because a reference would outlive the lock, and the record may be replaced or
// erased right after.
std::optional<DetectedPort> Pool::detected(std::string_view id) const {
    return detected_->with([&](const auto& table) -> std::optional<DetectedPort> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<Pool::Applied> Pool::applied(std::string_view id) const {
    return applied_->with([&](const auto& table) -> std::optional<Applied> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        // The view is copied through its `clone` while the table is still locked, so no update can
        // replace the entry halfway through the copy.
        return Applied{it->second.first, it->second.second.clone()};
    });
}

}  // namespace ostrel
