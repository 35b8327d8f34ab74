#pragma once
// The CSI self-test: one board emits, the others sniff, all on one radio plan every board
// supports; the test counts the frames each sniffer delivers in a fixed window, prints a
// small report and a verdict, and ends. It needs no agent: it builds a pool of its own and
// drives it board by board from one task.
//
// Everything it reports is printed as plain lines on standard output, not as log events.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "boardconfig/capabilities.hpp"
#include "boardconfig/device_config.hpp"
#include "capture/port_detect.hpp"
#include "daemon/args.hpp"
#include "pool/pool.hpp"
#include "runtime/broadcast.hpp"
#include "util/error.hpp"

namespace ostrel::selftest {

using std::chrono::milliseconds;

// What the probe concluded about the emitting board's firmware.
enum class FirmwareFlavor { VelkCurrent, VelkPreRename, Public, Indeterminate };

// The text printed for a flavour.
std::string_view flavor_text(FirmwareFlavor flavor);

// WiFi mode names that replace the ones the test would choose.
struct ModeOverrides {
    std::optional<std::string> tx;
    std::optional<std::string> rx;
};

// One identified board under test.
struct Board {
    std::string id;
    std::string port;
    std::optional<std::string> chip;
    bool is_tx = false;
};

// The intervals of the test. The defaults are the program's; tests shorten them.
struct Timing {
    milliseconds second{1000};  // one second of the capture window
};

// The probe waits, in milliseconds.
inline constexpr std::uint64_t kVersionWaitMs = 800;
inline constexpr std::uint64_t kInfoWaitMs = 1200;
inline constexpr std::uint64_t kSetWifiWaitMs = 800;

// Where the printed lines go; each call is one line without its line end.
using Printer = std::function<void(const std::string& line)>;
// Writes each line with a line feed to standard output and flushes.
Printer stdout_printer();

// The test's options as the command line gives them.
struct Options {
    std::optional<std::string> tx;
    std::vector<std::string> rx;
    std::uint64_t capture_secs = 5;
    bool flash = false;
    ModeOverrides modes;
};

// What the test uses of the device pool, one operation at a time. The members call the pool;
// tests replace some of them.
class Devices {
public:
    explicit Devices(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    virtual ~Devices() = default;

    // The port's entry in the system's port list, nothing when it is not listed.
    virtual std::optional<tessaline::supervisor::PortInfo> probe_port(const std::string& port);
    virtual void note_detected(std::string id, std::string port, std::optional<std::string> mac, bool native);
    virtual boost::asio::awaitable<util::Result<std::string>> probe_cli(std::string port, std::string command,
                                                                        std::uint64_t wait_ms);
    // The standard image, at the flasher's default link rate, without erasing first.
    virtual boost::asio::awaitable<util::Result<void>> flash(std::string id, std::shared_ptr<ProgressSink> sink);
    virtual boost::asio::awaitable<util::Result<DeviceIdentity>> identify(std::string id);
    virtual boost::asio::awaitable<util::Result<void>> apply_config(std::string id,
                                                                    boardconfig::DeviceConfigView view,
                                                                    std::optional<std::string> chip);
    virtual boost::asio::awaitable<util::Result<void>> start_run(std::string id);
    virtual boost::asio::awaitable<util::Result<runtime::Broadcast<Frame>::Receiver>> subscribe_csi(std::string id);
    virtual boost::asio::awaitable<void> stop_run(std::string id);

    const std::shared_ptr<Pool>& pool() const { return pool_; }

protected:
    std::shared_ptr<Pool> pool_;
};

// The flash progress as lines on the printer: one each time the percentage grew by 10 points
// or more since the last line.
class StdoutProgress final : public ProgressSink {
public:
    explicit StdoutProgress(Printer print) : print_(std::move(print)) {}
    void set(float fraction) override;

private:
    Printer print_;
    std::uint8_t last_printed_ = 0;
};

// The frames of one sniffing board, as its subscription delivers them.
struct RxTap {
    std::string port;
    runtime::Broadcast<Frame>::Receiver frames;
};

// Takes every frame the subscription holds at this moment, without waiting, and returns how
// many there were; frames that a lag lost count too (they reached the host). Taken at the start
// and at the end of the capture window, it counts exactly the frames the board delivered in the
// window, however long the boards around it took to start and to stop.
std::uint64_t take_frames(runtime::Broadcast<Frame>::Receiver& frames);

// Reads the emitting board's firmware flavour through console probes on its port. Never fails.
boost::asio::awaitable<FirmwareFlavor> probe_flavor(Devices& devices, std::string tx_port);

// The chip name of an information reply: the first trimmed line that begins with "chip=", the
// rest trimmed and lower-cased; empty when there is none.
std::string chip_from_info_reply(std::string_view reply);

// The configurations for the emitting and the sniffing boards.
boardconfig::DeviceConfigView tx_config(const std::optional<boardconfig::UniformRadio>& plan,
                                        const std::optional<std::string>& chip,
                                        const std::optional<std::string>& mode_override);
boardconfig::DeviceConfigView rx_config(const std::optional<boardconfig::UniformRadio>& plan,
                                        const std::optional<std::string>& chip,
                                        const std::optional<std::string>& mode_override);

// "None", or Some("text") with the text in its one-line debug form.
std::string optional_text(const std::optional<std::string>& text);
// ["a", "b"].
std::string list_text(const std::vector<std::string>& items);
// "[RX port] n frames in s s (r fps)".
std::string result_line(std::string_view port, std::uint64_t frames, std::uint64_t secs);
// Why the emitting board did not run: the step of it that failed first, or its port being given
// as a sniffer too (the sniffer's configuration then replaces the emitter's).
enum class TxNotRun { Identify, ApplyConfig, StartRun, AlsoAnRx };

// The verdict sentence for a total and a flavour. When the emitter did not run the verdict names
// its failure, with frames or without: frames then show no emitter, and their absence says
// nothing about the firmware or the radio.
std::string verdict(std::uint64_t total, FirmwareFlavor flavor, std::optional<TxNotRun> tx_not_run = std::nullopt);

// The whole test on a pool the caller built. Succeeds once the verdict is printed, whatever
// it says.
boost::asio::awaitable<util::Result<void>> run(Devices& devices, Options options, Printer print = stdout_printer(),
                                               Timing timing = {});

// The mode as the command line chooses it: builds its own pool from the settings (the
// firmware source, `cache_dir`, the override image, the serial rate), then runs the test.
boost::asio::awaitable<util::Result<void>> run_mode(const Args& args, const std::filesystem::path& cache_dir);

}  // namespace ostrel::selftest
