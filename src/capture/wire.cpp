#include "capture/wire.hpp"

#include "capture/cobs.hpp"

namespace tessaline::wire {

std::string_view chip_name(Chip chip) {
    switch (chip) {
        case Chip::Esp32: return "Esp32";
        case Chip::Esp32S2: return "Esp32S2";
        case Chip::Esp32S3: return "Esp32S3";
        case Chip::Esp32C3: return "Esp32C3";
        case Chip::Esp32C5: return "Esp32C5";
        case Chip::Esp32C6: return "Esp32C6";
    }
    return "Esp32";
}

std::uint16_t bandwidth_mhz(Bandwidth bandwidth) {
    switch (bandwidth) {
        case Bandwidth::Mhz20: return 20;
        case Bandwidth::Mhz40: return 40;
        case Bandwidth::Mhz80: return 80;
        case Bandwidth::Mhz160: return 160;
        case Bandwidth::Mhz320: return 320;
    }
    return 20;
}

const Mac& Stimulus::peer() const {
    return std::visit([](const auto& v) -> const Mac& { return v.peer; }, variant);
}

namespace {

template <class E>
E read_enum(Reader& r, std::uint32_t count) {
    return static_cast<E>(r.variant_index(count));
}

template <class T, class ReadValue>
std::optional<T> read_option(Reader& r, ReadValue read_value) {
    if (!r.option()) return std::nullopt;
    T value = read_value();
    if (!r.ok()) return std::nullopt;
    return value;
}

Envelope read_envelope(Reader& r) {
    Envelope e;
    e.wire_version = r.u8();
    e.node_id = r.array<6>();
    e.session_id = r.u32();
    e.source = read_enum<SourceKind>(r, 3);
    e.stream_seq = r.u32();
    return e;
}

SessionHeader read_session_header(Reader& r) {
    SessionHeader h;
    h.chip = read_enum<Chip>(r, 6);
    h.firmware = r.array<3>();
    h.header_value = r.u64();
    h.wall_clock_anchor = read_option<std::uint64_t>(r, [&] { return r.u64(); });
    return h;
}

VendorRx read_vendor(Reader& r) {
    switch (r.variant_index(3)) {
        case 1: {
            VendorRx::Classic c;
            c.rate = r.u8();
            c.sig_mode = r.u8();
            c.smoothing = r.boolean();
            c.fec_coding = r.boolean();
            c.ampdu_cnt = r.u8();
            return {c};
        }
        case 2: {
            VendorRx::He h;
            h.rate = r.u8();
            h.cur_bb_format = r.u8();
            h.rx_channel_estimate_info_vld = r.boolean();
            h.rx_channel_estimate_len = r.u16();
            h.dump_len = r.u16();
            h.is_group = r.boolean();
            h.rxend_state = r.u8();
            h.rxmatch = r.u8();
            h.extra_word = r.u32();
            h.extra_half = r.u16();
            h.sigb_len = r.u8();
            h.cur_single_mpdu = r.boolean();
            return {h};
        }
        default: return {VendorRx::None{}};
    }
}

Stimulus read_stimulus(Reader& r) {
    switch (r.variant_index(3)) {
        case 1: return {Stimulus::Ambient{r.array<6>()}};
        case 2: {
            Stimulus::Observed o;
            o.peer = r.array<6>();
            o.observed_code = r.u8();
            return {o};
        }
        default: {
            Stimulus::Controlled c;
            c.setup_id = r.u8();
            c.instance_id = r.u16();
            c.peer = r.array<6>();
            return {c};
        }
    }
}

MacHeader read_mac_header(Reader& r) {
    MacHeader h;
    h.frame_control = r.u16();
    h.addr1 = r.array<6>();
    h.addr2 = r.array<6>();
    h.addr3 = r.array<6>();
    h.seq_ctrl = r.u16();
    return h;
}

ReportPayload read_payload(Reader& r) {
    switch (r.variant_index(3)) {
        case 1: {
            GroupedReport g;
            g.ng = r.u8();
            g.nb = r.u8();
            g.sc_start = r.i16();
            g.n_sc = r.u16();
            g.extra1 = r.u8();
            g.extra2 = r.u8();
            g.data = r.bounded_byte_sequence(kMaxSamples);
            return {ReportPayload::Grouped{g}};
        }
        case 2: return {ReportPayload::Variation{r.u16()}};
        default: {
            ReportPayload::Samples s;
            s.kind = static_cast<std::uint8_t>(r.variant_index(6));
            s.layout = read_enum<LayoutId>(r, 26);
            s.first_word_invalid = r.boolean();
            const auto bytes = r.bounded_byte_sequence(kMaxSamples);
            s.samples = {reinterpret_cast<const std::int8_t*>(bytes.data()), bytes.size()};
            return {s};
        }
    }
}

CsiReport read_report(Reader& r) {
    CsiReport c;
    c.timestamp_us = r.u64();
    c.rssi = r.i8();
    c.noise_floor = r.i8();
    c.channel = r.u8();
    c.secondary_channel = read_enum<SecondaryChannel>(r, 3);
    c.channel_bandwidth = read_option<Bandwidth>(r, [&] { return read_enum<Bandwidth>(r, 5); });
    c.ppdu = read_enum<PpduFormat>(r, 11);
    c.mcs = read_option<std::uint8_t>(r, [&] { return r.u8(); });
    c.stbc = read_option<bool>(r, [&] { return r.boolean(); });
    c.sgi = read_option<bool>(r, [&] { return r.boolean(); });
    c.n_rx = r.u8();
    c.n_ss = read_option<std::uint8_t>(r, [&] { return r.u8(); });
    c.antenna = read_option<std::uint8_t>(r, [&] { return r.u8(); });
    c.sig_len = r.u16();
    c.rx_state = r.u8();
    c.not_sounding = read_option<bool>(r, [&] { return r.boolean(); });
    c.aggregation = read_option<bool>(r, [&] { return r.boolean(); });
    c.sequence_number = read_option<std::uint16_t>(r, [&] { return r.u16(); });
    c.vendor = read_vendor(r);
    c.stimulus = read_stimulus(r);
    c.mac_header = read_option<MacHeader>(r, [&] { return read_mac_header(r); });
    c.payload = read_payload(r);
    return c;
}

}  // namespace

Expected<WireFrame, WireError> read_frame(std::span<const std::uint8_t> decoded) {
    Reader r(decoded);
    WireFrame frame;
    frame.envelope = read_envelope(r);
    if (!r.ok()) return WireError::malformed(r.error());
    if (frame.envelope.wire_version != 1) {
        return WireError::unsupported_version(frame.envelope.wire_version);
    }
    if (r.variant_index(2) == 1) {
        frame.body = read_session_header(r);
    } else {
        frame.body = read_report(r);
    }
    if (!r.ok()) return WireError::malformed(r.error());
    return frame;
}

Expected<WireFrame, WireError> decode_cobs(std::span<std::uint8_t> buffer) {
    const auto length = cobs_decode(buffer);
    if (!length) return WireError::malformed(length.error());
    return read_frame(buffer.first(*length));
}

}  // namespace tessaline::wire
