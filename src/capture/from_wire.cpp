/*
 * Flattens a wire report, with its variant payload and variant vendor block, into one CSI record.
 * The in-place `from_wire` clears the record, copies the envelope and common fields, derives the
 * classic format, then visits the payload and the vendor block in turn. Fields that the report's
 * alternatives do not supply keep the state `reset` gave them. The overload returning a record
 * runs the same path on a fresh one.
 */
#include "capture/from_wire.hpp"

#include <type_traits>

namespace tessaline::csi {

namespace {

// Keeps "not reported" apart from "reported false": none stays none, false becomes 0 and true
// becomes 1.
std::optional<std::uint32_t> flag(std::optional<bool> value) {
    if (!value) return std::nullopt;
    return *value ? 1u : 0u;
}

std::optional<std::uint32_t> widen(std::optional<std::uint8_t> value) {
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace

// Chooses by PPDU format first, then by the side of the secondary channel, then by width and STBC.
// For example, an HT report with the secondary channel above, 40 MHz and no STBC value gives
// `SecaHtBw40`; the same report at 20 MHz gives `SecaHtBw20`.
RxCsiFmt classic_data_format(const wire::CsiReport& report) {
    using wire::PpduFormat;
    using wire::SecondaryChannel;
    // A missing STBC value counts as off for this choice only; the record's own `stbc` stays none.
    const bool stbc = report.stbc.value_or(false);
    // An absent bandwidth compares unequal, so it takes the branches that are not 40 MHz.
    const bool mhz40 = report.channel_bandwidth == wire::Bandwidth::Mhz40;
    switch (report.ppdu) {
        case PpduFormat::Dsss:
        case PpduFormat::NonHt:
            switch (report.secondary_channel) {
                case SecondaryChannel::None: return RxCsiFmt::Bw20;
                case SecondaryChannel::Above: return RxCsiFmt::SecaBw20;
                case SecondaryChannel::Below: return RxCsiFmt::SecbBw20;
            }
            break;
        case PpduFormat::Ht:
            switch (report.secondary_channel) {
                // Without a secondary channel the width is not consulted.
                case SecondaryChannel::None: return stbc ? RxCsiFmt::HtBw20Stbc : RxCsiFmt::HtBw20;
                case SecondaryChannel::Above:
                    if (mhz40) return stbc ? RxCsiFmt::SecaHtBw40Stbc : RxCsiFmt::SecaHtBw40;
                    return stbc ? RxCsiFmt::SecaHtBw20Stbc : RxCsiFmt::SecaHtBw20;
                case SecondaryChannel::Below:
                    if (mhz40) return stbc ? RxCsiFmt::SecbHtBw40Stbc : RxCsiFmt::SecbHtBw40;
                    return stbc ? RxCsiFmt::SecbHtBw20Stbc : RxCsiFmt::SecbHtBw20;
            }
            break;
        // One value covers VHT, whatever the width, STBC or secondary channel.
        case PpduFormat::Vht: return RxCsiFmt::VhtBw20;
        default: break;
    }
    return RxCsiFmt::Undefined;
}

void from_wire(const wire::Envelope& envelope, const wire::CsiReport& report, DecodedCsi& out) {
    // Must come first: several fields below are written only under a condition, and a reused
    // record would otherwise show the previous report's values in them.
    out.reset();

    out.wire_version = envelope.wire_version;
    out.node_id = envelope.node_id;
    out.session_id = envelope.session_id;
    out.stream_seq = envelope.stream_seq;
    out.source = envelope.source;

    out.timestamp_us = report.timestamp_us;
    // The low 32 bits of the full timestamp, so it wraps: 4294967301 becomes 5. Use `timestamp_us`
    // to order records across a wrap.
    out.timestamp = static_cast<std::uint32_t>(report.timestamp_us);
    out.rssi = report.rssi;
    out.noise_floor = report.noise_floor;
    out.channel = report.channel;
    out.sig_len = report.sig_len;
    out.rx_state = report.rx_state;
    // An absent sequence number reads as 0, the same as a real 0.
    out.sequence_number = report.sequence_number.value_or(0);
    out.ppdu = report.ppdu;
    out.n_rx = report.n_rx;
    out.n_ss = report.n_ss;
    out.mcs = widen(report.mcs);
    out.antenna = widen(report.antenna);
    out.sgi = flag(report.sgi);
    out.stbc = flag(report.stbc);
    out.not_sounding = flag(report.not_sounding);
    out.aggregation = flag(report.aggregation);
    if (report.channel_bandwidth) out.bandwidth_mhz = wire::bandwidth_mhz(*report.channel_bandwidth);
    out.stimulus = report.stimulus;
    out.mac_header = report.mac_header;
    // In an 802.11 header `addr2` is the transmitter's address. Without a captured header, the
    // stimulus supplies the peer instead.
    out.mac = report.mac_header ? report.mac_header->addr2 : report.stimulus.peer();
    out.data_format = classic_data_format(report);

    std::visit(
        [&](const auto& payload) {
            using P = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, wire::ReportPayload::Samples>) {
                out.csi_data.assign(payload.samples.begin(), payload.samples.end());
                out.csi_data_len = static_cast<std::uint16_t>(payload.samples.size());
                out.layout = payload.layout;
                out.first_word_invalid = payload.first_word_invalid;
            } else if constexpr (std::is_same_v<P, wire::ReportPayload::Grouped>) {
                const wire::GroupedReport& g = payload.report;
                // Values are matched by position, so this order must follow the members of
                // `GroupedReport`. The bytes are copied, so the record does not depend on the
                // report's storage.
                out.grouped = GroupedReport{g.ng,     g.nb,     g.sc_start,
                                            g.n_sc,   g.extra1, g.extra2,
                                            std::vector<std::uint8_t>(g.data.begin(), g.data.end())};
            } else {
                // Takes whatever alternative remains; a new payload kind without a `variation`
                // member would stop compiling here.
                out.variation = payload.variation;
            }
        },
        report.payload.variant);

    // Worked out once because the two vendor branches store it under different names,
    // `secondary_channel` and `second`.
    const auto secondary = static_cast<std::uint32_t>(report.secondary_channel);
    std::visit(
        [&](const auto& vendor) {
            using V = std::decay_t<decltype(vendor)>;
            if constexpr (std::is_same_v<V, wire::VendorRx::Classic>) {
                out.rate = vendor.rate;
                out.sig_mode = vendor.sig_mode;
                out.smoothing = vendor.smoothing ? 1u : 0u;
                out.fec_coding = vendor.fec_coding ? 1u : 0u;
                out.ampdu_cnt = vendor.ampdu_cnt;
                out.secondary_channel = secondary;
                // 1 means 40 MHz; every other width, and an absent one, gives 0.
                out.bandwidth = report.channel_bandwidth == wire::Bandwidth::Mhz40 ? 1u : 0u;
            } else if constexpr (std::is_same_v<V, wire::VendorRx::He>) {
                out.rate = vendor.rate;
                out.cur_bb_format = vendor.cur_bb_format;
                out.rx_channel_estimate_info_vld = vendor.rx_channel_estimate_info_vld ? 1u : 0u;
                out.rx_channel_estimate_len = vendor.rx_channel_estimate_len;
                out.dump_len = vendor.dump_len;
                out.is_group = vendor.is_group ? 1u : 0u;
                out.rxend_state = vendor.rxend_state;
                out.sigb_len = vendor.sigb_len;
                out.cur_single_mpdu = vendor.cur_single_mpdu ? 1u : 0u;
                // Splits the packed match bits into one field each: a `rxmatch` of 10 (binary
                // 1010) sets `rxmatch3` and `rxmatch1` to 1 and the other two to 0.
                out.rxmatch3 = (vendor.rxmatch >> 3) & 1u;
                out.rxmatch2 = (vendor.rxmatch >> 2) & 1u;
                out.rxmatch1 = (vendor.rxmatch >> 1) & 1u;
                out.rxmatch0 = vendor.rxmatch & 1u;
                out.second = secondary;
            } else {
                // Other vendor blocks contribute nothing but a zero rate.
                out.rate = 0;
            }
        },
        report.vendor.variant);
}

// Starts from an empty record on each call, so a loop over many frames does better with the
// in-place overload, which keeps the sample buffer.
DecodedCsi from_wire(const wire::Envelope& envelope, const wire::CsiReport& report) {
    DecodedCsi out;
    from_wire(envelope, report, out);
    return out;
}

}  // namespace tessaline::csi
