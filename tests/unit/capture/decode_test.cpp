/*
 * Checks how COBS frames become CSI records or session announcements. Golden raw bytes are
 * COBS-encoded, passed to the decoder together with a chip variant, and the result is compared
 * whole with the matching golden record. The versioned wire format gives the same record for each
 * variant tried, while the legacy packets need the variant that fits them. The remaining tests
 * settle which of two failed attempts is reported, that a reused output object ends up equal to a
 * fresh one, and that frames above the stack buffer size decode.
 */
#include "capture/decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "golden_frames.hpp"
#include "support/frame_bytes.hpp"

namespace {

using support::Bytes;
using tessaline::csi::ChipVariant;
using tessaline::csi::decode_frame;
using tessaline::csi::decode_frame_into;
using tessaline::csi::DecodedCsi;
using tessaline::csi::DecodedFrame;
using tessaline::csi::DecodeError;
using tessaline::csi::Session;
using tessaline::wire::ReadError;

const ChipVariant kVariants[] = {ChipVariant::Esp32Family, ChipVariant::Esp32c5, ChipVariant::Esp32c6};

// Unwraps a result that should hold a CSI record. It uses EXPECT because gtest's ASSERT macros
// need a function returning void, and on failure it hands back an empty record, so the caller's
// own comparison still runs without touching an absent value.
DecodedCsi record_of(const tessaline::Expected<DecodedFrame, DecodeError>& result) {
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().text());
    if (!result.ok()) return {};
    // get_if gives null when the frame decoded to a Session instead, so a wrong alternative is
    // reported here and not thrown.
    const auto* record = std::get_if<DecodedCsi>(&*result);
    EXPECT_NE(record, nullptr);
    return record ? *record : DecodedCsi{};
}

TEST(DecodeFrame, DecodesWireReportsTheSameForEveryVariant) {
    const std::pair<Bytes, DecodedCsi> cases[] = {
        {golden::wire_classic_report(), golden::wire_classic_record()},
        {golden::wire_he_grouped_report(), golden::wire_he_grouped_record()},
        {golden::wire_variation_report(), golden::wire_variation_record()},
    };
    for (const auto& [raw, expected] : cases) {
        // The golden bytes are stored before COBS encoding, so each test encodes them first.
        const Bytes frame = support::cobs_encode(raw);
        for (const ChipVariant variant : kVariants) {
            EXPECT_EQ(record_of(decode_frame(frame, variant)), expected) << variant.name();
        }
    }
}

