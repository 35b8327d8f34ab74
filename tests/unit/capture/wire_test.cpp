/*
 * Checks how COBS-framed wire bytes are decoded into an envelope followed by a CSI report or a
 * session header, and which error comes back when they cannot be. Valid frames come from golden
 * byte sequences or from small builders that write fields in wire order; the bytes are then
 * COBS-encoded and passed to the decoder. The failure tests either append a bad tail to a valid
 * head or replace one byte of the golden report, so that the decoder reaches the intended field
 * before it fails. The builders and the golden offsets therefore depend on the exact field order
 * and on varint lengths.
 */
#include "capture/wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "golden_frames.hpp"
#include "support/frame_bytes.hpp"

namespace {

using support::Bytes;
using support::FrameWriter;
using namespace tessaline::wire;

// Writes the version, six address bytes, then three varints, the middle one being the source. The
// varint values are below 128 and take one byte each, so the envelope is 10 bytes long and
// dropping its last byte removes exactly the final field.
Bytes envelope(std::uint8_t version = 1) {
    FrameWriter w;
    w.u8(version).raw({1, 2, 3, 4, 5, 6}).varint(7).varint(0).varint(9);
    return w.bytes();
}

// A body index 0 and a report up to (not including) its payload.
FrameWriter report_head() {
    // Optional fields are written as a single 0 tag with no value behind it. Fields must stay in
    // this order: nothing in the bytes names them, so a missing or extra byte shifts what follows,
    // and the failure cases would then stop at a different field from the one they name.
    FrameWriter w;
    w.raw(envelope()).varint(0);
    w.varint(0).u8(0).u8(0).u8(1);  // timestamp_us, rssi, noise_floor, channel
    w.varint(0).u8(0).varint(0);    // secondary_channel, channel_bandwidth None, ppdu
    w.u8(0).u8(0).u8(0);            // mcs, stbc, sgi None
    w.u8(0).u8(0).u8(0);            // n_rx, n_ss None, antenna None
    w.varint(0).u8(0);              // sig_len, rx_state
    w.u8(0).u8(0).u8(0);            // not_sounding, aggregation, sequence_number None
    w.varint(0);                    // vendor None
    w.varint(1).raw({9, 9, 9, 9, 9, 9});  // stimulus Ambient
    w.u8(0);                        // mac_header None
    return w;
}

// `count` is the length announced in the frame and `present` the number of sample bytes that
// really follow. Keeping them apart lets a case announce 613 and supply 612.
Bytes samples_frame(std::size_t count, std::size_t present) {
    FrameWriter w = report_head();
    w.varint(0).varint(0).varint(0).u8(0);  // Samples: kind, layout, first_word_invalid
    w.varint(count).fill(present, 0x81);
    return w.bytes();
}

// Payload index 1 selects the grouped form. The signed start is zigzag-coded, so -3 travels as 5,
// and the data length always matches the bytes written.
Bytes grouped_frame(std::size_t count) {
    FrameWriter w = report_head();
    w.varint(1).u8(1).u8(2).zigzag(-3).varint(4).u8(5).u8(6);
    w.varint(count).fill(count, 0x33);
    return w.bytes();
}

// The decoder takes a mutable buffer, so a temporary cannot be passed. Callers declare the buffer
// before the frame, which also keeps it alive for as long as the frame is used.
tessaline::Expected<WireFrame, WireError> decode(Bytes& buffer) { return decode_cobs(buffer); }

TEST(WireFormat, ReadsAWholeCsiReport) {
    Bytes buffer = support::cobs_encode(golden::wire_classic_report());
    const auto frame = decode(buffer);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->envelope, (Envelope{1, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, 300, SourceKind::Synthetic, 65535}));
    const auto* report = std::get_if<CsiReport>(&frame->body);
    ASSERT_NE(report, nullptr);
    // The value needs 33 bits, so a decoder that cut timestamps to 32 bits would return 5 here.
    EXPECT_EQ(report->timestamp_us, (std::uint64_t{1} << 32) + 5);
    EXPECT_EQ(report->rssi, -45);
    EXPECT_EQ(report->noise_floor, -92);
    EXPECT_EQ(report->channel, 6);
    EXPECT_EQ(report->secondary_channel, SecondaryChannel::Above);
    EXPECT_EQ(report->channel_bandwidth, Bandwidth::Mhz40);
    EXPECT_EQ(report->ppdu, PpduFormat::Ht);
    EXPECT_EQ(report->mcs, 7);
    EXPECT_EQ(report->stbc, true);
    EXPECT_EQ(report->sgi, false);
    EXPECT_EQ(report->n_rx, 2);
    EXPECT_EQ(report->n_ss, std::nullopt);
    EXPECT_EQ(report->antenna, 1);
    EXPECT_EQ(report->sig_len, 300);
    EXPECT_EQ(report->rx_state, 0);
    EXPECT_EQ(report->not_sounding, true);
    EXPECT_EQ(report->aggregation, std::nullopt);
    EXPECT_EQ(report->sequence_number, 4660);
    const auto& classic = std::get<VendorRx::Classic>(report->vendor.variant);
    EXPECT_EQ(classic.rate, 11);
    EXPECT_EQ(classic.sig_mode, 1);
    EXPECT_TRUE(classic.smoothing);
    EXPECT_FALSE(classic.fec_coding);
    EXPECT_EQ(classic.ampdu_cnt, 3);
    EXPECT_EQ(report->stimulus,
              (Stimulus{Stimulus::Controlled{9, 513, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25}}}));
    ASSERT_TRUE(report->mac_header.has_value());
    EXPECT_EQ(report->mac_header->frame_control, 136);
    EXPECT_EQ(report->mac_header->addr2, (Mac{0x40, 0x41, 0x42, 0x43, 0x44, 0x45}));
    const auto& samples = std::get<ReportPayload::Samples>(report->payload.variant);
    EXPECT_EQ(samples.kind, 2);
    EXPECT_EQ(samples.layout, LayoutId::ClassicAboveHt40Stbc);
    EXPECT_TRUE(samples.first_word_invalid);
    // Samples are signed bytes: 0xFF reads as -1 and 0x80 as -128.
    EXPECT_EQ(std::vector<std::int8_t>(samples.samples.begin(), samples.samples.end()),
              (std::vector<std::int8_t>{1, -1, 127, -128}));
}

