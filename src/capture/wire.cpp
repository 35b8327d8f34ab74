/*
 * Turns one COBS-encoded frame into a WireFrame. decode_cobs decodes the buffer in place and hands
 * the decoded part to read_frame, which reads the envelope and then either a session header or a
 * report. One Reader is passed through all the helpers, and the order of their reads is the wire
 * format itself, so reordering two reads changes what is accepted. The Reader also carries the
 * error state: read_frame checks it after the envelope and once more at the end.
 */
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
    // Reached only by a value outside the enumerators. With no default in the switch, compilers
    // can warn when a new chip is not handled.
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

// Needs a `peer` in every alternative of the variant. The lambda's explicit return type matters:
// without it the lambda would return a copy, and this function a reference to a dead temporary.
// The reference holds only while the stimulus keeps its current alternative.
const Mac& Stimulus::peer() const {
    return std::visit([](const auto& v) -> const Mac& { return v.peer; }, variant);
}

namespace {

template <class E>
E read_enum(Reader& r, std::uint32_t count) {
    // The cast checks nothing itself, so `count` must match the enum, whose values must run from 0
    // in wire order: 6 for Chip and 5 for Bandwidth, as in the switches above.
    return static_cast<E>(r.variant_index(count));
}

// Reads an option tag and, when a value follows, the value straight into `out`.
template <class T, class ReadValue>
void read_option(Reader& r, std::optional<T>& out, ReadValue read_value) {
    if (r.option()) {
        read_value(out.emplace());
        // The value was created before it was read, so one whose reading failed is removed again
        // and not left half filled.
        if (!r.ok()) out.reset();
    } else {
        out.reset();
    }
}

// The readers fill records in place: building them as temporaries and copying them into
// their variants and options costs more than the reading itself.
void read_envelope(Reader& r, Envelope& e) {
    e.wire_version = r.u8();
    e.node_id = r.array<6>();
    e.session_id = r.u32();
    e.source = read_enum<SourceKind>(r, 3);
    e.stream_seq = r.u32();
}

void read_session_header(Reader& r, SessionHeader& h) {
    h.chip = read_enum<Chip>(r, 6);
    h.firmware = r.array<3>();
    h.header_value = r.u64();
    read_option(r, h.wall_clock_anchor, [&](std::uint64_t& v) { v = r.u64(); });
}

void read_vendor(Reader& r, VendorRx& vendor) {
    // Index 0, no vendor data, is handled by the default branch.
    switch (r.variant_index(3)) {
        case 1: {
            auto& c = vendor.variant.emplace<VendorRx::Classic>();
            c.rate = r.u8();
            c.sig_mode = r.u8();
            c.smoothing = r.boolean();
            c.fec_coding = r.boolean();
            c.ampdu_cnt = r.u8();
            break;
        }
        case 2: {
            auto& h = vendor.variant.emplace<VendorRx::He>();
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
            break;
        }
        default: vendor.variant.emplace<VendorRx::None>(); break;
    }
}

// The peer's place differs by variant: first in Ambient and Observed, last in Controlled, which is
// index 0 and handled by the default.
void read_stimulus(Reader& r, Stimulus& stimulus) {
    switch (r.variant_index(3)) {
        case 1: stimulus.variant.emplace<Stimulus::Ambient>().peer = r.array<6>(); break;
        case 2: {
            auto& o = stimulus.variant.emplace<Stimulus::Observed>();
            o.peer = r.array<6>();
            o.observed_code = r.u8();
            break;
        }
        default: {
            auto& c = stimulus.variant.emplace<Stimulus::Controlled>();
            c.setup_id = r.u8();
            c.instance_id = r.u16();
            c.peer = r.array<6>();
            break;
        }
    }
}

void read_mac_header(Reader& r, MacHeader& h) {
    h.frame_control = r.u16();
    h.addr1 = r.array<6>();
    h.addr2 = r.array<6>();
    h.addr3 = r.array<6>();
    h.seq_ctrl = r.u16();
}

void read_payload(Reader& r, ReportPayload& payload) {
    switch (r.variant_index(3)) {
        case 1: {
            GroupedReport& g = payload.variant.emplace<ReportPayload::Grouped>().report;
            g.ng = r.u8();
            g.nb = r.u8();
            g.sc_start = r.i16();
            g.n_sc = r.u16();
            g.extra1 = r.u8();
            g.extra2 = r.u8();
            // The bound limits what a length in the frame can ask for; the samples below have the
            // same one.
            g.data = r.bounded_byte_sequence(kMaxSamples);
            break;
        }
        case 2: payload.variant.emplace<ReportPayload::Variation>().variation = r.u16(); break;
        default: {
            auto& s = payload.variant.emplace<ReportPayload::Samples>();
            s.kind = static_cast<std::uint8_t>(r.variant_index(6));
            s.layout = read_enum<LayoutId>(r, 26);
            s.first_word_invalid = r.boolean();
            const auto bytes = r.bounded_byte_sequence(kMaxSamples);
            // The same bytes taken as signed, with no conversion: 0xFF reads as -1.
            s.samples = {reinterpret_cast<const std::int8_t*>(bytes.data()), bytes.size()};
            break;
        }
    }
}

void read_report(Reader& r, CsiReport& c) {
    // These two serve the plain optional fields below; the others need their own reader.
    const auto u8 = [&](std::uint8_t& v) { v = r.u8(); };
    const auto boolean = [&](bool& v) { v = r.boolean(); };
    c.timestamp_us = r.u64();
    c.rssi = r.i8();
    c.noise_floor = r.i8();
    c.channel = r.u8();
    c.secondary_channel = read_enum<SecondaryChannel>(r, 3);
    read_option(r, c.channel_bandwidth, [&](Bandwidth& v) { v = read_enum<Bandwidth>(r, 5); });
    c.ppdu = read_enum<PpduFormat>(r, 11);
    read_option(r, c.mcs, u8);
    read_option(r, c.stbc, boolean);
    read_option(r, c.sgi, boolean);
    c.n_rx = r.u8();
    read_option(r, c.n_ss, u8);
    read_option(r, c.antenna, u8);
    c.sig_len = r.u16();
    c.rx_state = r.u8();
    read_option(r, c.not_sounding, boolean);
    read_option(r, c.aggregation, boolean);
    read_option(r, c.sequence_number, [&](std::uint16_t& v) { v = r.u16(); });
    read_vendor(r, c.vendor);
    read_stimulus(r, c.stimulus);
    read_option(r, c.mac_header, [&](MacHeader& h) { read_mac_header(r, h); });
    read_payload(r, c.payload);
}

}  // namespace

