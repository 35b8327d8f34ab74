#pragma once
// The device pool: the daemon's one record of the boards it knows.
//
// It keeps three kinds of knowledge apart: the boards seen on a serial port (the detected
// table, filled by the port supervisor), the boards whose serial task runs (the registry of
// attached boards), and the ports taken away for flashing or recovery (the suspended set).
// A board is attached lazily, by the first operation that needs its serial stream.
//
// Every table sits behind its own mutex, held for one lookup or update and never across a
// wait. Where two are held, the detected table is taken first. The registry's own lock is
// never taken while a pool table is locked.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "boardconfig/device_config.hpp"
#include "boardconfig/profile.hpp"
#include "capture/device_registry.hpp"
#include "capture/legacy.hpp"
#include "capture/port_list.hpp"
#include "capture/serial_port.hpp"
#include "capture/serial_task.hpp"
#include "firmware/rate.hpp"
#include "firmware/release.hpp"
#include "pool/lease.hpp"
#include "pool/probed_info.hpp"
#include "pool/run_turns.hpp"
#include "protocol/records.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/locked.hpp"
#include "util/error.hpp"

namespace ostrel {

using std::chrono::milliseconds;
using tessaline::state::DeviceHandle;
using tessaline::state::DeviceRegistry;
using tessaline::state::Frame;
using tessaline::state::Link;

// Why a board's run is over when the supervisor could not restart it after its link was cut.
inline constexpr std::string_view kRearmFailed =
    "board re-enumerated mid-run and could NOT be re-armed — it is not transmitting, and any capture depending on it "
    "will record silence";

// The CLI protocol this host composes commands for.
inline constexpr std::uint32_t kCliProtocolMin = 4;
inline constexpr std::uint32_t kCliProtocolMax = 4;

// Every interval and limit of the pool, its supervisor and its producer threads. The defaults
// are the daemon's; tests shorten them.
struct Timing {
    // Firmware gate.
    milliseconds verify_wait{5000};
    milliseconds verify_poll{100};
    // Idle gate.
    milliseconds idle_limit{6000};
    milliseconds idle_window{400};
    milliseconds idle_settle{250};
    // Pacing on bridge boards: this plus the line's time on the wire.
    milliseconds pace_fixed{100};
    // The longest a line waits for room in a board's full command channel. The serial task
    // takes lines as fast as it writes them while it has the board: one that takes none for
    // this long has lost it.
    milliseconds command_room{10000};
    // Direct information probe.
    milliseconds probe_write_limit{2000};
    milliseconds probe_drain{500};
    milliseconds probe_reply{2000};
    milliseconds probe_resend_after{1200};
    milliseconds probe_resend_write{1000};
    milliseconds cli_drain{300};
    // Identification.
    milliseconds boot_settle{700};
    milliseconds identify_retry{2000};
    milliseconds info_reply{2000};
    // Port take-over for flashing and recovery.
    int open_attempts = 100;
    milliseconds open_retry{100};
    milliseconds settle_after_flash{2000};
    // Port supervisor.
    milliseconds supervisor_start{500};
    milliseconds scan_pause{1000};
    int forget_after_misses = 3;
    // Producer threads.
    std::chrono::microseconds producer_idle{250};
    milliseconds shed_check{5000};
};

// The pool's record of a board seen on a port.
struct DetectedPort {
    std::string port;
    std::optional<std::string> usb_mac;  // the USB serial number when it is MAC-shaped
    // The last identification; cleared by every detection, except one that follows an attached
    // board to another port (the serial task verifies the firmware again there).
    std::optional<ProbedInfo> info;
    bool native_usb_jtag = false;
    // The port now carries another board: this one is on no port the pool knows, and nothing is
    // done to it there. The record stays until the supervisor forgets the board.
    bool port_taken = false;
};

// What identification found out about a board.
struct DeviceIdentity {
    std::string firmware;  // the version, or one of the two "unknown (...)" texts
    std::optional<std::string> mac;
    std::optional<std::string> chip;
    std::optional<std::uint32_t> baud;
    bool native_usb_jtag = false;
    bool operator==(const DeviceIdentity&) const = default;
};

enum class ProbeFailure {
    PortSuspended,
    OpenFailed,
    WriteFailed,
    TimedOut,
    PortClosed,
    NotInfoBlock,
    TaskShutDown,
};

std::string_view probe_failure_text(ProbeFailure failure);

template <class T>
using ProbeResult = std::variant<T, ProbeFailure>;

// The receiver of a flash's progress, a fraction from 0 to 1. Called from the flashing task:
// it must not block.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void set(float fraction) = 0;
};

