/*
 * Plays the firmware of a simulated board on one worker thread, fed with host input by other
 * threads. feed() and reset() only record what happened and wake the worker, which boots, answers
 * lines, streams frames and serves deadlines in a fixed order per pass. It gathers the output as
 * chunks and hands them to the output callback with the lock released. One mutex guards the whole
 * state, and methods ending in _locked expect the caller to hold it. Frame contents are computed
 * from the configuration and the frame index k alone, so a test can rebuild what a run sent.
 */
#include "support/board_sim/sim_board.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace boardsim {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_he_chip(const BoardConfig& c) {
    const auto chip = lower(c.chip);
    return chip == "esp32c5" || chip == "esp32c6";
}

// The comparison ignores case; a chip name not listed here falls back to the plain ESP32.
WireChip wire_chip(const BoardConfig& c) {
    const auto chip = lower(c.chip);
    if (chip == "esp32s2") return WireChip::Esp32S2;
    if (chip == "esp32s3") return WireChip::Esp32S3;
    if (chip == "esp32c3") return WireChip::Esp32C3;
    if (chip == "esp32c5") return WireChip::Esp32C5;
    if (chip == "esp32c6") return WireChip::Esp32C6;
    return WireChip::Esp32;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string rom_banner(const BoardConfig& c) { return "ESP-ROM:" + lower(c.chip) + "-20220919"; }

// Unsigned arithmetic, reduced to a signed byte: k=1, i=2 gives 7+6=13, while k=20, i=0 gives 140,
// which is stored as -116.
std::int8_t sample_value(std::uint32_t k, int i) { return static_cast<std::int8_t>((k * 7 + static_cast<std::uint32_t>(i) * 3) % 256); }

std::vector<std::int8_t> samples_for(const BoardConfig& c, std::uint32_t k) {
    // A negative sample count yields an empty vector instead of a huge size.
    std::vector<std::int8_t> out(static_cast<std::size_t>(std::max(c.samples, 0)));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = sample_value(k, static_cast<int>(i));
    return out;
}

}  // namespace

// The match is exact, case included; an unknown name gives nullopt and leaves the error to the
// caller.
std::optional<Personality> personality_from_name(std::string_view name) {
    static const std::pair<std::string_view, Personality> kNames[] = {
        {"normal", Personality::Normal},         {"silent", Personality::Silent},
        {"no-end-info", Personality::NoEndInfo}, {"reset-loop", Personality::ResetLoop},
        {"halted", Personality::Halted},         {"download-mode", Personality::DownloadMode},
        {"boot-loop", Personality::BootLoop}};
    for (auto [n, p] : kNames)
        if (n == name) return p;
    return std::nullopt;
}

std::vector<std::string> info_block_lines(const BoardConfig& c) {
    std::vector<std::string> lines = c.info_preamble;
    // Explicit lines replace the whole generated block, its END-INFO included, so the NoEndInfo
    // personality changes nothing here. The preamble still comes first.
    if (c.info_lines) {
        lines.insert(lines.end(), c.info_lines->begin(), c.info_lines->end());
        return lines;
    }
    lines.push_back("MORROWFIN/" + c.firmware_version);
    // An unset value leaves its key out entirely, whereas an empty one would still print "key=".
    // The chip line has no such switch.
    auto key = [&](const char* k, const std::optional<std::string>& v) {
        if (v) lines.push_back(std::string(k) + "=" + *v);
    };
    key("name", c.name);
    key("mac", c.mac);
    lines.push_back("chip=" + c.chip);
    key("version", c.version);
    key("protocol", c.protocol);
    key("features", c.features);
    key("log", c.log);
    key("transport", c.transport);
    key("baud", c.baud);
    if (c.personality != Personality::NoEndInfo) lines.push_back("END-INFO");
    return lines;
}

