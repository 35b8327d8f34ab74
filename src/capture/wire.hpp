#pragma once
// The boards' versioned binary frame format, version 1: an Envelope followed by a Body,
// written with the compact binary encoding and COBS-encoded as a whole.
//
// The records read from a frame hold their byte sequences (CSI samples, grouped data) as
// views into the decoded bytes they were read from; they stay valid as long as that buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "capture/compact.hpp"
#include "capture/expected.hpp"

namespace tessaline::wire {

using Mac = std::array<std::uint8_t, 6>;

// Capacity of the sample and grouped-data sequences of a report.
inline constexpr std::size_t kMaxSamples = 612;

// Where a measurement comes from.
enum class SourceKind : std::uint8_t { EspVendor = 0, Ieee80211bf = 1, Synthetic = 2 };

// PPDU format of a received frame.
enum class PpduFormat : std::uint8_t {
    Unknown = 0,
    Dsss = 1,
    NonHt = 2,
    Ht = 3,
    Vht = 4,
    VhtMu = 5,
    HeSu = 6,
    HeMu = 7,
    HeErSu = 8,
    HeTb = 9,
    Eht = 10,
};

// Subcarrier layout of a report's samples (carried, never expanded).
enum class LayoutId : std::uint8_t {
    Unknown = 0,
    ClassicNoneNonHt = 1,
    ClassicNoneHt20 = 2,
    ClassicNoneHt20Stbc = 3,
    ClassicBelowNonHt = 4,
    ClassicBelowHt20 = 5,
    ClassicBelowHt20Stbc = 6,
    ClassicBelowHt40 = 7,
    ClassicBelowHt40Stbc = 8,
    ClassicAboveNonHt = 9,
    ClassicAboveHt20 = 10,
    ClassicAboveHt20Stbc = 11,
    ClassicAboveHt40 = 12,
    ClassicAboveHt40Stbc = 13,
    C5LltfNone = 14,
    C5LltfBelow = 15,
    C5LltfAbove = 16,
    C5Ht20None = 17,
    C5Ht20NoneStbc = 18,
    C5Ht20Below = 19,
    C5Ht20BelowStbc = 20,
    C5Ht20Above = 21,
    C5Ht20AboveStbc = 22,
    C5Ht40 = 23,
    C5Ht40Stbc = 24,
    C5Ze20Su = 25,
};

// Chip of the board that announces a session.
enum class Chip : std::uint8_t { Esp32 = 0, Esp32S2 = 1, Esp32S3 = 2, Esp32C3 = 3, Esp32C5 = 4, Esp32C6 = 5 };

// "Esp32", "Esp32S2", ... as the chip is printed.
std::string_view chip_name(Chip chip);

// Position of the secondary 20 MHz channel.
enum class SecondaryChannel : std::uint8_t { None = 0, Above = 1, Below = 2 };

// Channel width of a reception.
enum class Bandwidth : std::uint8_t { Mhz20 = 0, Mhz40 = 1, Mhz80 = 2, Mhz160 = 3, Mhz320 = 4 };

// The width in MHz: 20, 40, 80, 160 or 320.
std::uint16_t bandwidth_mhz(Bandwidth bandwidth);

// The variants of Stimulus (declared outside it so that their defaults are usable inside).
struct StimulusControlled {
    std::uint8_t setup_id = 0;
    std::uint16_t instance_id = 0;
    Mac peer{};
    bool operator==(const StimulusControlled&) const = default;
};
struct StimulusAmbient {
    Mac peer{};
    bool operator==(const StimulusAmbient&) const = default;
};
struct StimulusObserved {
    Mac peer{};
    std::uint8_t observed_code = 0;
    bool operator==(const StimulusObserved&) const = default;
};

// What caused a measurement. Every variant names a peer: the transmitter, when the report
// carries no MAC header.
struct Stimulus {
    using Controlled = StimulusControlled;
    using Ambient = StimulusAmbient;
    using Observed = StimulusObserved;

    std::variant<Controlled, Ambient, Observed> variant;