// The outcome of one flash as the firmware library reports it.
using FlashOutcome = fernwick::FlashRateOutcome;

// One flash job as the pool hands it to the firmware library.
struct FlashJob {
    std::string port;
    fernwick::release::FirmwareRelease release;
    std::filesystem::path cache_dir;
    std::optional<std::filesystem::path> override_image;
    std::optional<std::uint32_t> flash_baud;
    bool erase = false;
    bool defmt = false;
};

// What the pool needs of the serial task and of the firmware library. Every member has a
// default; tests replace them.
struct PoolServices {
    // What the boards' serial tasks run with. The daemon always gives one; without it (tests)
    // an attach registers a handle whose queues nobody serves.
    std::shared_ptr<const tessaline::serial::SerialEnvironment> serial;
    // Starts the board's serial task and registers its handle in `registry` (replacing any
    // handle under the same id, which it returns in `displaced` for the pool to stop). The
    // default is the registry's own attach.
    std::function<std::shared_ptr<DeviceHandle>(DeviceRegistry& registry, tessaline::state::DeviceAttachSpec spec,
                                                std::shared_ptr<DeviceHandle>& displaced)>
        attach;
    // The flash job; the error's message is the firmware library's text. Calls `progress` for
    // every fraction, in order, before it returns.
    std::function<boost::asio::awaitable<util::Result<FlashOutcome>>(FlashJob job, std::function<void(float)> progress)>
        flash;
    // Blocking: a watchdog reset through the ROM bootloader.
    std::function<util::Result<void>(std::string port)> watchdog_reset;
    // Blocking: boots a native USB-Serial-JTAG board into its application; cannot fail.
    std::function<void(std::string port)> usb_jtag_boot_app;
    // Opens the ports the pool opens itself; none: the serial tasks' opener, else the system's.
    std::shared_ptr<tessaline::serial::PortOpener> opener;
    // Lists the system's ports; none: the system's list.
    std::shared_ptr<const tessaline::serial::PortEnumerator> enumerator;
    // Awaited by a run start once its gates have passed ("start") and by a run stop before it
    // acts ("stop"), with the device id: tests hold an operation there to open a window.
    // None: no pause.
    std::function<boost::asio::awaitable<void>(std::string_view step, std::string_view id)> run_step;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    using Applied = std::pair<std::optional<std::string>, boardconfig::DeviceConfigView>;

    static std::shared_ptr<Pool> create(fernwick::release::FirmwareRelease release, std::filesystem::path cache_dir,
                                        std::optional<std::filesystem::path> override_image, std::uint32_t baud,
                                        Timing timing = {}, PoolServices services = {});

    const fernwick::release::FirmwareRelease& release() const { return release_; }
    const std::filesystem::path& cache_dir() const { return cache_dir_; }
    const std::optional<std::filesystem::path>& override_image() const { return override_image_; }
    std::uint32_t baud() const { return baud_; }
    const Timing& timing() const { return timing_; }
    const std::shared_ptr<DeviceRegistry>& registry() const { return registry_; }
    const std::shared_ptr<const quillan::CsiProfile>& profile() const { return profile_; }
    const tessaline::serial::PortEnumerator& enumerator() const { return *services_.enumerator; }

