#pragma once
// A simulated `morrowfin` board as the host sees it on its console, independent of transport.
//
// SimBoard is the board's behaviour: it takes the bytes the host writes (feed), answers on
// its output callback, and runs its own clock on a worker thread (boot chatter, fault output,
// delayed replies, the frame stream of a capture run). PtyBoard (pty_board.hpp) puts it on a
// pseudo-terminal; attach_to_fake_port (below) puts it behind an in-memory FakePort.
//
// Console behaviour:
// - Input is split at line feeds; carriage returns are dropped and blank lines ignored. Every
//   line is recorded with its arrival time.
// - "info": the information block (every line configurable), after an optional delay.
// - "q": stops a capture run within milliseconds (unless the board is set to ignore it).
// - "set-log-mode --mode=<mode>": the log mode of the next run ("serialized" or "array-list").
// - "start": a capture run: in serialized mode a lone 0x00, a session header frame, then CSI
//   frames (wire format or the chip's legacy packet) with text log frames and optional lone
//   0x00s mixed in, at a configurable rate; in array-list mode text CSI array lines, each
//   ended by 0x00, or, with `defmt_frames`, the same lines as deferred-formatting log frames
//   (rzCOBS, each ended by 0x00) whose string table is the image defmt_image_for gives.
// - "restart": a reboot (boot chatter; a native board may re-enumerate, see PtyBoard).
// - Any other line (the configuration lines) is only recorded, optionally answered "OK".
// - Outside a run the console prints text lines ending in CR LF and never a 0x00.
// Fault personalities replace the firmware: silent, banner without END-INFO, USB-JTAG reset
// loop, halted after one USB-JTAG reset, ROM download mode, boot loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/board_sim/frame_encoder.hpp"
#include "support/defmt_image/defmt_image.hpp"

namespace boardsim {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Personality {
    Normal,
    Silent,        // prints nothing and answers nothing
    NoEndInfo,     // answers "info" with the banner and keys but no END-INFO
    ResetLoop,     // the ROM keeps printing USB-JTAG resets (rst:0x15 USB_UART_HPSYS)
    Halted,        // one USB-JTAG reset message, then nothing
    DownloadMode,  // the ROM waits for a download
    BootLoop,      // the ROM banner repeats every boot_loop_period
};

// "normal", "silent", "no-end-info", "reset-loop", "halted", "download-mode", "boot-loop".
std::optional<Personality> personality_from_name(std::string_view name);

enum class FrameFormat { Wire, Legacy };

struct BoardConfig {
    // Information block. `info_lines`, when set, replaces the whole block (banner to END-INFO)
    // line by line, for faulty blocks; otherwise it is built from the fields below, and an
    // empty optional field leaves its line out.
    std::string chip = "esp32c6";
    std::string firmware_version = "0.5.0";
    std::optional<std::string> name = std::string("sim-board");
    std::optional<std::string> mac = std::string("F0:F5:BD:01:02:03");
    std::optional<std::string> version = std::string("0.5.0");
    std::optional<std::string> protocol = std::string("4");
    std::optional<std::string> features = std::string("csi,uart");
    std::optional<std::string> log = std::string("text");
    std::optional<std::string> transport = std::string("uart");
    std::optional<std::string> baud = std::string("115200");
    std::optional<std::vector<std::string>> info_lines;
    std::vector<std::string> info_preamble;  // lines printed before the banner
    std::string line_end = "\r\n";
    milliseconds info_delay{0};
    int answer_from_request = 1;      // the first info request that gets an answer (1 = all)
    bool answer_only_after_restart = false;
    bool echo = false;     // echo each received line back
    bool reply_ok = false;  // answer configuration lines with "OK"
    bool ignores_stop = false;  // "q" is recorded but a run goes on (a board slow to stop)

    Personality personality = Personality::Normal;
    milliseconds boot_time{50};           // from reset to the console being ready
    milliseconds boot_loop_period{300};   // ResetLoop and BootLoop repeat this often

    // Native USB-Serial-JTAG port (vid 0x303A, serial = MAC) or a USB-UART bridge. A bridge
    // board is reset by the host on every open (PtyBoard sees the open); a native board keeps
    // running, with any capture run, across host reconnects.
    bool native = false;

