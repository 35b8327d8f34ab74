#pragma once
// The simulated board's side of the frame stream: the compact binary writer, COBS encoding,
// and the records a board sends (wire format version 1 and the legacy per-chip packets).
//
// Written from the format description, independently of the daemon's decoders, and pinned
// by byte sequences in its own tests, so that a misunderstanding shared by both sides cannot
// pass unnoticed.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace boardsim {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

// Appends fields in the compact binary encoding.
class BinWriter {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void i8(std::int8_t v) { out_.push_back(static_cast<std::uint8_t>(v)); }
    void boolean(bool v) { out_.push_back(v ? 1 : 0); }
    // Unsigned variable-length integer (u16, u32, u64 alike): 7 bits a byte, low group first.
    void uvar(std::uint64_t v);
    // Zigzag-mapped signed integer (i16, i32).
    void svar(std::int64_t v);
    void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    void mac(const Mac& m) { raw(m); }
    // Option tag: 0 absent, 1 present (the value follows).
    void tag(bool present) { out_.push_back(present ? 1 : 0); }
    // Enumeration variant index.
    void variant(std::uint32_t index) { uvar(index); }
    // Sequence of signed bytes: count, then the elements.
    void i8_seq(std::span<const std::int8_t> values);
    void u8_seq(std::span<const std::uint8_t> values);

    const Bytes& bytes() const { return out_; }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

// COBS: the result holds no 0x00; the terminating 0x00 is not included.
Bytes cobs_encode(std::span<const std::uint8_t> data);

// ---- Wire format version 1 ------------------------------------------------------------------

enum class Source : std::uint32_t { EspVendor = 0, Ieee80211bf = 1, Synthetic = 2 };
enum class WireChip : std::uint32_t { Esp32 = 0, Esp32S2 = 1, Esp32S3 = 2, Esp32C3 = 3, Esp32C5 = 4, Esp32C6 = 5 };
enum class Secondary : std::uint32_t { None = 0, Above = 1, Below = 2 };
enum class Width : std::uint32_t { Mhz20 = 0, Mhz40 = 1, Mhz80 = 2, Mhz160 = 3, Mhz320 = 4 };
enum class Ppdu : std::uint32_t { Unknown = 0, Dsss, NonHt, Ht, Vht, VhtMu, HeSu, HeMu, HeErSu, HeTb, Eht };

struct Envelope {
    std::uint8_t wire_version = 1;
    Mac node_id{};
    std::uint32_t session_id = 0;
    Source source = Source::EspVendor;
    std::uint32_t stream_seq = 0;
};

struct SessionHeader {
    WireChip chip = WireChip::Esp32;
    std::array<std::uint8_t, 3> firmware{};
    std::uint64_t header_value = 0;
    std::optional<std::uint64_t> wall_clock_anchor;
};

struct ClassicRx {
    std::uint8_t rate = 0, sig_mode = 0;
    bool smoothing = false, fec_coding = false;
    std::uint8_t ampdu_cnt = 0;
};
struct HeRx {
    std::uint8_t rate = 0, cur_bb_format = 0;
    bool rx_channel_estimate_info_vld = false;
    std::uint16_t rx_channel_estimate_len = 0, dump_len = 0;
    bool is_group = false;
    std::uint8_t rxend_state = 0, rxmatch = 0;
    std::uint32_t extra_word = 0;
    std::uint16_t extra_half = 0;
    std::uint8_t sigb_len = 0;
    bool cur_single_mpdu = false;
};
using VendorRx = std::variant<std::monostate, ClassicRx, HeRx>;  // None, Classic, He

struct Controlled {
    std::uint8_t setup_id = 0;
    std::uint16_t instance_id = 0;
    Mac peer{};
};
struct Ambient {
    Mac peer{};
};
struct Observed {
    Mac peer{};
    std::uint8_t observed_code = 0;
};
using Stimulus = std::variant<Controlled, Ambient, Observed>;

struct MacHeader {
    std::uint16_t frame_control = 0;
    Mac addr1{}, addr2{}, addr3{};
    std::uint16_t seq_ctrl = 0;
};

struct Samples {
    std::uint32_t kind = 0;    // 0..5
    std::uint32_t layout = 0;  // layout id index, 0..25
    bool first_word_invalid = false;
    std::vector<std::int8_t> samples;
};
struct Grouped {
    std::uint8_t ng = 0, nb = 0;
    std::int16_t sc_start = 0;
    std::uint16_t n_sc = 0;
    std::uint8_t extra1 = 0, extra2 = 0;
    std::vector<std::uint8_t> data;
};
struct Variation {
    std::uint16_t variation = 0;
};
using Payload = std::variant<Samples, Grouped, Variation>;

struct CsiReport {
    std::uint64_t timestamp_us = 0;
    std::int8_t rssi = 0, noise_floor = 0;
    std::uint8_t channel = 0;
    Secondary secondary_channel = Secondary::None;
    std::optional<Width> channel_bandwidth;
    Ppdu ppdu = Ppdu::Unknown;
    std::optional<std::uint8_t> mcs;
    std::optional<bool> stbc, sgi;
    std::uint8_t n_rx = 1;
    std::optional<std::uint8_t> n_ss, antenna;
    std::uint16_t sig_len = 0;
    std::uint8_t rx_state = 0;
    std::optional<bool> not_sounding, aggregation;
    std::optional<std::uint16_t> sequence_number;
    VendorRx vendor;
    Stimulus stimulus;
    std::optional<MacHeader> mac_header;
    Payload payload;
};

// The record bytes before COBS.
Bytes encode_session_header_raw(const Envelope& envelope, const SessionHeader& header);
Bytes encode_csi_report_raw(const Envelope& envelope, const CsiReport& report);

// A wire-format CSI frame built once and sent many times, each time stamped with a fresh
// 28-bit value (the load generator writes its send time there). The report's timestamp_us
// carries kStampBase + stamp: five varint bytes whatever the stamp, none of them 0x00, so the
// stamp is written into the COBS-encoded frame in place and the rest never changes.
class StampedFrame {
public:
    static constexpr std::uint64_t kStampBase = std::uint64_t{1} << 28;
    static constexpr std::uint32_t kStampMask = (std::uint32_t{1} << 28) - 1;

