/*
 * Serialises test records field by field into the binary wire form and wraps them as COBS frames.
 * Each raw encoder opens a BinWriter, passes it through the put helpers in wire order and takes
 * the finished bytes; to_frame then makes a frame of them. Fields carry no names or numbers, so
 * their order is the format, and moving one shifts everything after it. StampedFrame encodes a
 * report once and afterwards overwrites just its timestamp bytes, at the place its constructor
 * found.
 */
#include "support/board_sim/frame_encoder.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/frame_bytes.hpp"

namespace boardsim {

// Seven bits per byte, lowest group first, with the top bit set on all but the last byte. 300
// becomes AC 02.
void BinWriter::uvar(std::uint64_t v) { support::append_varint(out_, v); }

// Zigzag keeps small negative numbers short: -1 maps to 1, 1 to 2, and -64 to 127, which still
// fits one byte.
void BinWriter::svar(std::int64_t v) { uvar(support::zigzag_map(v)); }

// The count comes first, so an empty sequence is a single 00. The elements go through i8, not
// through the zigzag form of svar.
void BinWriter::i8_seq(std::span<const std::int8_t> values) {
    uvar(values.size());
    for (auto v : values) i8(v);
}

void BinWriter::u8_seq(std::span<const std::uint8_t> values) {
    uvar(values.size());
    raw(values);
}

Bytes cobs_encode(std::span<const std::uint8_t> data) { return support::cobs_encode(data); }

// COBS removes every zero byte from the record, so the 0x00 added here can only mean the end of
// the frame. The record 11 00 22 becomes 02 11 02 22 00.
Bytes to_frame(std::span<const std::uint8_t> raw_record) {
    Bytes f = cobs_encode(raw_record);
    f.push_back(0x00);
    return f;
}

// The report is taken by value because its timestamp is changed twice. Construction throws
// std::logic_error if the two encodings do not differ as stamp() needs.
StampedFrame::StampedFrame(const Envelope& envelope, CsiReport report) {
    // Two encodings whose timestamps differ in each of the five varint bytes; everything else,
    // the positions of the 0x00 bytes included, is the same, so their COBS forms differ exactly
    // at the stamp.
    report.timestamp_us = kStampBase;  // 80 80 80 80 01
    frame_ = to_frame(encode_csi_report_raw(envelope, report));
    // 35 one bits fill five groups of seven, the same length as the base value's encoding.
    report.timestamp_us = (std::uint64_t{1} << 35) - 1;  // ff ff ff ff 7f
    const Bytes other = to_frame(encode_csi_report_raw(envelope, report));
    const auto diff = std::mismatch(frame_.begin(), frame_.end(), other.begin());
    at_ = static_cast<std::size_t>(diff.first - frame_.begin());
    // The sizes are compared first, so the tail comparison runs on frames of equal length. Beyond
    // the five bytes nothing may differ, or stamping would leave stale bytes behind.
    if (other.size() != frame_.size() || at_ + 5 > frame_.size() ||
        !std::equal(frame_.begin() + static_cast<std::ptrdiff_t>(at_ + 5), frame_.end(),
                    other.begin() + static_cast<std::ptrdiff_t>(at_ + 5)))
        throw std::logic_error("the stamp is not a fixed run of five bytes in the frame");
}

// Rewrites the timestamp in place, without encoding or framing again. The bit from kStampBase
// keeps the varint at five bytes. For v = 0x1000012C they are AC 82 80 80 01; none is zero, so the
// COBS code bytes around them stay valid.
void StampedFrame::stamp(std::uint32_t stamp) {
    const std::uint64_t v = kStampBase | (stamp & kStampMask);
    for (std::size_t i = 0; i < 4; ++i) frame_[at_ + i] = static_cast<std::uint8_t>(0x80 | ((v >> (7 * i)) & 0x7F));
    frame_[at_ + 4] = static_cast<std::uint8_t>(v >> 28);
}

// Reduced with the same mask stamp() applies, so a value from here passes through it unchanged. It
// wraps around, so differences between stamps have to be taken under the mask too.
std::uint32_t stamp_at(std::chrono::steady_clock::time_point t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(us.count())) & StampedFrame::kStampMask;
}