    // The capture run.
    FrameFormat format = FrameFormat::Wire;
    double frames_per_second = 200;
    int burst = 1;             // frames per tick
    int text_every = 10;       // a text log frame after every N CSI frames (0: none)
    int lone_zero_every = 0;   // an empty frame (lone 0x00) after every N CSI frames (0: none)
    int samples = 128;         // CSI samples (signed bytes) per frame
    std::uint32_t session_id = 0x5EED;
    // Array-list mode: send each CSI line as a deferred-formatting log frame, the way boards
    // whose firmware logs in that encoding do, instead of as text.
    bool defmt_frames = false;
    // Wire format, for load generation: the run's CSI frames are built once (frame k carries
    // the records of frame k mod kStampedCycle), each leaves stamped with its send time
    // (stamp_now(), see StampedFrame) in its timestamp, and the frames of one tick leave in
    // one write.
    bool stamped = false;
};

inline constexpr std::uint32_t kStampedCycle = 64;

// The information block lines the configuration gives (without line ends).
std::vector<std::string> info_block_lines(const BoardConfig& config);

// The records of frame k of a run (k from 0), as the board builds them; tests compare decoded
// frames with these.
Envelope envelope_for(const BoardConfig& config, std::uint32_t k);
CsiReport report_for(const BoardConfig& config, std::uint32_t k);
SessionHeader session_header_for(const BoardConfig& config);
// The chip's legacy packet for frame k, raw (before COBS).
Bytes legacy_packet_for(const BoardConfig& config, std::uint32_t k);
// The text CSI array line for frame k (array-list mode).
std::string array_line_for(const BoardConfig& config, std::uint32_t k);
Mac mac_bytes(const BoardConfig& config);
// The same line as a deferred-formatting log statement: its arguments, its frame as it travels
// (rzCOBS and the ending 0x00), and the ELF image that carries the string table it refers to
// (what the local firmware directory holds as morrowfin-<chip>-defmt.elf).
defmtsim::CsiLine defmt_line_for(const BoardConfig& config, std::uint32_t k);
Bytes defmt_frame_for(const BoardConfig& config, std::uint32_t k);
Bytes defmt_image_for(const BoardConfig& config);

struct ReceivedLine {
    std::string text;
    Clock::time_point at;
};

class SimBoard {
public:
    // `output` writes to the host; it returns false when the bytes were lost.
    using Output = std::function<bool(std::span<const std::uint8_t>)>;

    explicit SimBoard(BoardConfig config, Output output = {});
    ~SimBoard();
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    void set_output(Output output);

    // Bytes from the host.
    void feed(std::span<const std::uint8_t> bytes);
    // Power-on or reset: a run stops and the board boots (chatter, then the console).
    void reset(std::string_view cause = "POWERON");
    // The host opened the port: a bridge board is reset through its RTS line.
    void host_opened();

    // Called (on the worker thread) when the board executes "restart"; PtyBoard uses it to
    // re-enumerate a native board.
    void on_restart(std::function<void()> hook);
    // Called with each line the host sends, as it arrives (on the caller of feed).
    void on_line(std::function<void(const std::string&)> observer);

    const BoardConfig& config() const { return config_; }
    void update_config(const std::function<void(BoardConfig&)>& change);

    // ---- What happened ------------------------------------------------------------------
    std::vector<ReceivedLine> received() const;
    // Lines other than info, q, start, restart and set-log-mode: the configuration lines.
    std::vector<ReceivedLine> config_lines() const;
    bool wait_for_line(std::string_view text, milliseconds limit) const;
    // Waits until no boot is under way (the console is up, or the firmware never brings it up).
    bool wait_settled(milliseconds limit) const;
    bool running() const;
    std::string log_mode() const;
    int info_requests() const;
    int restarts() const;
    int resets() const;
    std::uint64_t frames_sent() const;  // CSI frames of runs, written or not
    bool wait_frames(std::uint64_t count, milliseconds limit) const;

private:
    void worker();
    void handle_line_locked(std::string line, std::vector<Bytes>& out);
    void boot_locked(std::string_view cause, std::vector<Bytes>& out);
    void emit_line_locked(std::string_view text, std::vector<Bytes>& out) const;
    void stream_tick_locked(std::vector<Bytes>& out);
    void send(const std::vector<Bytes>& chunks);

    BoardConfig config_;
    Output output_;
    std::function<void()> restart_hook_;
    std::function<void(const std::string&)> line_observer_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::thread thread_;
    bool stop_ = false;

    std::string partial_;  // an input line not yet ended
    std::size_t pending_lines_ = 0;  // line ends seen but not yet handled by the worker
    std::size_t handled_ = 0;        // received_ lines the worker has handled
    std::optional<std::string> boot_cause_;
    bool restart_requested_ = false;
    std::vector<ReceivedLine> received_;
    std::string log_mode_ = "serialized";
    bool running_ = false;
    bool booted_ = false;
    Clock::time_point ready_at_{};
    std::optional<Clock::time_point> next_frame_at_;
    std::optional<Clock::time_point> next_fault_at_;
    std::vector<std::pair<Clock::time_point, Bytes>> delayed_;
    std::uint32_t frame_k_ = 0;
    std::vector<StampedFrame> stamped_;  // the prebuilt frames of a stamped run
    std::uint64_t frames_sent_ = 0;
    int info_requests_ = 0;
    int restarts_ = 0;
    int resets_ = 0;
};

}  // namespace boardsim