TEST(DecodeFrame, AnnouncesASessionAndLeavesTheFrameAlone) {
    const Bytes frame = support::cobs_encode(golden::wire_session_header());
    const Bytes before = frame;
    // The second round decodes the same buffer again, which would fail if the first call had
    // undone the COBS encoding in place.
    for (int round = 0; round < 2; ++round) {
        const auto result = decode_frame(frame, ChipVariant::Esp32c6);
        ASSERT_TRUE(result.ok());
        const auto* session = std::get_if<Session>(&*result);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->envelope.session_id, 7u);
        EXPECT_EQ(session->envelope.node_id, (tessaline::wire::Mac{0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
        EXPECT_EQ(session->header.chip, tessaline::wire::Chip::Esp32C6);
        EXPECT_EQ(session->header.firmware, (std::array<std::uint8_t, 3>{1, 2, 3}));
        EXPECT_EQ(session->header.header_value, UINT64_MAX);
        EXPECT_EQ(session->header.wall_clock_anchor, 1700000000000u);
        EXPECT_EQ(frame, before);
    }
}

TEST(DecodeFrame, FallsBackToTheVariantsLegacyPacket) {
    const struct {
        const char* name;
        Bytes packet;
        ChipVariant variant;
        DecodedCsi expected;
    } cases[] = {
        {"PacketA", golden::packet_a(), ChipVariant::Esp32Family, golden::packet_a_record()},
        {"PacketBc5", golden::packet_bc5(), ChipVariant::Esp32c5, golden::packet_bc5_record()},
        {"PacketBc6", golden::packet_bc6(), ChipVariant::Esp32c6, golden::packet_bc6_record()},
    };
    // The first bytes here are 0xAA, 0x24 and 0x40, not the wire_version 1 that opens the golden
    // wire frames. PacketA also carries two trailing bytes that must not disturb the result.
    for (const auto& c : cases) {
        const Bytes frame = support::cobs_encode(c.packet);
        const Bytes before = frame;
        EXPECT_EQ(record_of(decode_frame(frame, c.variant)), c.expected) << c.name;
        EXPECT_EQ(frame, before) << c.name;
    }
}

// A PacketA whose first bytes also read as a complete envelope of version 2.
Bytes packet_a_that_reads_as_version_2() {
    support::FrameWriter w;
    w.raw({0x02, 0x11, 0x22, 0x33, 0x44, 0x55});  // mac; as an envelope: version 2 and node_id ...
    // Zigzag turns -10 into 19, a single byte. It therefore fills exactly the sixth byte of
    // node_id, and 1000 then falls on session_id.
    w.zigzag(-10);                                // rssi; ... the node_id's last byte
    w.varint(1000);                               // timestamp; session_id
    w.varint(1);                                  // rate; source Ieee80211bf
    w.varint(0);                                  // sgi; stream_seq
    for (int i = 0; i < 12; ++i) w.varint(0);     // secondary_channel .. ampdu_cnt
    w.zigzag(-90).varint(0).varint(0);            // noise_floor, rx_state, sig_len
    // In order: no date_time, sequence_number 3, data_format 0, csi_data_len 2, then the real
    // sample count 2 and the samples. The sequence number must stay something other than 0 or 1,
    // because the PacketBc6 reading below depends on it.
    w.u8(0).varint(3).varint(0).varint(2).varint(2).raw({0x10, 0xF0});
    return w.bytes();
}

TEST(DecodeFrame, ReportsTheVersionOnlyWhenTheLegacyPacketFailsToo) {
    const Bytes v2 = support::cobs_encode(packet_a_that_reads_as_version_2());

    // The bytes are a valid PacketA, so the record wins and the version mismatch is not reported.
    const auto legacy = record_of(decode_frame(v2, ChipVariant::Esp32Family));
    EXPECT_EQ(legacy.mac, (tessaline::wire::Mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(legacy.rssi, -10);
    EXPECT_EQ(legacy.timestamp, 1000u);
    EXPECT_EQ(legacy.sequence_number, 3);
    EXPECT_EQ(legacy.csi_data, (std::vector<std::int8_t>{0x10, -16}));

    // The same bytes are not a valid PacketBc6 (its date_time tag would be 3).
    const auto refused = decode_frame(v2, ChipVariant::Esp32c6);
    // Read as PacketBc6, the four rxmatch fields take noise_floor, rx_state, sig_len and the empty
    // date_time tag. The next byte, sequence number 3, is then taken as an Option tag and refused.
    // With both readings failed, the version is what gets reported.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), DecodeError::unsupported_version(2));
    EXPECT_EQ(refused.error().text(), "unsupported CSI wire format version 2");
}

TEST(DecodeFrame, ReportsTheLegacyAttemptsErrorNeverTheWireOne) {
    // Each frame fails as a wire frame for a reason other than its version.
    support::FrameWriter cut_legacy;  // wire: structural source index; legacy: ends inside a field
    // As an envelope, the last byte 0x05 is the source, which matches no known kind. As PacketA,
    // the bytes give the mac, rssi, timestamp 7 and rate 5, and nothing is left for sgi.
    cut_legacy.raw({0x01, 1, 2, 3, 4, 5, 6, 0x07, 0x05});
    const struct {
        std::string name;
        Bytes frame;
        ChipVariant variant;
        std::string text;
    } cases[] = {
        {"broken COBS", {0x07, 0x01, 0x02}, ChipVariant::Esp32Family,
         "failed to decode CSI frame: The original data was not well encoded"},
        {"empty frame", {}, ChipVariant::Esp32c5,
         "failed to decode CSI frame: The original data was not well encoded"},
        {"nothing decoded", {0x01}, ChipVariant::Esp32c6,
         "failed to decode CSI frame: Hit the end of buffer, expected more data"},
        {"ends inside a legacy field", support::cobs_encode(cut_legacy.bytes()), ChipVariant::Esp32Family,
         "failed to decode CSI frame: Hit the end of buffer, expected more data"},
        {"PacketA read as PacketBc6", support::cobs_encode(golden::packet_a()), ChipVariant::Esp32c6,
         "failed to decode CSI frame: Found an Option discriminant that wasn't 0 or 1"},
        {"bad legacy varint", support::cobs_encode({1, 2, 3, 4, 5, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         ChipVariant::Esp32c5,
         "failed to decode CSI frame: Found a varint that didn't terminate. Is the usize too big for this platform?"},
    };
    // In COBS, 0x07 promises six data bytes but two follow, while a lone 0x01 is valid and decodes
    // to nothing, hence the different texts. PacketA read as PacketBc6 puts 0xE8, the first byte
    // of the year, where the date_time tag belongs. In the varint case all five bytes of rssi have
    // the continuation bit set.
    for (const auto& c : cases) {
        const auto result = decode_frame(c.frame, c.variant);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error().text(), c.text) << c.name;
    }
    // These texts are checked on errors built directly, since none of the frames above produces
    // them.
    EXPECT_EQ(DecodeError::undecodable(ReadError::BadBool).text(),
              "failed to decode CSI frame: Found a bool that wasn't 0 or 1");
    EXPECT_EQ(DecodeError::undecodable(ReadError::Structural).text(),
              "failed to decode CSI frame: Deserialization failed");
    EXPECT_EQ(DecodeError::unsupported_version(255).text(), "unsupported CSI wire format version 255");
}

// The order makes neighbours differ: a session replaces a report, and PacketBc6, with its samples
// and date_time, comes before and after the grouped report. Anything left from the previous frame
// would break the equality with the fresh decode.
TEST(DecodeFrame, ReusingARecordGivesWhatAFreshDecodeGives) {
    const Bytes frames[] = {
        support::cobs_encode(golden::wire_classic_report()),
        support::cobs_encode(golden::wire_session_header()),
        support::cobs_encode(golden::packet_bc6()),
        support::cobs_encode(golden::wire_he_grouped_report()),
        support::cobs_encode(golden::packet_bc6()),
        support::cobs_encode(golden::wire_variation_report()),
    };
    DecodedFrame reused;
    for (const auto& frame : frames) {
        const auto fresh = decode_frame(frame, ChipVariant::Esp32c6);
        ASSERT_TRUE(fresh.ok());
        ASSERT_EQ(decode_frame_into(frame, ChipVariant::Esp32c6, reused), std::nullopt);
        EXPECT_EQ(reused, *fresh);
    }
}

TEST(DecodeFrame, DecodesFramesLargerThanTheStackBuffer) {
    // A PacketBc5 with 6000 samples: far over any real frame, still decoded exactly.
    support::FrameWriter w;
    w.raw({9, 8, 7, 6, 5, 4}).zigzag(-1).varint(1).varint(2).zigzag(-3);
    // Thirteen one-byte zeros cover every field between noise_floor and date_time.
    for (int i = 0; i < 13; ++i) w.varint(0);  // sig_len .. rxmatch1
    // No date_time, sequence_number 5, csi_data_len 6000, data_format 14 (Undefined), then the
    // count that precedes the samples.
    w.u8(0).varint(5).varint(6000).varint(14).varint(6000);
    for (int i = 0; i < 6000; ++i) w.u8(static_cast<std::uint8_t>(i % 7));
    const Bytes frame = support::cobs_encode(w.bytes());
    // Guards the premise of the test: if the stack buffer grew beyond this frame, the larger path
    // would no longer be exercised.
    ASSERT_GT(frame.size(), tessaline::csi::kStackFrameBytes);
    const auto record = record_of(decode_frame(frame, ChipVariant::Esp32c5));
    // Stops here on a wrong size, because the next check indexes the last sample.
    ASSERT_EQ(record.csi_data.size(), 6000u);
    EXPECT_EQ(record.csi_data[5999], 5999 % 7);
    EXPECT_EQ(record.csi_data_len, 6000);
}

}  // namespace