// Gives all zeros when the MAC is unset or does not parse as six colon-separated hex pairs.
Mac mac_bytes(const BoardConfig& c) {
    Mac m{};
    if (!c.mac) return m;
    unsigned v[6];
    // A partial match leaves the rest of v unset, so nothing is copied unless all six fields were
    // read.
    if (std::sscanf(c.mac->c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
        for (int i = 0; i < 6; ++i) m[i] = static_cast<std::uint8_t>(v[i]);
    return m;
}

// The identity part is the same for every frame of a board; only the sequence number depends on k.
// The start command overwrites that number with 0 for the session header.
Envelope envelope_for(const BoardConfig& c, std::uint32_t k) {
    Envelope e;
    e.node_id = mac_bytes(c);
    e.session_id = c.session_id;
    e.source = Source::EspVendor;
    e.stream_seq = k + 1;  // the session header is 0
    return e;
}

SessionHeader session_header_for(const BoardConfig& c) {
    SessionHeader h;
    h.chip = wire_chip(c);
    unsigned a = 0, b = 0, p = 0;
    // Fields that do not parse keep their 0, and text after the third number is ignored: "1.2"
    // gives 1, 2, 0.
    std::sscanf(c.firmware_version.c_str(), "%u.%u.%u", &a, &b, &p);
    h.firmware = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(p)};
    h.header_value = 0x0102030405060708ULL;
    h.wall_clock_anchor = 1'765'000'000'000ULL;
    return h;
}

// Values cycle so that frames differ yet stay predictable: k=25 has a peer address ending in 1,
// rssi -45, timestamp 1,250,000 and sig_len 125. Timestamps advance 10 ms per frame whatever rate
// the board really streams at.
CsiReport report_for(const BoardConfig& c, std::uint32_t k) {
    const Mac peer = {0x24, 0x0A, 0xC4, 0x00, 0x00, static_cast<std::uint8_t>(k % 4)};
    CsiReport r;
    r.timestamp_us = 1'000'000ULL + 10'000ULL * k;
    r.rssi = static_cast<std::int8_t>(-40 - static_cast<int>(k % 20));
    r.noise_floor = -92;
    r.channel = 6;
    r.secondary_channel = Secondary::None;
    r.channel_bandwidth = Width::Mhz20;
    r.mcs = 7;
    r.stbc = false;
    r.sgi = false;
    r.n_rx = 1;
    r.n_ss = 1;
    r.antenna = 0;
    r.sig_len = static_cast<std::uint16_t>(100 + k % 50);
    r.rx_state = 0;
    r.not_sounding = true;
    r.aggregation = false;
    // Truncated to 16 bits, so it starts again at 0 after 65,536 frames.
    r.sequence_number = static_cast<std::uint16_t>(k);
    if (is_he_chip(c)) {
        r.ppdu = Ppdu::HeSu;
        HeRx he;
        he.rate = 11;
        he.cur_bb_format = 1;
        he.rx_channel_estimate_info_vld = true;
        he.rx_channel_estimate_len = static_cast<std::uint16_t>(c.samples);
        he.dump_len = static_cast<std::uint16_t>(c.samples);
        he.rxmatch = 0b1010;
        r.vendor = he;
    } else {
        r.ppdu = Ppdu::Ht;
        r.vendor = ClassicRx{11, 1, true, false, 0};
    }
    r.stimulus = Ambient{peer};
    // The last field is laid out like the 802.11 sequence control: a 12-bit sequence number above
    // four fragment bits. k=5 gives 80, and the modulo keeps the shifted value within 16 bits.
    r.mac_header = MacHeader{0x0208, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, peer, peer,
                             static_cast<std::uint16_t>((k % 4096) << 4)};
    r.payload = Samples{0, is_he_chip(c) ? 25u : 2u, false, samples_for(c, k)};
    return r;
}

// Carries the same rssi, timestamp, peer and samples as report_for() for the same k, so both
// formats can be checked against one expectation. The layout follows the chip: the C5 and C6 have
// their own, and other names take PacketA.
Bytes legacy_packet_for(const BoardConfig& c, std::uint32_t k) {
    auto fill = [&](LegacyCommon& p) {
        p.mac = {0x24, 0x0A, 0xC4, 0x00, 0x00, static_cast<std::uint8_t>(k % 4)};
        p.rssi = -40 - static_cast<int>(k % 20);
        // 32-bit arithmetic, unlike the 64-bit timestamp in report_for(): from k=429,397 on the
        // value has wrapped.
        p.timestamp = 1'000'000U + 10'000U * k;
        p.rate = 11;
        p.noise_floor = -92;
        p.sig_len = 100 + k % 50;
        p.rx_state = 0;
        p.channel = 6;
        p.sequence_number = static_cast<std::uint16_t>(k);
        p.data_format = 1;  // HtBw20
        p.csi_data = samples_for(c, k);
        // Taken from the vector rather than from the configuration, so length and data agree even
        // for a negative sample count.
        p.csi_data_len = static_cast<std::uint16_t>(p.csi_data.size());
    };
    const auto chip = lower(c.chip);
    if (chip == "esp32c5") {
        PacketBc5 p;
        fill(p);
        p.cur_bb_format = 1;
        p.dump_len = p.csi_data_len;
        return encode_packet_bc5_raw(p);
    }
    if (chip == "esp32c6") {
        PacketBc6 p;
        fill(p);
        p.cur_bb_format = 1;
        p.dump_len = p.csi_data_len;
        p.sigb_len = 2;
        return encode_packet_bc6_raw(p);
    }
    PacketA p;
    fill(p);
    p.sig_mode = 1;
    p.mcs = 7;
    p.smoothing = 1;
    p.not_sounding = 1;
    return encode_packet_a_raw(p);
}

// The same values as text. With two samples, k=1 gives
// "[1,-41,11,-92,6,1010000,101,0,0,2,[7,10],MAC]", where a board without a MAC prints zeros in its
// place.
std::string array_line_for(const BoardConfig& c, std::uint32_t k) {
    const auto values = samples_for(c, k);
    std::string line = "[" + std::to_string(k % 65536) + "," + std::to_string(-40 - static_cast<int>(k % 20)) +
                       ",11,-92,6," + std::to_string(1'000'000U + 10'000U * k) + "," + std::to_string(100 + k % 50) +
                       ",0,0," + std::to_string(values.size()) + ",[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) line += ",";
        line += std::to_string(values[i]);
    }
    line += "]," + c.mac.value_or("00:00:00:00:00:00") + "]";
    return line;
}

// The fields of array_line_for() before formatting; the two must stay in step so that a decoded
// frame matches the text line for the same k.
defmtsim::CsiLine defmt_line_for(const BoardConfig& c, std::uint32_t k) {
    defmtsim::CsiLine l;
    l.seq = static_cast<std::uint16_t>(k % 65536);
    l.rssi = static_cast<std::int8_t>(-40 - static_cast<int>(k % 20));
    l.rate = 11;
    l.noise_floor = -92;
    l.channel = 6;
    l.timestamp = 1'000'000U + 10'000U * k;
    l.sig_len = static_cast<std::uint16_t>(100 + k % 50);
    l.values = samples_for(c, k);
    l.mac = c.mac.value_or("00:00:00:00:00:00");
    return l;
}

Bytes defmt_frame_for(const BoardConfig& c, std::uint32_t k) {
    return defmtsim::to_wire(defmtsim::csi_line_frame(defmt_line_for(c, k)));
}

// The configuration is not used: the string table is the same for every board, so one image serves
// them all.
Bytes defmt_image_for(const BoardConfig&) { return defmtsim::build_image(defmtsim::csi_line_entries()); }

SimBoard::SimBoard(BoardConfig config, Output output) : config_(std::move(config)), output_(std::move(output)) {
    // Started in the body, once config_ and output_ have been initialised, because the worker
    // reads them straight away.
    thread_ = std::thread([this] { worker(); });
}

SimBoard::~SimBoard() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the worker cannot miss it between testing its condition and going
        // to sleep. The join then waits for any output callback still in progress, so a callback
        // that blocks holds up destruction.
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void SimBoard::set_output(Output output) {
    // The worker copies the callback before it sends, so a batch already on its way still goes to
    // the old one.
    std::lock_guard lock(mutex_);
    output_ = std::move(output);
}

// The hook runs on the worker thread with the lock released, so it may call the board's methods,
// but it must not destroy the board: the destructor joins that very thread.
void SimBoard::on_restart(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    restart_hook_ = std::move(hook);
}

void SimBoard::on_line(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(mutex_);
    line_observer_ = std::move(observer);
}

// The change runs with the lock held, so it must not call the board's own locking methods. A
// stamped run in progress keeps the frames it built at "start" and picks up new contents only with
// the next one.
void SimBoard::update_config(const std::function<void(BoardConfig&)>& change) {
    std::lock_guard lock(mutex_);
    change(config_);
}

// Lines are put together across calls: "in" followed by "fo\r\n" records "info". Carriage returns
// are dropped wherever they stand, and empty lines are not recorded.
void SimBoard::feed(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> lines;
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (std::uint8_t b : bytes) {
            if (b == '\n') {
                if (!partial_.empty()) {
                    lines.push_back(partial_);
                    received_.push_back(ReceivedLine{std::exchange(partial_, {}), now});
                }
                // Counts only to wake the worker, which finds its work through handled_ and then
                // sets this back to 0.
                pending_lines_++;
            } else if (b != '\r') {
                partial_.push_back(static_cast<char>(b));
            }
        }
        // Copied here and called after the lock is released, on the feeding thread, so an observer
        // may query the board.
        observer = line_observer_;
        changed_.notify_all();
    }
    if (observer)
        for (const auto& l : lines) observer(l);
}