    // ---- Core and lazy attach (pool.cpp) --------------------------------------------------------
    void note_detected(std::string id, std::string port, std::optional<std::string> usb_mac, bool native_usb_jtag);
    // The board's serial task has verified its firmware (again): an identification made of
    // other firmware (another version, chip, MAC or CLI protocol) gives way to what the
    // firmware now says of itself.
    void note_verified(DeviceHandle& handle);
    util::Result<std::shared_ptr<DeviceHandle>> ensure_attached(std::string_view id);
    // The port the attached board's serial task uses now (it follows a board that
    // re-enumerates), else the detected one.
    std::optional<std::string> port_of(std::string_view id) const;
    // The port that carries board `id` now, for what opens the port under its id (identify,
    // flash, recovery): a board known by its USB serial number is where the port list shows
    // that number, and a board whose port carries another board is on none.
    util::Result<std::string> board_port(std::string_view id) const;
    // The attached board whose serial task uses `port` now.
    std::shared_ptr<DeviceHandle> handle_by_port(std::string_view port) const;
    bool is_suspended(std::string_view port) const;
    void detach_and_forget(std::string_view id);
    void reinit();
    std::uint64_t generation() const;
    // A copy of the detected entry of `id`.
    std::optional<DetectedPort> detected(std::string_view id) const;
    // A copy of the remembered configuration of `id`.
    std::optional<Applied> applied(std::string_view id) const;

    // ---- Device views (device_views.cpp) --------------------------------------------------------
    std::optional<pomerel::PoolDevice> detected_view_of(std::string_view id) const;
    static pomerel::PoolDevice device_view(const DeviceHandle& handle);
    std::vector<pomerel::PoolDevice> snapshot_devices() const;

    // ---- Information probe and identification (identify.cpp) ------------------------------------
    boost::asio::awaitable<ProbeResult<ProbedInfo>> direct_info(std::string port);
    boost::asio::awaitable<util::Result<std::string>> probe_cli(std::string port, std::string command,
                                                                std::uint64_t wait_ms);
    boost::asio::awaitable<util::Result<DeviceIdentity>> identify(std::string id);
    boost::asio::awaitable<ProbeResult<ProbedInfo>> probe_info(std::string id, std::string port);
    boost::asio::awaitable<ProbeResult<ProbedInfo>> info_via_handle(std::shared_ptr<DeviceHandle> handle);

    // ---- Gates and sending (gates.cpp) ----------------------------------------------------------
    boost::asio::awaitable<util::Result<void>> await_verified(std::shared_ptr<DeviceHandle> handle);
    boost::asio::awaitable<util::Result<void>> await_cli_idle(std::shared_ptr<DeviceHandle> handle, std::string id);
    boost::asio::awaitable<util::Result<void>> send_paced(std::shared_ptr<DeviceHandle> handle, std::string line);
    // A raw line, without gate or pacing; with `holder`, only while it still holds the board.
    boost::asio::awaitable<util::Result<void>> send_command(std::string id, std::string line,
                                                            std::optional<RunOwner> holder = std::nullopt);

    // ---- Configuration and runs (run_control.cpp) -----------------------------------------------
    //
    // A configuration, a run start and a run stop change the board's state: each takes the
    // board's turn, in the order of their places in its line. A caller that must keep the
    // order in which its commands arrived lines up for them as they arrive (`line_up`) and
    // hands the place over; without one, the operation lines up when it is called.
    using Place = RunTurns::Place;
    Place line_up(std::string_view id) { return runs_.line_up(id); }
    // Applies a configuration for `holder` (none: the pool's own), whose hold on the board is
    // checked again after every wait, right before anything is sent. A run under way ends:
    // the idle gate stops it.
    boost::asio::awaitable<util::Result<void>> apply_config(std::string id, std::optional<std::string> chip,
                                                            boardconfig::DeviceConfigView view,
                                                            std::optional<RunOwner> holder = std::nullopt,
                                                            std::optional<Place> place = std::nullopt);
    std::optional<std::string> chip_of(std::string_view id) const;
    // Starts a run for `owner` (none: the pool's own run), whose hold on the board is checked
    // again after every wait, right before each start line goes out.
    boost::asio::awaitable<util::Result<void>> start_run(std::string id, std::optional<RunOwner> owner = std::nullopt,
                                                         std::optional<Place> place = std::nullopt);
    // Stops the board's run. With `only_for`, only a run that client started: another's run,
    // or none, is left alone and nothing is sent.
    boost::asio::awaitable<void> stop_run(std::string id, std::optional<ClientId> only_for = std::nullopt,
                                          std::optional<Place> place = std::nullopt);
    // The boards whose run `client` started and nobody has stopped yet.
    std::vector<std::string> runs_of(const ClientId& client) const { return runs_.runs_of(client); }
    std::string log_mode_for(std::string_view id) const;