    const Mac& peer() const;
    bool operator==(const Stimulus&) const = default;
};

// Header fields of the 802.11 frame that carried the CSI.
struct MacHeader {
    std::uint16_t frame_control = 0;
    Mac addr1{};
    Mac addr2{};
    Mac addr3{};
    std::uint16_t seq_ctrl = 0;
    bool operator==(const MacHeader&) const = default;
};

// The frame header.
struct Envelope {
    std::uint8_t wire_version = 0;
    Mac node_id{};
    std::uint32_t session_id = 0;
    SourceKind source = SourceKind::EspVendor;
    std::uint32_t stream_seq = 0;
    bool operator==(const Envelope&) const = default;
};

// The firmware's announcement of its capture session.
struct SessionHeader {
    Chip chip = Chip::Esp32;
    std::array<std::uint8_t, 3> firmware{};  // major, minor, patch
    std::uint64_t header_value = 0;
    std::optional<std::uint64_t> wall_clock_anchor;
    bool operator==(const SessionHeader&) const = default;
};

// The classic ESP32 family's receive-control record.
struct VendorRxClassic {
    std::uint8_t rate = 0;
    std::uint8_t sig_mode = 0;
    bool smoothing = false;
    bool fec_coding = false;
    std::uint8_t ampdu_cnt = 0;
};
// The ESP32-C5 / ESP32-C6 receive-control record.
struct VendorRxHe {
    std::uint8_t rate = 0;
    std::uint8_t cur_bb_format = 0;
    bool rx_channel_estimate_info_vld = false;
    std::uint16_t rx_channel_estimate_len = 0;
    std::uint16_t dump_len = 0;
    bool is_group = false;
    std::uint8_t rxend_state = 0;
    std::uint8_t rxmatch = 0;  // bits 3..0: rxmatch3..rxmatch0
    std::uint32_t extra_word = 0;
    std::uint16_t extra_half = 0;
    std::uint8_t sigb_len = 0;
    bool cur_single_mpdu = false;
};

// Chip-specific receive-control values.
struct VendorRx {
    struct None {};
    using Classic = VendorRxClassic;
    using He = VendorRxHe;

    std::variant<None, Classic, He> variant;
};

// A grouped report in place of plain samples; `data` views the decoded bytes.
struct GroupedReport {
    std::uint8_t ng = 0;
    std::uint8_t nb = 0;
    std::int16_t sc_start = 0;
    std::uint16_t n_sc = 0;
    std::uint8_t extra1 = 0;
    std::uint8_t extra2 = 0;
    std::span<const std::uint8_t> data;
};

// The variants of ReportPayload.
struct PayloadSamples {
    std::uint8_t kind = 0;  // an enumeration code 0..5, read and not used
    LayoutId layout = LayoutId::Unknown;
    bool first_word_invalid = false;
    std::span<const std::int8_t> samples;  // views the decoded bytes
};
struct PayloadGrouped {
    GroupedReport report;
};
struct PayloadVariation {
    std::uint16_t variation = 0;
};

// The CSI data of a report.
struct ReportPayload {
    using Samples = PayloadSamples;
    using Grouped = PayloadGrouped;
    using Variation = PayloadVariation;

    std::variant<Samples, Grouped, Variation> variant;
};

// One CSI measurement.
struct CsiReport {
    std::uint64_t timestamp_us = 0;
    std::int8_t rssi = 0;
    std::int8_t noise_floor = 0;
    std::uint8_t channel = 0;
    SecondaryChannel secondary_channel = SecondaryChannel::None;
    std::optional<Bandwidth> channel_bandwidth;
    PpduFormat ppdu = PpduFormat::Unknown;
    std::optional<std::uint8_t> mcs;
    std::optional<bool> stbc;
    std::optional<bool> sgi;
    std::uint8_t n_rx = 0;
    std::optional<std::uint8_t> n_ss;
    std::optional<std::uint8_t> antenna;
    std::uint16_t sig_len = 0;
    std::uint8_t rx_state = 0;
    std::optional<bool> not_sounding;
    std::optional<bool> aggregation;
    std::optional<std::uint16_t> sequence_number;
    VendorRx vendor;
    Stimulus stimulus;
    std::optional<MacHeader> mac_header;
    ReportPayload payload;
};

// The frame body: a CSI report or a session announcement.
using Body = std::variant<CsiReport, SessionHeader>;

struct WireFrame {
    Envelope envelope;
    Body body;
};

// Why a frame is not a wire-format frame.
struct WireError {
    enum class Kind : std::uint8_t {
        UnsupportedVersion,  // the envelope was read whole and its version is not 1
        Malformed,           // deframing, or reading the envelope or the body, failed
    };

    Kind kind = Kind::Malformed;
    std::uint8_t version = 0;                     // UnsupportedVersion: the envelope's byte
    ReadError read_error = ReadError::EndOfInput;  // Malformed: the reader's error

    static WireError unsupported_version(std::uint8_t version) {
        return {Kind::UnsupportedVersion, version, ReadError::EndOfInput};
    }
    static WireError malformed(ReadError error) { return {Kind::Malformed, 0, error}; }
    bool operator==(const WireError&) const = default;
};

// COBS-decodes `buffer` in place, then reads the envelope and the body from it. The result's
// sequences view `buffer`, which the call overwrites: callers that must keep the frame pass
// a copy.
Expected<WireFrame, WireError> decode_cobs(std::span<std::uint8_t> buffer);

// Reads an envelope and a body from bytes that are already COBS-decoded. Bytes after the body
// are ignored; the result's sequences view `decoded`.
Expected<WireFrame, WireError> read_frame(std::span<const std::uint8_t> decoded);

}  // namespace tessaline::wire