Expected<WireFrame, WireError> read_frame(std::span<const std::uint8_t> decoded) {
    Reader r(decoded);
    // Created up front and filled through `frame`, so the record is not built elsewhere and copied
    // in.
    Expected<WireFrame, WireError> result{WireFrame{}};
    WireFrame& frame = *result;
    read_envelope(r, frame.envelope);
    // Must precede the version check, or a frame cut off in its envelope could be reported as an
    // unsupported version.
    if (!r.ok()) return WireError::malformed(r.error());
    // Stops before the body, whose layout is known for version 1 only: a frame with version 2
    // yields unsupported_version(2).
    if (frame.envelope.wire_version != 1) {
        return WireError::unsupported_version(frame.envelope.wire_version);
    }
    if (r.variant_index(2) == 1) {
        read_session_header(r, frame.body.emplace<SessionHeader>());
    } else {
        // Relies on a new WireFrame already holding a CsiReport in `body`; if another alternative
        // became the default, std::get would throw.
        read_report(r, std::get<CsiReport>(frame.body));
    }
    // This one check covers all the body reads above; on failure the partly filled frame is
    // dropped.
    if (!r.ok()) return WireError::malformed(r.error());
    return result;
}

Expected<WireFrame, WireError> decode_cobs(std::span<std::uint8_t> buffer) {
    const auto length = cobs_decode(buffer);
    if (!length) return WireError::malformed(length.error());
    // Only the first *length bytes are the decoded frame; the rest of the buffer must not be
    // parsed. The caller's encoded bytes are overwritten by then.
    return read_frame(buffer.first(*length));
}

}  // namespace tessaline::wire