    // `report.timestamp_us` is ignored: the frame starts stamped with 0.
    StampedFrame(const Envelope& envelope, CsiReport report);

    // Writes the low 28 bits of `stamp`.
    void stamp(std::uint32_t stamp);
    // The frame as it travels: COBS-encoded, followed by its 0x00.
    const Bytes& bytes() const { return frame_; }

    // The stamp a decoded report's timestamp carries (its low 32 bits suffice).
    static std::uint32_t stamp_of(std::uint64_t timestamp_us) {
        return static_cast<std::uint32_t>(timestamp_us - kStampBase) & kStampMask;
    }

private:
    Bytes frame_;
    std::size_t at_ = 0;  // where the five stamp bytes sit in frame_
};

// Microseconds of the steady clock, modulo 2^28 (wraps every 268 s): the stamp that the
// load generator's boards write and its agent compares with, both in one process.
std::uint32_t stamp_at(std::chrono::steady_clock::time_point t);
inline std::uint32_t stamp_now() { return stamp_at(std::chrono::steady_clock::now()); }

// The time between two stamps in microseconds, across one wrap.
inline std::uint32_t stamp_elapsed(std::uint32_t from, std::uint32_t to) {
    return (to - from) & StampedFrame::kStampMask;
}

// ---- Legacy packets ---------------------------------------------------------------------------

struct DateTime {
    std::uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The fields all three layouts share.
struct LegacyCommon {
    Mac mac{};
    std::int32_t rssi = 0;
    std::uint32_t timestamp = 0, rate = 0;
    std::int32_t noise_floor = 0;
    std::uint32_t sig_len = 0, rx_state = 0, channel = 0;
    std::optional<DateTime> date_time;
    std::uint16_t sequence_number = 0;
    std::uint32_t data_format = 0;  // RxCsiFmt index, 0..14
    std::uint16_t csi_data_len = 0;
    std::vector<std::int8_t> csi_data;
};

// Classic ESP32 family packet.
struct PacketA : LegacyCommon {
    std::uint32_t sgi = 0, secondary_channel = 0, bandwidth = 0, antenna = 0, sig_mode = 0, mcs = 0, smoothing = 0,
                  not_sounding = 0, aggregation = 0, stbc = 0, fec_coding = 0, ampdu_cnt = 0;
};
// ESP32-C5 packet.
struct PacketBc5 : LegacyCommon {
    std::uint32_t dump_len = 0, cur_bb_format = 0, rx_channel_estimate_info_vld = 0, rx_channel_estimate_len = 0,
                  second = 0, is_group = 0, rxend_state = 0, rxmatch3 = 0, rxmatch2 = 0, rxmatch1 = 0;
};
// ESP32-C6 packet.
struct PacketBc6 : PacketBc5 {
    std::uint32_t sigb_len = 0, cur_single_mpdu = 0, rxmatch0 = 0;
};

Bytes encode_packet_a_raw(const PacketA& p);
Bytes encode_packet_bc5_raw(const PacketBc5& p);
Bytes encode_packet_bc6_raw(const PacketBc6& p);

// A frame as it travels: COBS-encoded, followed by the 0x00 that ends it.
Bytes to_frame(std::span<const std::uint8_t> raw_record);

}  // namespace boardsim