TEST(WireFormat, ReadsASessionHeader) {
    Bytes buffer = support::cobs_encode(golden::wire_session_header());
    const auto frame = decode(buffer);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->envelope, (Envelope{1, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, 7, SourceKind::EspVendor, 0}));
    const auto* header = std::get_if<SessionHeader>(&frame->body);
    ASSERT_NE(header, nullptr);
    // UINT64_MAX is the longest valid u64 varint: ten bytes, the last being 0x01.
    EXPECT_EQ(*header, (SessionHeader{Chip::Esp32C6, {1, 2, 3}, UINT64_MAX, 1700000000000u}));
    EXPECT_EQ(chip_name(header->chip), "Esp32C6");
}

TEST(WireFormat, SampleAndDataSequencesHoldAtMost612Elements) {
    {
        // 612 is the last accepted length; 613 fails in ReportsEachFailure. A run of 612 non-zero
        // bytes also exceeds the 254 data bytes one COBS block can carry, so decoding has to join
        // several blocks.
        Bytes buffer = support::cobs_encode(samples_frame(612, 612));
        const auto frame = decode(buffer);
        ASSERT_TRUE(frame.ok());
        const auto& report = std::get<CsiReport>(frame->body);
        EXPECT_EQ(std::get<ReportPayload::Samples>(report.payload.variant).samples.size(), 612u);
    }
    {
        Bytes buffer = support::cobs_encode(grouped_frame(612));
        const auto frame = decode(buffer);
        ASSERT_TRUE(frame.ok());
        const auto& grouped = std::get<ReportPayload::Grouped>(std::get<CsiReport>(frame->body).payload.variant);
        EXPECT_EQ(grouped.report.sc_start, -3);
        EXPECT_EQ(grouped.report.data.size(), 612u);
    }
}

struct ErrorCase {
    std::string name;
    Bytes decoded;  // COBS-encoded by the test, unless `encoded` is set
    WireError expected;
    bool encoded = false;
};