void SimBoard::reset(std::string_view cause) {
    std::lock_guard lock(mutex_);
    // Only a request: the worker does the boot. Two resets before it gets there make one boot,
    // with the later cause.
    boot_cause_ = std::string(cause);
    changed_.notify_all();
}

void SimBoard::host_opened() {
    if (config().native) return;
    reset("POWERON");
}

std::vector<ReceivedLine> SimBoard::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Filters a copy of the record, which also holds lines that arrived while the board was booting
// and were ignored. The log mode command is matched by its prefix because it carries an argument.
std::vector<ReceivedLine> SimBoard::config_lines() const {
    std::vector<ReceivedLine> out;
    for (auto& l : received()) {
        if (l.text == "info" || l.text == "q" || l.text == "start" || l.text == "restart" ||
            l.text.starts_with("set-log-mode"))
            continue;
        out.push_back(l);
    }
    return out;
}

// Searches everything received so far, so an earlier occurrence satisfies it at once. A match
// means the line arrived, not that the worker has acted on it.
bool SimBoard::wait_for_line(std::string_view text, milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return std::any_of(received_.begin(), received_.end(), [&](const ReceivedLine& l) { return l.text == text; });
    });
}

// Settled means that no boot is requested and no console is awaited. Personalities that bring up
// no console count as settled right after their boot.
bool SimBoard::wait_settled(milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !boot_cause_ && ready_at_ == Clock::time_point{}; });
}

