/*
 * Turns one frame holding a chip's CSI record into a DecodedCsi. decode_legacy undoes the COBS
 * encoding in a copy and hands the decoded bytes to read_legacy_packet, which picks a field order
 * by ChipVariant and reads the fields one after another through a single wire::Reader. The order
 * of the reads is the format: moving, adding or dropping one shifts the fields after it. The field
 * readers report no errors themselves; the Reader is asked once, after the last field.
 */
#include "capture/legacy.hpp"

#include <vector>

#include "capture/cobs.hpp"
#include "util/text.hpp"

namespace tessaline::csi {

std::optional<ChipVariant> ChipVariant::from_chip_str(std::string_view chip) {
    const std::string_view trimmed = util::trim(chip);
    // Eight bytes hold the longest accepted names, such as "esp32s2" with 7 characters. The size
    // check has to come before the copy loop, since it keeps the loop's writes inside this buffer.
    char lower[8];
    if (trimmed.size() > sizeof lower) return std::nullopt;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view name(lower, trimmed.size());
    if (name == "esp32" || name == "esp32s2" || name == "esp32s3" || name == "esp32c3") {
        return ChipVariant(Esp32Family);
    }
    if (name == "esp32c5") return ChipVariant(Esp32c5);
    if (name == "esp32c6") return ChipVariant(Esp32c6);
    return std::nullopt;
}

std::string_view ChipVariant::name() const {
    switch (value_) {
        case Esp32Family: return "Esp32Family";
        case Esp32c5: return "Esp32c5";
        case Esp32c6: return "Esp32c6";
    }
    // Reached only if value_ holds a number outside the enumerators, which a cast can produce.
    return "Esp32Family";
}

namespace {

std::optional<DateTime> read_date_time(wire::Reader& r) {
    // When the option is absent the seven numbers are not read, so the caller's next read starts
    // right at sequence_number.
    if (!r.option()) return std::nullopt;
    DateTime t;
    t.year = r.u64();
    t.month = r.u64();
    t.day = r.u64();
    t.hour = r.u64();
    t.minute = r.u64();
    t.second = r.u64();
    t.millisecond = r.u64();
    return t;
}

RxCsiFmt read_data_format(wire::Reader& r) {
    // The index is cast straight to the enum, so the numeric values of RxCsiFmt must match the
    // indices used in the packet.
    return static_cast<RxCsiFmt>(r.variant_index(kRxCsiFmtCount));
}

void read_csi_data(wire::Reader& r, DecodedCsi& out) {
    // The count is only trusted once the bytes are known to be there.
    const auto bytes = r.byte_sequence();
    // Samples are signed 8-bit values carried as plain bytes; the cast keeps the bit pattern, so
    // 0xFF becomes -1.
    const auto* first = reinterpret_cast<const std::int8_t*>(bytes.data());
    out.csi_data.assign(first, first + bytes.size());
}

// PacketA: the classic ESP32 family.
void read_packet_a(wire::Reader& r, DecodedCsi& out) {
    out.mac = r.array<6>();
    out.rssi = r.i32();
    out.timestamp = r.u32();
    out.rate = r.u32();
    out.sgi = r.u32();
    out.secondary_channel = r.u32();
    out.channel = r.u32();
    out.bandwidth = r.u32();
    out.antenna = r.u32();
    out.sig_mode = r.u32();
    out.mcs = r.u32();
    out.smoothing = r.u32();
    out.not_sounding = r.u32();
    out.aggregation = r.u32();
    out.stbc = r.u32();
    out.fec_coding = r.u32();
    out.ampdu_cnt = r.u32();
    out.noise_floor = r.i32();
    out.rx_state = r.u32();
    out.sig_len = r.u32();
    out.date_time = read_date_time(r);
    out.sequence_number = r.u16();
    // This layout has data_format before csi_data_len, while read_packet_b_tail reads them the
    // other way round, so the two endings cannot share code as they stand.
    out.data_format = read_data_format(r);
    out.csi_data_len = r.u16();
    read_csi_data(r, out);
}

// The leading fields that PacketBc5 and PacketBc6 share, up to dump_len.
void read_packet_b_head(wire::Reader& r, DecodedCsi& out) {
    out.mac = r.array<6>();
    out.rssi = r.i32();
    out.timestamp = r.u32();
    out.rate = r.u32();
    out.noise_floor = r.i32();
    out.sig_len = r.u32();
    out.rx_state = r.u32();
    out.dump_len = r.u32();
}

void read_packet_b_tail(wire::Reader& r, DecodedCsi& out, bool with_rxmatch0) {
    out.cur_bb_format = r.u32();
    out.rx_channel_estimate_info_vld = r.u32();
    out.rx_channel_estimate_len = r.u32();
    out.second = r.u32();
    out.channel = r.u32();
    out.is_group = r.u32();
    out.rxend_state = r.u32();
    out.rxmatch3 = r.u32();
    out.rxmatch2 = r.u32();
    out.rxmatch1 = r.u32();
    // Reading this for a PacketBc5 would swallow the start of date_time as rxmatch0 and shift the
    // rest of the packet.
    if (with_rxmatch0) out.rxmatch0 = r.u32();
    out.date_time = read_date_time(r);
    out.sequence_number = r.u16();
    out.csi_data_len = r.u16();
    out.data_format = read_data_format(r);
    read_csi_data(r, out);
}

// PacketBc5: the ESP32-C5.
void read_packet_bc5(wire::Reader& r, DecodedCsi& out) {
    read_packet_b_head(r, out);
    read_packet_b_tail(r, out, false);
}

// PacketBc6: the ESP32-C6, with sigb_len and cur_single_mpdu after dump_len, and rxmatch0.
void read_packet_bc6(wire::Reader& r, DecodedCsi& out) {
    read_packet_b_head(r, out);
    out.sigb_len = r.u32();
    out.cur_single_mpdu = r.u32();
    read_packet_b_tail(r, out, true);
}

}  // namespace

std::optional<wire::ReadError> read_legacy_packet(std::span<const std::uint8_t> decoded,
                                                  ChipVariant variant, DecodedCsi& out) {
    // Each layout fills only some of the fields. Without the reset, a PacketBc5 read after a
    // PacketBc6 would keep the old sigb_len and rxmatch0.
    out.reset();
    wire::Reader r(decoded);
    switch (variant) {
        case ChipVariant::Esp32Family: read_packet_a(r, out); break;
        case ChipVariant::Esp32c5: read_packet_bc5(r, out); break;
        case ChipVariant::Esp32c6: read_packet_bc6(r, out); break;
    }
    // The readers run through all their fields even after one has failed, so `out` counts only
    // when no error is returned here.
    if (!r.ok()) return r.error();
    return std::nullopt;
}

Expected<DecodedCsi, wire::ReadError> decode_legacy(std::span<const std::uint8_t> frame,
                                                    ChipVariant variant) {
    std::vector<std::uint8_t> copy(frame.begin(), frame.end());
    const auto length = wire::cobs_decode(copy);
    if (!length) return length.error();
    DecodedCsi out;
    // The decoded packet is shorter than the buffer, which still has leftover encoded bytes at its
    // end; first(*length) keeps the Reader away from them.
    if (const auto error = read_legacy_packet(std::span(copy).first(*length), variant, out)) {
        return *error;
    }
    return out;
}

}  // namespace tessaline::csi