    // ---- Exclusive port access (port_access.cpp) ------------------------------------------------
    void resume_port(std::string_view port);
    // Takes `port` away: marks it suspended, stops the serial task on it (and the one attached
    // under `id`, wherever it follows its board) and waits until it can be opened. Fails when
    // another flash or recovery holds the port. The returned guard gives the port back when it
    // goes.
    class PortHold;
    boost::asio::awaitable<util::Result<std::unique_ptr<PortHold>>> suspend_and_detach(
        std::string port, std::optional<std::string> id = std::nullopt);
    // The port board `id` is on now, taken away as above.
    boost::asio::awaitable<util::Result<std::unique_ptr<PortHold>>> take_board_port(std::string id);
    boost::asio::awaitable<util::Result<FlashOutcome>> flash(std::string id, std::optional<std::uint32_t> flash_baud,
                                                             std::shared_ptr<ProgressSink> sink, bool erase,
                                                             bool defmt, std::optional<RunOwner> holder = std::nullopt);
    boost::asio::awaitable<util::Result<void>> recover_wedged(std::string id);

    // ---- Streams (streams.cpp) ------------------------------------------------------------------
    boost::asio::awaitable<util::Result<std::pair<runtime::Broadcast<Frame>::Receiver, tessaline::csi::ChipVariant>>>
    subscribe_csi(std::string id);
    util::Result<runtime::Broadcast<Frame>::Receiver> subscribe_csi_raw(std::string_view id);
    // The log-table image of a board that logs in the deferred-formatting encoding.
    std::optional<std::filesystem::path> defmt_elf_for(std::string_view id) const;

    // ---- Supervisor's re-arm (rearm.cpp) --------------------------------------------------------
    enum class Rearm { Nothing, Rearmed };
    // Acts only on a run that began on an earlier connection to the board than the current one
    // and was never stopped (the link that ended cut it), for an owner that still holds the
    // board: a run started since the board came back is left alone. When the run cannot be
    // started again, its owner is told (`RunOwner::run_lost`). Takes the board's turn only when
    // there is such a run.
    boost::asio::awaitable<util::Result<Rearm>> rearm_after_reconnect(std::string id);
    // Whether the board has a run its link cut, which `rearm_after_reconnect` would start again.
    // Read without the board's turn, so never waits; the re-arm checks again in its turn.
    bool run_cut(std::string_view id) const;