bool SimBoard::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::string SimBoard::log_mode() const {
    std::lock_guard lock(mutex_);
    return log_mode_;
}

int SimBoard::info_requests() const {
    std::lock_guard lock(mutex_);
    return info_requests_;
}

int SimBoard::restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

int SimBoard::resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

std::uint64_t SimBoard::frames_sent() const {
    std::lock_guard lock(mutex_);
    return frames_sent_;
}

// The count runs over the board's whole life, not one run, and rises when a frame is built,
// shortly before the output callback gets it.
bool SimBoard::wait_frames(std::uint64_t count, milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return frames_sent_ >= count; });
}

void SimBoard::emit_line_locked(std::string_view text, std::vector<Bytes>& out) const {
    Bytes b = bytes_of(text);
    b.insert(b.end(), config_.line_end.begin(), config_.line_end.end());
    out.push_back(std::move(b));
}

// Drops the run, a scheduled fault and any delayed "info" reply; the received lines and the
// counters carry on.
void SimBoard::boot_locked(std::string_view cause, std::vector<Bytes>& out) {
    ++resets_;
    running_ = false;
    next_frame_at_.reset();
    next_fault_at_.reset();
    delayed_.clear();
    booted_ = false;
    // Zero stands for "no console coming". The personalities that return early below leave it so,
    // and their input is then discarded.
    ready_at_ = {};
    const auto now = Clock::now();
    const std::string rst = cause == "POWERON" ? "rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)"
                                               : "rst:0xc (SW_CPU_RESET),boot:0xc (SPI_FAST_FLASH_BOOT)";
    switch (config_.personality) {
        case Personality::Silent:
            return;
        case Personality::ResetLoop:
        case Personality::BootLoop:
            // Due at once, so the first fault text does not wait for a full period.
            next_fault_at_ = now;
            return;
        case Personality::Halted:
            emit_line_locked(rom_banner(config_), out);
            emit_line_locked("rst:0x15 (USB_UART_HPSYS),boot:0x1f (SPI_FAST_FLASH_BOOT)", out);
            return;
        case Personality::DownloadMode:
            emit_line_locked(rom_banner(config_), out);
            emit_line_locked("rst:0x1 (POWERON),boot:0x4 (DOWNLOAD(USB/UART0))", out);
            emit_line_locked("waiting for download", out);
            return;
        case Personality::Normal:
        case Personality::NoEndInfo:
            break;
    }
    emit_line_locked(rom_banner(config_), out);
    emit_line_locked("Build:Sep 19 2022", out);
    emit_line_locked(rst, out);
    emit_line_locked("SPIWP:0xee", out);
    emit_line_locked("mode:DIO, clock div:2", out);
    emit_line_locked("load:0x40875720,len:0x1804", out);
    emit_line_locked("entry 0x4086c410", out);
    emit_line_locked("I (23) boot: ESP-IDF v5.3 2nd stage bootloader", out);
    // Until the worker passes this time, lines from the host are discarded.
    ready_at_ = now + config_.boot_time;
}