TEST(WireFormat, ReportsEachFailure) {
    const auto with = [](Bytes head, std::initializer_list<std::uint8_t> tail) {
        head.insert(head.end(), tail);
        return head;
    };
    // The envelope is read to its end before the version is judged. A version 2 envelope without
    // its last byte therefore reports EndOfInput, and one with source 3 reports Structural, while
    // a complete one reports the version and leaves the bytes after it unread.
    Bytes v2_short = envelope(2);
    v2_short.pop_back();
    // In {0x05, 0x01} the code 5 promises four data bytes but one is left, hence BadEncoding; a
    // lone 0x01 is a valid empty block, so the failure moves to reading the envelope. An over-long
    // sequence is Structural once element 613 is there, but EndOfInput if the data runs out first,
    // even with 2^60 announced. A u16 varint may end in a third byte of at most 3, since 4 << 14
    // is 65536; the tenth byte of a u64 may be at most 1.
    const ErrorCase cases[] = {
        {"empty frame", {}, WireError::malformed(ReadError::BadEncoding), true},
        {"code past the end", {0x05, 0x01}, WireError::malformed(ReadError::BadEncoding), true},
        {"lone 0x01 decodes to nothing", {0x01}, WireError::malformed(ReadError::EndOfInput), true},
        {"version 2 whatever follows", with(envelope(2), {0xFF, 0xFF}), WireError::unsupported_version(2)},
        {"version 0", envelope(0), WireError::unsupported_version(0)},
        {"version 2 cut short", v2_short, WireError::malformed(ReadError::EndOfInput)},
        {"version 2 with source 3", {0x02, 1, 2, 3, 4, 5, 6, 0x07, 0x03, 0x00},
         WireError::malformed(ReadError::Structural)},
        {"body index 2", with(envelope(), {0x02}), WireError::malformed(ReadError::Structural)},
        {"no body", envelope(), WireError::malformed(ReadError::EndOfInput)},
        {"613 samples", samples_frame(613, 613), WireError::malformed(ReadError::Structural)},
        {"613 samples announced, 612 present", samples_frame(613, 612), WireError::malformed(ReadError::EndOfInput)},
        {"2^60 samples announced", samples_frame(std::size_t{1} << 60, 3), WireError::malformed(ReadError::EndOfInput)},
        {"613 grouped bytes", grouped_frame(613), WireError::malformed(ReadError::Structural)},
        {"samples kind 6", with(report_head().bytes(), {0x00, 0x06, 0x00, 0x00, 0x00}),
         WireError::malformed(ReadError::Structural)},
        {"layout 26", with(report_head().bytes(), {0x00, 0x00, 0x1A, 0x00, 0x00}),
         WireError::malformed(ReadError::Structural)},
        {"first_word_invalid 2", with(report_head().bytes(), {0x00, 0x00, 0x00, 0x02, 0x00}),
         WireError::malformed(ReadError::BadBool)},
        {"payload index 3", with(report_head().bytes(), {0x03}), WireError::malformed(ReadError::Structural)},
        {"variation u16 too long", with(report_head().bytes(), {0x02, 0xFF, 0xFF, 0x04}),
         WireError::malformed(ReadError::BadVarint)},
        {"session chip 6", with(envelope(), {0x01, 0x06, 1, 2, 3, 0x00, 0x00}),
         WireError::malformed(ReadError::Structural)},
        {"session anchor tag 2", with(envelope(), {0x01, 0x00, 1, 2, 3, 0x00, 0x02}),
         WireError::malformed(ReadError::BadOptionTag)},
        {"session value u64 too long", with(envelope(), {0x01, 0x00, 1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
         WireError::malformed(ReadError::BadVarint)},
        {"session cut short", with(envelope(), {0x01, 0x00, 1, 2}), WireError::malformed(ReadError::EndOfInput)},
    };
    for (const auto& c : cases) {
        Bytes buffer = c.encoded ? c.decoded : support::cobs_encode(c.decoded);
        const auto frame = decode(buffer);
        ASSERT_FALSE(frame.ok()) << c.name;
        EXPECT_EQ(frame.error(), c.expected) << c.name;
    }
}

TEST(WireFormat, ReportsBadFieldsInsideAReport) {
    // Each case breaks one field of an otherwise valid report.
    const struct {
        std::string name;
        // Offsets count from the envelope's first byte and include multi-byte varints. In the
        // envelope 300 takes two bytes and 65535 three, which puts the body index at 13; the
        // five-byte timestamp, rssi, noise floor and channel then put secondary_channel at 22.
        // Changing a golden value can move every later offset.
        std::size_t offset;     // into the golden report's decoded bytes
        std::uint8_t original;  // the byte found there, to keep the offsets honest
        Bytes replacement;
        ReadError error;
    } cases[] = {
        {"secondary_channel 3", 22, 0x01, {0x03}, ReadError::Structural},
        {"channel_bandwidth tag 2", 23, 0x01, {0x02}, ReadError::BadOptionTag},
        {"bandwidth 5", 24, 0x01, {0x05}, ReadError::Structural},
        {"ppdu 11", 25, 0x03, {0x0B}, ReadError::Structural},
        {"stbc byte 2", 29, 0x01, {0x02}, ReadError::BadBool},
        {"sig_len with a third byte of 4", 37, 0x02, {0x82, 0x04}, ReadError::BadVarint},
        {"vendor 3", 45, 0x01, {0x03}, ReadError::Structural},
        {"smoothing byte 2", 48, 0x01, {0x02}, ReadError::BadBool},
        {"stimulus 3", 51, 0x00, {0x03}, ReadError::Structural},
        {"mac_header tag 2", 61, 0x01, {0x02}, ReadError::BadOptionTag},
    };
    // The local may share the namespace's name because a name before `::` is looked up among
    // namespaces and types, not variables.
    const Bytes golden = golden::wire_classic_report();
    for (const auto& c : cases) {
        Bytes broken = golden;
        ASSERT_EQ(broken.at(c.offset), c.original) << c.name;
        // The replacement may be longer than the byte it replaces: sig_len goes from AC 02 to AC
        // 82 04. The position is computed again for the insert because erasing invalidates
        // iterators from there on.
        broken.erase(broken.begin() + static_cast<std::ptrdiff_t>(c.offset));
        broken.insert(broken.begin() + static_cast<std::ptrdiff_t>(c.offset), c.replacement.begin(),
                      c.replacement.end());
        Bytes buffer = support::cobs_encode(broken);
        const auto frame = decode(buffer);
        ASSERT_FALSE(frame.ok()) << c.name;
        EXPECT_EQ(frame.error(), WireError::malformed(c.error)) << c.name;
    }
}

}  // namespace
