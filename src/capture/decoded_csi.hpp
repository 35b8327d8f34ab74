#pragma once
// The one CSI record of the system: one CSI measurement of one received WiFi frame, as a
// board reported it, whichever decoder (wire format, legacy packet, text array line) read it.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/wire.hpp"

namespace tessaline::csi {

using Mac = wire::Mac;

// Format and bandwidth of the CSI data, as the classic chips report it. Secb/Seca: secondary
// channel below/above the primary; Ht/Vht: HT/VHT frame; Stbc: space-time block coding.
enum class RxCsiFmt : std::uint8_t {
    Bw20 = 0,
    HtBw20 = 1,
    HtBw20Stbc = 2,
    SecbBw20 = 3,
    SecbHtBw20 = 4,
    SecbHtBw20Stbc = 5,
    SecbHtBw40 = 6,
    SecbHtBw40Stbc = 7,
    SecaBw20 = 8,
    SecaHtBw20 = 9,
    SecaHtBw20Stbc = 10,
    SecaHtBw40 = 11,
    SecaHtBw40Stbc = 12,
    VhtBw20 = 13,
    Undefined = 14,
};
inline constexpr std::uint32_t kRxCsiFmtCount = 15;

// A calendar time that a legacy packet may carry; no value range applies.
struct DateTime {
    std::uint64_t year = 0;
    std::uint64_t month = 0;
    std::uint64_t day = 0;
    std::uint64_t hour = 0;
    std::uint64_t minute = 0;
    std::uint64_t second = 0;
    std::uint64_t millisecond = 0;
    bool operator==(const DateTime&) const = default;
};

// A grouped report, owning its data.
struct GroupedReport {
    std::uint8_t ng = 0;
    std::uint8_t nb = 0;
    std::int16_t sc_start = 0;
    std::uint16_t n_sc = 0;
    std::uint8_t extra1 = 0;
    std::uint8_t extra2 = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const GroupedReport&) const = default;
};

// A plain value that owns its byte sequences. The receive-control values are carried without
// interpretation (cur_bb_format aside, which selects the CSI mode downstream).
struct DecodedCsi {
    Mac mac{};
    std::int32_t rssi = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t rate = 0;
    std::int32_t noise_floor = 0;
    std::uint32_t sig_len = 0;
    std::uint32_t rx_state = 0;
    std::uint32_t channel = 0;
    std::uint16_t sequence_number = 0;
    RxCsiFmt data_format = RxCsiFmt::Undefined;
    std::uint16_t csi_data_len = 0;  // as the producer states it; never reconciled with csi_data
    std::vector<std::int8_t> csi_data;
    std::optional<DateTime> date_time;

    // Receive-control values of the classic ESP32 family.
    std::optional<std::uint32_t> sgi;
    std::optional<std::uint32_t> secondary_channel;
    std::optional<std::uint32_t> bandwidth;
    std::optional<std::uint32_t> antenna;
    std::optional<std::uint32_t> sig_mode;
    std::optional<std::uint32_t> mcs;
    std::optional<std::uint32_t> smoothing;
    std::optional<std::uint32_t> not_sounding;
    std::optional<std::uint32_t> aggregation;
    std::optional<std::uint32_t> stbc;
    std::optional<std::uint32_t> fec_coding;
    std::optional<std::uint32_t> ampdu_cnt;

    // Receive-control values of the ESP32-C5 and ESP32-C6.
    std::optional<std::uint32_t> dump_len;
    std::optional<std::uint32_t> cur_bb_format;
    std::optional<std::uint32_t> rx_channel_estimate_info_vld;
    std::optional<std::uint32_t> rx_channel_estimate_len;
    std::optional<std::uint32_t> second;
    std::optional<std::uint32_t> is_group;
    std::optional<std::uint32_t> rxend_state;
    std::optional<std::uint32_t> rxmatch3;
    std::optional<std::uint32_t> rxmatch2;
    std::optional<std::uint32_t> rxmatch1;

    // Receive-control values of the ESP32-C6.
    std::optional<std::uint32_t> sigb_len;
    std::optional<std::uint32_t> cur_single_mpdu;
    std::optional<std::uint32_t> rxmatch0;

    // Fields only the wire format carries.
    std::optional<std::uint8_t> wire_version;
    std::optional<Mac> node_id;
    std::optional<std::uint32_t> session_id;
    std::optional<std::uint32_t> stream_seq;
    std::optional<wire::SourceKind> source;
    std::optional<std::uint64_t> timestamp_us;
    std::optional<wire::PpduFormat> ppdu;
    std::optional<std::uint16_t> bandwidth_mhz;
    std::optional<wire::LayoutId> layout;
    std::optional<bool> first_word_invalid;
    std::optional<std::uint8_t> n_rx;
    std::optional<std::uint8_t> n_ss;
    std::optional<wire::Stimulus> stimulus;
    std::optional<wire::MacHeader> mac_header;
    std::optional<std::uint16_t> variation;
    std::optional<GroupedReport> grouped;

    bool operator==(const DecodedCsi&) const = default;

    // Returns every field to its default but keeps the sample buffer's memory, so that a
    // record reused frame after frame allocates only when a frame brings more samples.
    void reset() {
        std::vector<std::int8_t> keep = std::move(csi_data);
        keep.clear();
        *this = DecodedCsi{};
        csi_data = std::move(keep);
    }
};

}  // namespace tessaline::csi