void SimBoard::handle_line_locked(std::string line, std::vector<Bytes>& out) {
    // Booting, or no firmware console at all: the line goes nowhere.
    const bool console_up = booted_ && (config_.personality == Personality::Normal ||
                                        config_.personality == Personality::NoEndInfo);
    // The worker has already counted the line as handled, so it is not replayed once the console
    // is up.
    if (!console_up) return;
    if (config_.echo) emit_line_locked(line, out);
    if (line == "q") {
        if (config_.ignores_stop) return;
        running_ = false;
        next_frame_at_.reset();
        return;
    }
    if (line == "restart") {
        ++restarts_;
        // Only noted here: the hook has to run without the lock, and pending output has to go out
        // before it, which worker() sees to.
        restart_requested_ = true;
        return;
    }
    if (line == "info") {
        ++info_requests_;
        // Unanswered requests count as well: with a threshold of 3 the first two stay silent.
        // Reboots do not start the count again.
        if (info_requests_ < config_.answer_from_request) return;
        if (config_.answer_only_after_restart && restarts_ == 0) return;
        std::vector<Bytes> reply;
        for (const auto& l : info_block_lines(config_)) emit_line_locked(l, reply);
        // Joined into one chunk, so the block reaches the output in a single call.
        Bytes joined;
        for (auto& r : reply) joined.insert(joined.end(), r.begin(), r.end());
        if (config_.info_delay.count() > 0) {
            // The text is fixed now, with the present configuration; only its delivery waits.
            delayed_.emplace_back(Clock::now() + config_.info_delay, std::move(joined));
        } else {
            out.push_back(std::move(joined));
        }
        return;
    }
    if (line.starts_with("set-log-mode")) {
        const auto at = line.find("--mode=");
        if (at != std::string::npos) {
            const auto end = line.find(' ', at);
            // 7 is the length of "--mode=". In "set-log-mode --mode=serialized" the option starts
            // at 13, so the mode is read from 20 up to the next space or the end. Without the
            // option the old mode stays.
            log_mode_ = line.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
        }
        if (config_.reply_ok) emit_line_locked("OK", out);
        return;
    }
    if (line == "start") {
        running_ = true;
        // Each run numbers its frames from 0 again, while frames_sent_ keeps counting.
        frame_k_ = 0;
        next_frame_at_ = Clock::now();
        stamped_.clear();
        // Builds one cycle of frames in advance, so that a tick only has to stamp and copy them.
        // Array-list runs and legacy packets are built frame by frame instead.
        if (config_.stamped && config_.format == FrameFormat::Wire && log_mode_ != "array-list") {
            for (std::uint32_t k = 0; k < kStampedCycle; ++k)
                stamped_.emplace_back(envelope_for(config_, k), report_for(config_, k));
        }
        if (log_mode_ != "array-list") {
            out.push_back(Bytes{0x00});  // resynchronises the host's frame reader
            if (config_.format == FrameFormat::Wire) {
                Envelope e = envelope_for(config_, 0);
                // The header takes sequence number 0; the first CSI frame, k=0, follows with 1.
                e.stream_seq = 0;
                out.push_back(to_frame(encode_session_header_raw(e, session_header_for(config_))));
            }
        }
        return;
    }
    if (config_.reply_ok) emit_line_locked("OK", out);
}

