// The simulator's encoder pinned by byte sequences written out by hand from the format.
#include <gtest/gtest.h>

#include "support/board_sim/frame_encoder.hpp"

namespace {

using boardsim::BinWriter;
using boardsim::Bytes;

// Joins the parts in the order given, so an expected byte string can mix fixed literals with
// variable pieces such as a peer address. An empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(FrameEncoder, VariableLengthIntegers) {
    // The values sit at the edges of the 7-bit groups: 127 still fits in one byte, while 128 needs
    // a second. 300 splits into 0x2C and 2, and every byte but the last carries the 0x80
    // continuation bit, giving AC 02. The largest 64-bit value takes ten bytes, because nine
    // groups hold 63 bits and the last byte carries the one left over.
    const std::vector<std::pair<std::uint64_t, Bytes>> unsigned_cases = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {65535, {0xFF, 0xFF, 0x03}},
        {0xFFFFFFFFULL, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {~0ULL, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& [v, expected] : unsigned_cases) {
        BinWriter w;
        w.uvar(v);
        EXPECT_EQ(w.bytes(), expected) << v;
    }
    // Zigzag maps n to 2n when n is not negative and to -2n - 1 otherwise, so small negatives stay
    // short. -45 becomes 89, the single byte 0x59; -92 becomes 183, which passes 127 and takes two
    // bytes. -32768 becomes 65535, the same bytes as in the unsigned table.
    const std::vector<std::pair<std::int64_t, Bytes>> signed_cases = {
        {0, {0x00}}, {-1, {0x01}}, {1, {0x02}}, {-2, {0x03}}, {-45, {0x59}}, {-92, {0xB7, 0x01}},
        {-32768, {0xFF, 0xFF, 0x03}}, {2147483647, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto& [v, expected] : signed_cases) {
        BinWriter w;
        w.svar(v);
        EXPECT_EQ(w.bytes(), expected) << v;
    }
}

TEST(FrameEncoder, Cobs) {
    // The longest run one COBS block can hold. Its code byte 0xFF stands for 254 data bytes with
    // no zero implied after them, unlike the shorter codes. The encoder must therefore open a new
    // block even when the input ends there, which gives the closing 0x01 in the fifth case; one
    // more byte 0x02 makes that block 02 02.
    Bytes run254(254, 0x01);
    const std::vector<std::pair<Bytes, Bytes>> cases = {
        {{}, {0x01}},
        {{0x00}, {0x01, 0x01}},
        {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        {{0x11, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01}},
        {run254, cat({{0xFF}, run254, {0x01}})},
        {cat({run254, {0x02}}), cat({{0xFF}, run254, {0x02, 0x02}})},
    };
    for (const auto& [in, expected] : cases) {
        EXPECT_EQ(boardsim::cobs_encode(in), expected) << in.size();
        // Holds for the empty input too: the only zero in a frame is the one that ends it, so a
        // reader can split the stream at zeros without decoding first.
        auto framed = boardsim::to_frame(in);
        EXPECT_EQ(framed.back(), 0x00);
        EXPECT_EQ(std::count(framed.begin(), framed.end(), 0x00), 1);
    }
}

TEST(FrameEncoder, SessionHeaderFrame) {
    boardsim::Envelope e;
    e.node_id = {1, 2, 3, 4, 5, 6};
    e.session_id = 300;
    e.stream_seq = 1;
    boardsim::SessionHeader h;
    h.chip = boardsim::WireChip::Esp32C6;
    h.firmware = {1, 2, 3};
    // After the ten envelope bytes (session 300 takes two, AC 02) comes 0x01, the index that marks
    // the body as a session header; a CSI report has 0x00 there. The firmware bytes go out as they
    // are, and the last two zeros are header_value 0 and the tag of the absent anchor.
    const Bytes raw = {0x01, 1, 2, 3, 4, 5, 6, 0xAC, 0x02, 0x00, 0x01, 0x01, 0x05, 1, 2, 3, 0x00, 0x00};
    EXPECT_EQ(boardsim::encode_session_header_raw(e, h), raw);
    // The zeros of the record fall after 9 bytes, then after 6 more, then at once. The code bytes
    // are therefore 0x0A, 0x07 and 0x01, with a last 0x01 for the empty block behind the final
    // zero.
    const Bytes frame = {0x0A, 0x01, 1, 2, 3, 4, 5, 6, 0xAC, 0x02, 0x07, 0x01, 0x01, 0x05, 1, 2, 3, 0x01, 0x01, 0x00};
    EXPECT_EQ(boardsim::to_frame(raw), frame);

    // Only the last two bytes of the record change: header_value 128 grows to 80 01, and the
    // anchor becomes a present tag followed by its value.
    h.wall_clock_anchor = 1;
    h.header_value = 128;
    EXPECT_EQ(boardsim::encode_session_header_raw(e, h),
              cat({Bytes(raw.begin(), raw.end() - 2), {0x80, 0x01, 0x01, 0x01}}));
}

// Envelope {1, 01..06, session 1, Synthetic, stream 7} and a report whose optional fields are
// all absent, up to the vendor record.
const Bytes kReportHead = {0x01, 1, 2, 3, 4, 5, 6, 0x01, 0x02, 0x07,  // envelope
                           0x00,                                        // body: CsiReport
                           0x85, 0x80, 0x80, 0x80, 0x10,                // timestamp_us 2^32 + 5
                           0xD3, 0xA4, 0x0B,                            // rssi -45, noise -92, channel 11
                           0x02, 0x00, 0x04,                            // Below, no bandwidth, Vht
                           0x00, 0x00, 0x00,                            // mcs, stbc, sgi absent
                           0x02, 0x00, 0x00,                            // n_rx 2, n_ss and antenna absent
                           0xAC, 0x02, 0x00,                            // sig_len 300, rx_state 0
                           0x00, 0x00,                                  // not_sounding, aggregation absent
                           0x01, 0xFF, 0xFF, 0x03};                     // sequence_number 65535

// Must stay in step with kReportHead, which spells out these values byte by byte. The timestamp
// lies above 32 bits, so cutting it to 32 would show. Stimulus and payload are left at their
// defaults for the caller to set.
boardsim::CsiReport base_report() {
    boardsim::CsiReport r;
    r.timestamp_us = 4294967296ULL + 5;
    r.rssi = -45;
    r.noise_floor = -92;
    r.channel = 11;
    r.secondary_channel = boardsim::Secondary::Below;
    r.ppdu = boardsim::Ppdu::Vht;
    r.n_rx = 2;
    r.sig_len = 300;
    r.sequence_number = 65535;
    return r;
}

TEST(FrameEncoder, CsiReports) {
    boardsim::Envelope e;
    e.node_id = {1, 2, 3, 4, 5, 6};
    e.session_id = 1;
    e.source = boardsim::Source::Synthetic;
    e.stream_seq = 7;
    const boardsim::Mac peer = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const Bytes peer_bytes(peer.begin(), peer.end());

    struct Case {
        const char* what;
        boardsim::CsiReport report;
        Bytes tail;  // after kReportHead
    };
    std::vector<Case> cases;
    {
        // 1000 is 7 * 128 + 104, hence E8 07 at the end.
        auto r = base_report();
        r.stimulus = boardsim::Observed{peer, 9};
        r.payload = boardsim::Variation{1000};
        cases.push_back({"no vendor, observed, no header, variation", r,
                         cat({{0x00, 0x02}, peer_bytes, {0x09, 0x00, 0x02, 0xE8, 0x07}})});
    }
    {
        // Samples are plain signed bytes behind their count, not zigzag: -1 is FF here, though
        // svar would write 01. The frame control 0x0208 is a varint like the other 16-bit fields,
        // 88 04.
        auto r = base_report();
        r.vendor = boardsim::ClassicRx{11, 1, true, false, 3};
        r.stimulus = boardsim::Controlled{1, 300, peer};
        r.mac_header = boardsim::MacHeader{0x0208, peer, peer, peer, 16};
        r.payload = boardsim::Samples{1, 25, true, {-1, 0, 127}};
        cases.push_back({"classic, controlled, header, samples", r,
                         cat({{0x01, 0x0B, 0x01, 0x01, 0x00, 0x03, 0x00, 0x01, 0xAC, 0x02}, peer_bytes,
                              {0x01, 0x88, 0x04}, peer_bytes, peer_bytes, peer_bytes,
                              {0x10, 0x00, 0x01, 0x19, 0x01, 0x03, 0xFF, 0x00, 0x7F}})});
    }
    {
        // Each number differs in width or value from its neighbours where possible: extra_word
        // 70000 takes three bytes, F0 A2 04, and sc_start -28 is zigzagged to 55, or 0x37.
        auto r = base_report();
        boardsim::HeRx he;
        he.rate = 11;
        he.cur_bb_format = 2;
        he.rx_channel_estimate_info_vld = true;
        he.rx_channel_estimate_len = 300;
        he.dump_len = 1;
        he.rxend_state = 3;
        he.rxmatch = 0x0A;
        he.extra_word = 70000;
        he.extra_half = 2;
        he.sigb_len = 4;
        he.cur_single_mpdu = true;
        r.vendor = he;
        r.stimulus = boardsim::Ambient{peer};
        r.payload = boardsim::Grouped{4, 2, -28, 56, 0, 1, {1, 2}};
        cases.push_back({"he, ambient, grouped", r,
                         cat({{0x02, 0x0B, 0x02, 0x01, 0xAC, 0x02, 0x01, 0x00, 0x03, 0x0A, 0xF0, 0xA2, 0x04, 0x02,
                               0x04, 0x01, 0x01},
                              peer_bytes,
                              {0x00, 0x01, 0x04, 0x02, 0x37, 0x38, 0x00, 0x01, 0x02, 0x01, 0x02}})});
    }
    {
        // Checked on its own, since the loop below expects kReportHead unchanged. A present false
        // is 01 00 and an absent field a lone 00, so sgi, antenna and aggregation pin that
        // difference. The first 20 bytes, up to the secondary channel, hold no optional field and
        // are reused.
        auto r = base_report();
        r.channel_bandwidth = boardsim::Width::Mhz40;
        r.mcs = 7;
        r.stbc = true;
        r.sgi = false;
        r.n_ss = 1;
        r.antenna = 0;
        r.not_sounding = true;
        r.aggregation = false;
        r.sequence_number.reset();
        r.stimulus = boardsim::Ambient{peer};
        r.payload = boardsim::Variation{0};
        Bytes head = kReportHead;
        // bandwidth, mcs, stbc, sgi, n_ss, antenna, the two flags present; no sequence number.
        head = cat({Bytes(head.begin(), head.begin() + 20),
                    {0x01, 0x01, 0x04, 0x01, 0x07, 0x01, 0x01, 0x01, 0x00, 0x02, 0x01, 0x01, 0x01, 0x00, 0xAC, 0x02,
                     0x00, 0x01, 0x01, 0x01, 0x00, 0x00}});
        // Added only to build the tail and taken out again after the check, or the loop would
        // compare it with the wrong head.
        cases.push_back({"every optional present", r, cat({{0x00, 0x01}, peer_bytes, {0x00, 0x02, 0x00}})});
        EXPECT_EQ(boardsim::encode_csi_report_raw(e, r), cat({head, cases.back().tail}));
        cases.pop_back();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(boardsim::encode_csi_report_raw(e, c.report), cat({kReportHead, c.tail}));
    }
}

TEST(FrameEncoder, StampedFrameIsTheFrameOfItsStampedReport) {
    boardsim::Envelope e;
    e.node_id = {1, 2, 3, 4, 5, 6};
    e.stream_seq = 9;
    auto r = base_report();
    r.stimulus = boardsim::Ambient{{0xAA, 0, 0xCC, 0, 0xEE, 0}};  // zeros on both sides of the stamp
    r.payload = boardsim::Samples{0, 2, false, {0, 1, 0, -1}};
    boardsim::StampedFrame frame(e, r);
    // 0x7F and 0x80 straddle the first 7-bit group, and the mask fills all 28 bits. The last value
    // is 2^28 + 4, so it must be stamped as 4. One frame takes all the stamps in turn, so a byte
    // left over from an earlier stamp would show against the freshly encoded report.
    for (std::uint32_t stamp : {0u, 1u, 0x7Fu, 0x80u, 0x0ABCDEFu, boardsim::StampedFrame::kStampMask,
                                boardsim::StampedFrame::kStampMask + 5}) {
        SCOPED_TRACE(stamp);
        frame.stamp(stamp);
        r.timestamp_us = boardsim::StampedFrame::kStampBase + (stamp & boardsim::StampedFrame::kStampMask);
        EXPECT_EQ(frame.bytes(), boardsim::to_frame(boardsim::encode_csi_report_raw(e, r)));
        EXPECT_EQ(boardsim::StampedFrame::stamp_of(r.timestamp_us), stamp & boardsim::StampedFrame::kStampMask);
    }
    // Elapsed time across the wrap of the 28-bit stamp.
    EXPECT_EQ(boardsim::stamp_elapsed(boardsim::StampedFrame::kStampMask - 1, 3), 5u);
    EXPECT_EQ(boardsim::stamp_elapsed(10, 25), 15u);
}

// The packets follow their own field order, not that of the structs: in packet A channel 6 comes
// right after secondary_channel, and the noise floor only after the classic fields. The sample
// count is written twice, once as csi_data_len and once as the length of the sequence.
TEST(FrameEncoder, LegacyPackets) {
    boardsim::PacketA a;
    a.mac = {1, 2, 3, 4, 5, 6};
    a.rssi = -45;
    a.timestamp = 300;
    a.rate = 11;
    a.secondary_channel = 1;
    a.channel = 6;
    a.sig_mode = 1;
    a.mcs = 7;
    a.smoothing = 1;
    a.not_sounding = 1;
    a.noise_floor = -92;
    a.sig_len = 100;
    a.date_time = boardsim::DateTime{2024, 5, 1, 12, 0, 0, 250};
    a.sequence_number = 7;
    a.data_format = 1;
    a.csi_data_len = 2;
    a.csi_data = {5, -5};
    EXPECT_EQ(boardsim::encode_packet_a_raw(a),
              (Bytes{1, 2, 3, 4, 5, 6, 0x59, 0xAC, 0x02, 0x0B, 0x00, 0x01, 0x06, 0x00, 0x00, 0x01, 0x07, 0x01,
                     0x01, 0x00, 0x00, 0x00, 0x00, 0xB7, 0x01, 0x00, 0x64, 0x01, 0xE8, 0x0F, 0x05, 0x01, 0x0C,
                     0x00, 0x00, 0xFA, 0x01, 0x07, 0x01, 0x02, 0x02, 0x05, 0xFB}));

    boardsim::PacketBc6 p;
    p.mac = {1, 2, 3, 4, 5, 6};
    p.rssi = -45;
    p.timestamp = 1;
    p.rate = 2;
    p.noise_floor = -92;
    p.sig_len = 3;
    p.rx_state = 4;
    p.dump_len = 5;
    p.cur_bb_format = 6;
    p.rx_channel_estimate_info_vld = 1;
    p.rx_channel_estimate_len = 7;
    p.second = 8;
    p.channel = 9;
    p.rxend_state = 10;
    p.rxmatch3 = 1;
    p.rxmatch1 = 1;
    p.sequence_number = 300;
    p.csi_data_len = 1;
    p.data_format = 14;
    p.csi_data = {-128};
    // Cut where the C6 packet inserts its own fields, so both layouts share these pieces. In the
    // tail csi_data_len 1 comes before data_format 14, the reverse of packet A.
    const Bytes head = {1, 2, 3, 4, 5, 6, 0x59, 0x01, 0x02, 0xB7, 0x01, 0x03, 0x04, 0x05};
    const Bytes middle = {0x06, 0x01, 0x07, 0x08, 0x09, 0x00, 0x0A, 0x01, 0x00, 0x01};
    const Bytes tail = {0x00, 0xAC, 0x02, 0x01, 0x0E, 0x01, 0x80};
    // The C6 object is passed as its C5 base, so none of the three C6 fields may leave a byte, not
    // even a zero.
    EXPECT_EQ(boardsim::encode_packet_bc5_raw(p), cat({head, middle, tail}));
    p.sigb_len = 11;
    p.cur_single_mpdu = 1;
    p.rxmatch0 = 1;
    EXPECT_EQ(boardsim::encode_packet_bc6_raw(p), cat({head, {0x0B, 0x01}, middle, {0x01}, tail}));
}

}  // namespace