    Pool(fernwick::release::FirmwareRelease release, std::filesystem::path cache_dir,
         std::optional<std::filesystem::path> override_image, std::uint32_t baud, Timing timing,
         PoolServices services);

private:
    util::Result<std::unique_ptr<tessaline::serial::SerialPort>> open_port(const std::string& port,
                                                                           const boost::asio::any_io_executor& ex);
    // The run start once the board's turn is held: the owner's hold, the flag, the record and
    // the two start lines; with `link`, only on that connection to the board.
    boost::asio::awaitable<util::Result<void>> start_in_turn(std::shared_ptr<DeviceHandle> handle, std::string id,
                                                             std::optional<RunOwner> owner, RunTurns::Turn& turn,
                                                             std::optional<Link> link = std::nullopt);
    // The configuration remembered for the board replayed and its run started again.
    boost::asio::awaitable<util::Result<void>> restart_in_turn(std::shared_ptr<DeviceHandle> handle, std::string id,
                                                               std::optional<RunOwner> owner, RunTurns::Turn& turn);
    // Queues one line on the board's command channel, waiting for room at most
    // `Timing::command_room`. Fails with "serial task is shutting down" once the serial task
    // has ended, and with the board's lost link at the limit.
    boost::asio::awaitable<util::Result<void>> queue_line(std::shared_ptr<DeviceHandle> handle, std::string line);
    // Queues one line on `link`, the board's connection, waits until the serial task has written
    // it there, then for the pause that follows it on a bridge board. Fails with the board's cut
    // link when that connection ended before the line was written: the line is then never
    // written, to any board.
    boost::asio::awaitable<util::Result<void>> send_on_link(std::shared_ptr<DeviceHandle> handle, Link link,
                                                            std::string line);
    // A paced line, sent only while `holder` still holds the board; with `link`, only on that
    // connection to the board.
    boost::asio::awaitable<util::Result<void>> send_held(std::shared_ptr<DeviceHandle> handle, std::string line,
                                                         const std::optional<RunOwner>& holder,
                                                         std::optional<Link> link);
    // The configuration once the board's turn is held: the gates, the holder's hold, the lines
    // and the record of what was applied. Every line goes to the board on one connection:
    // `link`, else the one the firmware gate found the board verified on.
    boost::asio::awaitable<util::Result<void>> apply_in_turn(std::shared_ptr<DeviceHandle> handle, std::string id,
                                                             std::optional<std::string> chip,
                                                             boardconfig::DeviceConfigView view,
                                                             std::optional<RunOwner> holder, RunTurns::Turn& turn,
                                                             std::optional<Link> link = std::nullopt);

    const fernwick::release::FirmwareRelease release_;
    const std::filesystem::path cache_dir_;
    const std::optional<std::filesystem::path> override_image_;
    std::shared_ptr<const quillan::CsiProfile> profile_;
    std::shared_ptr<DeviceRegistry> registry_;
    std::shared_ptr<runtime::Locked<std::map<std::string, DetectedPort, std::less<>>>> detected_;
    std::shared_ptr<runtime::Locked<std::set<std::string, std::less<>>>> suspended_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    std::shared_ptr<runtime::Locked<std::map<std::string, Applied, std::less<>>>> applied_;
    const std::uint32_t baud_;
    const Timing timing_;
    PoolServices services_;
    // Keeps first attaches of one board to a single serial task, and an attach and the taking of
    // a port for flashing or recovery one after the other; taken before any other lock.
    std::mutex attach_mutex_;
    // Who each board's run belongs to, and whose turn it is to change it.
    RunTurns runs_;
};

// Gives a taken port back when it goes.
class Pool::PortHold {
public:
    PortHold(std::shared_ptr<Pool> pool, std::string port) : pool_(std::move(pool)), port_(std::move(port)) {}
    ~PortHold() { pool_->resume_port(port_); }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;
    const std::string& port() const { return port_; }

private:
    std::shared_ptr<Pool> pool_;
    std::string port_;
};

namespace device {

// "0a:1b:2c:3d:4e:5f".
std::string format_mac(const std::array<std::uint8_t, 6>& mac);

}  // namespace device

// The first of the two that is present.
std::optional<std::string> attached_mac(const std::optional<std::string>& usb_serial,
                                        const std::optional<std::string>& info_mac);

// The pause that follows a line on a board behind a USB-UART bridge; none on native USB.
std::optional<std::chrono::microseconds> bridge_pace(bool native_usb_jtag, std::uint32_t rate, std::string_view line,
                                                     milliseconds fixed = milliseconds(100));

// "6s", "400ms".
std::string duration_text(milliseconds d);

}  // namespace ostrel