namespace {

// Opens session headers and CSI reports alike. The variant written right after it tells them
// apart: 0 for a report, 1 for a header. The packet layouts further down have no envelope.
void put_envelope(BinWriter& w, const Envelope& e) {
    w.u8(e.wire_version);
    w.mac(e.node_id);
    w.uvar(e.session_id);
    w.variant(static_cast<std::uint32_t>(e.source));
    w.uvar(e.stream_seq);
}

// An empty optional leaves just its tag. The caller's put chooses the encoding of a value that is
// present.
template <class T, class F>
void put_opt(BinWriter& w, const std::optional<T>& v, F&& put) {
    w.tag(v.has_value());
    if (v) put(*v);
}

// The variant numbers are written out here and not taken from the C++ variant's index. An
// alternative added to the type without a branch would reach the last std::get and throw
// std::bad_variant_access.
void put_vendor(BinWriter& w, const VendorRx& v) {
    if (std::holds_alternative<std::monostate>(v)) {
        w.variant(0);
    } else if (const auto* c = std::get_if<ClassicRx>(&v)) {
        w.variant(1);
        w.u8(c->rate);
        w.u8(c->sig_mode);
        w.boolean(c->smoothing);
        w.boolean(c->fec_coding);
        w.u8(c->ampdu_cnt);
    } else {
        const auto& h = std::get<HeRx>(v);
        w.variant(2);
        w.u8(h.rate);
        w.u8(h.cur_bb_format);
        w.boolean(h.rx_channel_estimate_info_vld);
        w.uvar(h.rx_channel_estimate_len);
        w.uvar(h.dump_len);
        w.boolean(h.is_group);
        w.u8(h.rxend_state);
        w.u8(h.rxmatch);
        w.uvar(h.extra_word);
        w.uvar(h.extra_half);
        w.u8(h.sigb_len);
        w.boolean(h.cur_single_mpdu);
    }
}

void put_stimulus(BinWriter& w, const Stimulus& s) {
    if (const auto* c = std::get_if<Controlled>(&s)) {
        w.variant(0);
        w.u8(c->setup_id);
        w.uvar(c->instance_id);
        w.mac(c->peer);
    } else if (const auto* a = std::get_if<Ambient>(&s)) {
        w.variant(1);
        w.mac(a->peer);
    } else {
        const auto& o = std::get<Observed>(s);
        w.variant(2);
        w.mac(o.peer);
        w.u8(o.observed_code);
    }
}

void put_payload(BinWriter& w, const Payload& p) {
    if (const auto* s = std::get_if<Samples>(&p)) {
        w.variant(0);
        w.variant(s->kind);
        w.variant(s->layout);
        w.boolean(s->first_word_invalid);
        w.i8_seq(s->samples);
    } else if (const auto* g = std::get_if<Grouped>(&p)) {
        w.variant(1);
        w.u8(g->ng);
        w.u8(g->nb);
        // Signed, hence the zigzag form, unlike the counts around it.
        w.svar(g->sc_start);
        w.uvar(g->n_sc);
        w.u8(g->extra1);
        w.u8(g->extra2);
        w.u8_seq(g->data);
    } else {
        w.variant(2);
        w.uvar(std::get<Variation>(p).variation);
    }
}

void put_date_time(BinWriter& w, const std::optional<DateTime>& dt) {
    put_opt(w, dt, [&](const DateTime& d) {
        // The braced list needs one common type, so a field of another type would not compile
        // here.
        for (auto v : {d.year, d.month, d.day, d.hour, d.minute, d.second, d.millisecond}) w.uvar(v);
    });
}

// mac, rssi, timestamp, rate: the head every layout starts with.
void put_legacy_head(BinWriter& w, const LegacyCommon& p) {
    w.mac(p.mac);
    // Zigzag varint: -40 becomes 79, the byte 4F. encode_csi_report_raw writes its rssi through i8
    // instead.
    w.svar(p.rssi);
    w.uvar(p.timestamp);
    w.uvar(p.rate);
}

// The head of the two HE-chip layouts up to (not including) the chip-specific middle.
void put_he_head(BinWriter& w, const PacketBc5& p) {
    put_legacy_head(w, p);
    w.svar(p.noise_floor);
    w.uvar(p.sig_len);
    w.uvar(p.rx_state);
    w.uvar(p.dump_len);
}

// date_time, sequence number, then csi_data_len before data_format (the HE-chip order).
void put_he_tail(BinWriter& w, const LegacyCommon& p) {
    put_date_time(w, p.date_time);
    w.uvar(p.sequence_number);
    // Written as the packet states it, not computed. i8_seq adds the real element count
    // afterwards, so the two can differ.
    w.uvar(p.csi_data_len);
    w.variant(p.data_format);
    w.i8_seq(p.csi_data);
}

}  // namespace