// Appends every frame that is due to out; sending is left to the worker.
void SimBoard::stream_tick_locked(std::vector<Bytes>& out) {
    if (!running_ || !next_frame_at_) return;
    const auto now = Clock::now();
    // The lower bound avoids a division by zero: a rate of 0 becomes one tick in 1,000 seconds. A
    // rate of 200 gives 5 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / std::max(config_.frames_per_second, 0.001)));
    // Far behind (a stalled worker): start afresh instead of a flood of catch-up frames.
    if (now - *next_frame_at_ > std::chrono::seconds(1)) next_frame_at_ = now;
    // A stamped run writes everything of this tick at once, into one chunk.
    const bool stamped = !stamped_.empty();
    // Index of the chunk a stamped tick will fill. Chunks already in out, such as the session
    // header, stay separate.
    const std::size_t chunk = out.size();
    const std::uint32_t stamp = stamped ? stamp_now() : 0;
    auto emit = [&](Bytes&& bytes) {
        if (!stamped) return out.push_back(std::move(bytes));
        // Created on first use, so a tick with nothing due adds no empty chunk.
        if (out.size() == chunk) out.emplace_back();
        out[chunk].insert(out[chunk].end(), bytes.begin(), bytes.end());
    };
    // The deadline moves on by whole periods rather than from now, so a late wake-up does not
    // lower the average rate: 12 ms late with a 5 ms period, the ticks at 0, 5 and 10 ms are all
    // made up for.
    while (*next_frame_at_ <= now) {
        // The burst multiplies the rate: 200 ticks a second with a burst of 4 make 800 frames.
        for (int b = 0; b < std::max(config_.burst, 1); ++b) {
            const std::uint32_t k = frame_k_++;
            ++frames_sent_;
            // Array-list runs leave the loop body early, so they carry neither text frames nor
            // lone zeros.
            if (log_mode_ == "array-list" && config_.defmt_frames) {
                emit(defmt_frame_for(config_, k));
                continue;
            }
            if (log_mode_ == "array-list") {
                Bytes f = bytes_of(array_line_for(config_, k));
                f.push_back(0x00);
                emit(std::move(f));
                continue;
            }
            if (stamped) {
                // Stamped in place and then copied into the chunk, so the same entry can be
                // stamped anew on the next lap.
                StampedFrame& f = stamped_[k % stamped_.size()];
                f.stamp(stamp);
                if (out.size() == chunk) out.emplace_back();
                out[chunk].insert(out[chunk].end(), f.bytes().begin(), f.bytes().end());
            } else if (config_.format == FrameFormat::Wire) {
                emit(to_frame(encode_csi_report_raw(envelope_for(config_, k), report_for(config_, k))));
            } else {
                emit(to_frame(legacy_packet_for(config_, k)));
            }
            if (config_.lone_zero_every > 0 && (k + 1) % static_cast<std::uint32_t>(config_.lone_zero_every) == 0)
                emit(Bytes{0x00});
            // Last: with a text frame after every CSI frame, the run always ends on one.
            if (config_.text_every > 0 && (k + 1) % static_cast<std::uint32_t>(config_.text_every) == 0) {
                Bytes t = bytes_of("I (" + std::to_string(10'000 + k) + ") csi: " + std::to_string(k + 1) +
                                   " frames streamed\r\n");
                t.push_back(0x00);
                emit(std::move(t));
            }
        }
        *next_frame_at_ += period;
    }
}

// Call it without the lock. The callback may block on a host that does not read, and feed() and
// reset() have to keep working meanwhile.
void SimBoard::send(const std::vector<Bytes>& chunks) {
    Output output;
    {
        std::lock_guard lock(mutex_);
        output = output_;
    }
    if (!output) return;
    for (const auto& c : chunks) output(c);
}

void SimBoard::worker() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        std::vector<Bytes> out;
        const auto now = Clock::now();
        // A reset comes before the waiting lines, so these meet a board that is booting and are
        // dropped.
        if (boot_cause_) {
            const std::string cause = std::exchange(boot_cause_, std::nullopt).value();
            boot_locked(cause, out);
        }
        if (!booted_ && ready_at_ != Clock::time_point{} && now >= ready_at_) {
            booted_ = true;
            ready_at_ = {};
            emit_line_locked("I (120) morrowfin: console ready", out);
        }
        // Lines that arrived: the recorded ones not yet handled.
        pending_lines_ = 0;
        while (handled_ < received_.size()) handle_line_locked(received_[handled_++].text, out);
        if (restart_requested_) {
            restart_requested_ = false;
            auto hook = restart_hook_;
            if (hook) {
                // The replies collected so far go out first, since the hook may take the port
                // away. A reset() made during the hook stays in boot_cause_ for the next pass.
                lock.unlock();
                send(out);
                out.clear();
                hook();
                lock.lock();
            }
            boot_locked("SW_CPU_RESET", out);
        }
        for (auto it = delayed_.begin(); it != delayed_.end();) {
            if (it->first <= now) {
                out.push_back(std::move(it->second));
                it = delayed_.erase(it);
            } else {
                ++it;
            }
        }
        // Repeats every boot_loop_period until a boot clears the deadline; only the boot loop adds
        // the panic message.
        if (next_fault_at_ && *next_fault_at_ <= now) {
            emit_line_locked(rom_banner(config_), out);
            if (config_.personality == Personality::ResetLoop) {
                emit_line_locked("rst:0x15 (USB_UART_HPSYS),boot:0x1f (SPI_FAST_FLASH_BOOT)", out);
            } else {
                emit_line_locked("rst:0xc (RTC_SW_CPU_RST),boot:0xc (SPI_FAST_FLASH_BOOT)", out);
                emit_line_locked("Guru Meditation Error: Core  0 panic'ed (Load access fault). Exception was unhandled.",
                                 out);
            }
            *next_fault_at_ = now + config_.boot_loop_period;
        }
        // Comes after the lines and boots, so a "start" streams its first burst in this same pass,
        // behind the session header, and a reboot has already ended the run.
        stream_tick_locked(out);

        // Sleeps until the earliest deadline, but for a second at most.
        Clock::time_point wake = now + std::chrono::seconds(1);
        if (!booted_ && ready_at_ != Clock::time_point{}) wake = std::min(wake, ready_at_);
        for (auto& d : delayed_) wake = std::min(wake, d.first);
        if (next_fault_at_) wake = std::min(wake, *next_fault_at_);
        if (running_ && next_frame_at_) wake = std::min(wake, *next_frame_at_);

        if (!out.empty()) {
            lock.unlock();
            send(out);
            lock.lock();
        }
        // Wakes the wait_ methods as well, whose conditions may have changed in this pass.
        changed_.notify_all();
        // Notifications that came while the lock was released for sending found nobody waiting, so
        // the flags are tested again before sleeping.
        if (stop_ || boot_cause_ || pending_lines_ > 0 || restart_requested_) continue;
        changed_.wait_until(lock, wake, [&] { return stop_ || boot_cause_ || pending_lines_ > 0; });
    }
}

}  // namespace boardsim