Bytes encode_session_header_raw(const Envelope& envelope, const SessionHeader& h) {
    BinWriter w;
    put_envelope(w, envelope);
    w.variant(1);
    w.variant(static_cast<std::uint32_t>(h.chip));
    // No length goes before these bytes, so a reader has to know their size.
    w.raw(h.firmware);
    w.uvar(h.header_value);
    put_opt(w, h.wall_clock_anchor, [&](std::uint64_t v) { w.uvar(v); });
    return w.take();
}

Bytes encode_csi_report_raw(const Envelope& envelope, const CsiReport& r) {
    BinWriter w;
    put_envelope(w, envelope);
    w.variant(0);
    // The field StampedFrame overwrites. Its varint length depends on the value, which is why the
    // stamps are held to five bytes.
    w.uvar(r.timestamp_us);
    w.i8(r.rssi);
    w.i8(r.noise_floor);
    w.u8(r.channel);
    w.variant(static_cast<std::uint32_t>(r.secondary_channel));
    put_opt(w, r.channel_bandwidth, [&](Width v) { w.variant(static_cast<std::uint32_t>(v)); });
    w.variant(static_cast<std::uint32_t>(r.ppdu));
    put_opt(w, r.mcs, [&](std::uint8_t v) { w.u8(v); });
    put_opt(w, r.stbc, [&](bool v) { w.boolean(v); });
    put_opt(w, r.sgi, [&](bool v) { w.boolean(v); });
    w.u8(r.n_rx);
    put_opt(w, r.n_ss, [&](std::uint8_t v) { w.u8(v); });
    put_opt(w, r.antenna, [&](std::uint8_t v) { w.u8(v); });
    w.uvar(r.sig_len);
    w.u8(r.rx_state);
    put_opt(w, r.not_sounding, [&](bool v) { w.boolean(v); });
    put_opt(w, r.aggregation, [&](bool v) { w.boolean(v); });
    put_opt(w, r.sequence_number, [&](std::uint16_t v) { w.uvar(v); });
    put_vendor(w, r.vendor);
    put_stimulus(w, r.stimulus);
    put_opt(w, r.mac_header, [&](const MacHeader& m) {
        w.uvar(m.frame_control);
        w.mac(m.addr1);
        w.mac(m.addr2);
        w.mac(m.addr3);
        w.uvar(m.seq_ctrl);
    });
    put_payload(w, r.payload);
    return w.take();
}

Bytes encode_packet_a_raw(const PacketA& p) {
    BinWriter w;
    put_legacy_head(w, p);
    for (auto v : {p.sgi, p.secondary_channel, p.channel, p.bandwidth, p.antenna, p.sig_mode, p.mcs, p.smoothing,
                   p.not_sounding, p.aggregation, p.stbc, p.fec_coding, p.ampdu_cnt})
        w.uvar(v);
    // Kept out of the loop because it is signed and needs svar.
    w.svar(p.noise_floor);
    w.uvar(p.rx_state);
    w.uvar(p.sig_len);
    put_date_time(w, p.date_time);
    w.uvar(p.sequence_number);
    // Here the format precedes csi_data_len, the reverse of put_he_tail, so that helper cannot be
    // shared.
    w.variant(p.data_format);
    w.uvar(p.csi_data_len);
    w.i8_seq(p.csi_data);
    return w.take();
}

Bytes encode_packet_bc5_raw(const PacketBc5& p) {
    BinWriter w;
    put_he_head(w, p);
    for (auto v : {p.cur_bb_format, p.rx_channel_estimate_info_vld, p.rx_channel_estimate_len, p.second, p.channel,
                   p.is_group, p.rxend_state, p.rxmatch3, p.rxmatch2, p.rxmatch1})
        w.uvar(v);
    put_he_tail(w, p);
    return w.take();
}

Bytes encode_packet_bc6_raw(const PacketBc6& p) {
    BinWriter w;
    put_he_head(w, p);
    // Differs from the Bc5 middle at both ends: sigb_len and cur_single_mpdu lead, and rxmatch0
    // follows rxmatch1.
    for (auto v : {p.sigb_len, p.cur_single_mpdu, p.cur_bb_format, p.rx_channel_estimate_info_vld,
                   p.rx_channel_estimate_len, p.second, p.channel, p.is_group, p.rxend_state, p.rxmatch3, p.rxmatch2,
                   p.rxmatch1, p.rxmatch0})
        w.uvar(v);
    put_he_tail(w, p);
    return w.take();
}

}  // namespace boardsim
