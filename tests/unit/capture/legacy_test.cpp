/*
 * Checks how COBS-framed packets from three chip families are decoded into one common record. The
 * tests take golden packets or write fields by hand, encode them and pass them to decode_legacy
 * together with a chip variant that selects the field layout. They then compare the record, or the
 * error for the first field that can't be read. The failure and length tests share a packet head
 * that stops just before the date and time, so their own bytes start at a known field. The
 * remaining tests cover how a chip name is turned into a variant and how a variant is named.
 */
#include "capture/legacy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "golden_frames.hpp"
#include "support/frame_bytes.hpp"

namespace {

using support::Bytes;
using tessaline::csi::ChipVariant;
using tessaline::csi::decode_legacy;
using tessaline::csi::DecodedCsi;
using tessaline::wire::ReadError;

TEST(LegacyPackets, DecodeEachFamilysGoldenPacket) {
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
    for (const auto& c : cases) {
        const Bytes frame = support::cobs_encode(c.packet);
        // COBS can be decoded in place, so a copy taken beforehand shows that the caller's frame
        // keeps its bytes.
        const Bytes before = frame;
        const auto record = decode_legacy(frame, c.variant);
        ASSERT_TRUE(record.ok()) << c.name << ": " << tessaline::wire::read_error_text(record.error());
        EXPECT_EQ(*record, c.expected) << c.name;
        EXPECT_EQ(frame, before) << c.name;
    }
}

TEST(LegacyPackets, ReadsAbsentDateTimeAndKeepsTheStatedLength) {
    // PacketA with date_time tag 0 and a csi_data_len of 128 over 256 bytes of data.
    support::FrameWriter w;
    w.raw({1, 2, 3, 4, 5, 6}).zigzag(-45).varint(9).varint(0);
    // Counting up from 0 gives neighbouring fields different values. A field skipped or read twice
    // would show up as an sgi other than 0 or an ampdu_cnt other than 12.
    for (int i = 0; i < 13; ++i) w.varint(static_cast<std::uint64_t>(i));  // sgi .. ampdu_cnt
    w.zigzag(-92).varint(0).varint(0);                                       // noise_floor, rx_state, sig_len
    // The leading 0 is the option tag for an absent date_time. The last two numbers are separate
    // fields: 128 is the stated csi_data_len, and 256 is the element count that decides how many
    // bytes are read.
    w.u8(0).varint(1).varint(14).varint(128).varint(256).fill(256, 0xF0);
    const auto record = decode_legacy(support::cobs_encode(w.bytes()), ChipVariant::Esp32Family);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->date_time, std::nullopt);
    // The stated length is passed on as it came, even though it disagrees with the 256 elements in
    // csi_data.
    EXPECT_EQ(record->csi_data_len, 128);
    EXPECT_EQ(record->csi_data.size(), 256u);
    EXPECT_EQ(record->data_format, tessaline::csi::RxCsiFmt::Undefined);
    EXPECT_EQ(record->rssi, -45);
    EXPECT_EQ(record->noise_floor, -92);
    EXPECT_EQ(record->ampdu_cnt, 12u);
    EXPECT_EQ(record->sgi, 0u);
    EXPECT_EQ(record->wire_version, std::nullopt);
}

// PacketBc6 up to (not including) its date_time, so each case can write its own tail.
support::FrameWriter bc6_head() {
    support::FrameWriter w;
    w.raw({1, 2, 3, 4, 5, 6}).zigzag(-1).varint(1).varint(2).zigzag(-3);
    // A zero varint takes one byte, so these are 16 one-byte fields. With one fewer, the first
    // byte of a test's tail would be read as rxmatch0 instead of the date_time tag.
    for (int i = 0; i < 16; ++i) w.varint(0);  // sig_len .. rxmatch0
    return w;
}

TEST(LegacyPackets, ReportsTheFirstFieldThatFails) {
    const auto bc6 = [](std::initializer_list<std::uint8_t> tail) {
        support::FrameWriter w = bc6_head();
        w.raw(tail);
        return support::cobs_encode(w.bytes());
    };
    // Code 0x09 promises eight more bytes and two follow, while 0x01 is a valid frame that decodes
    // to nothing. A 16-bit varint may end in at most 0x03 in its third byte, so FF FF 04
    // overflows; in the same way the fifth byte 0x1F goes past 32 bits. The nine count bytes
    // ending in 0x10 encode 16 * 2^56 = 2^60, which has to come back as short input; reserving
    // that much memory first would fail in another way.
    const struct {
        const char* name;
        Bytes frame;
        ReadError error;
    } cases[] = {
        {"empty frame", {}, ReadError::BadEncoding},
        {"code past the end", {0x09, 0x01, 0x02}, ReadError::BadEncoding},
        {"nothing decoded", {0x01}, ReadError::EndOfInput},
        {"ends inside the MAC", support::cobs_encode({1, 2, 3}), ReadError::EndOfInput},
        {"date_time tag 2", bc6({0x02}), ReadError::BadOptionTag},
        {"date_time cut short", bc6({0x01, 0x01, 0x02}), ReadError::EndOfInput},
        {"sequence_number too long", bc6({0x00, 0xFF, 0xFF, 0x04}), ReadError::BadVarint},
        {"data_format 15", bc6({0x00, 0x01, 0x02, 0x0F, 0x00}), ReadError::Structural},
        {"four elements announced, three present", bc6({0x00, 0x01, 0x04, 0x0E, 0x04, 1, 2, 3}),
         ReadError::EndOfInput},
        {"2^60 elements announced", bc6({0x00, 0x01, 0x04, 0x0E, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 1, 2}),
         ReadError::EndOfInput},
        {"rssi too long", support::cobs_encode({1, 2, 3, 4, 5, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}),
         ReadError::BadVarint},
    };
    for (const auto& c : cases) {
        const auto record = decode_legacy(c.frame, ChipVariant::Esp32c6);
        ASSERT_FALSE(record.ok()) << c.name;
        EXPECT_EQ(record.error(), c.error) << c.name;
    }
}

TEST(LegacyPackets, ReadsOnlyTheAnnouncedElements) {
    support::FrameWriter w = bc6_head();
    // The fifth byte announces three elements, and five follow. The extra 4 and 5 are left unread
    // without an error.
    w.raw({0x00, 0x01, 0x04, 0x0D, 0x03, 1, 2, 3, 4, 5});
    const auto record = decode_legacy(support::cobs_encode(w.bytes()), ChipVariant::Esp32c6);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->csi_data, (std::vector<std::int8_t>{1, 2, 3}));
    EXPECT_EQ(record->data_format, tessaline::csi::RxCsiFmt::VhtBw20);
}

TEST(LegacyPackets, FillOnlyTheirOwnFamilysOptionalFields) {
    // The results are dereferenced unchecked, relying on these golden packets decoding, which the
    // first test establishes. They are copied into locals because the loops below keep pointers to
    // them.
    const auto a = *decode_legacy(support::cobs_encode(golden::packet_a()), ChipVariant::Esp32Family);
    const auto c5 = *decode_legacy(support::cobs_encode(golden::packet_bc5()), ChipVariant::Esp32c5);
    const auto c6 = *decode_legacy(support::cobs_encode(golden::packet_bc6()), ChipVariant::Esp32c6);
    for (const auto* r : {&c5, &c6}) {
        EXPECT_EQ(r->sgi, std::nullopt);
        EXPECT_EQ(r->ampdu_cnt, std::nullopt);
    }
    for (const auto* r : {&a, &c5}) {
        EXPECT_EQ(r->sigb_len, std::nullopt);
        EXPECT_EQ(r->cur_single_mpdu, std::nullopt);
        EXPECT_EQ(r->rxmatch0, std::nullopt);
    }
    // No family's packet carries these fields, so they have to stay unset rather than become zero.
    for (const auto* r : {&a, &c5, &c6}) {
        EXPECT_EQ(r->wire_version, std::nullopt);
        EXPECT_EQ(r->timestamp_us, std::nullopt);
        EXPECT_EQ(r->stimulus, std::nullopt);
    }
}

TEST(ChipVariant, DerivesTheFamilyFromAChipName) {
    // The name is trimmed and compared without regard to case, but must then match as a whole:
    // esp32c61 is not taken for esp32c6, and text after a known name makes it unknown. The first
    // literal with Unicode spaces is split because the e of esp32 would be read as a hex digit.
    const std::pair<std::string, std::optional<ChipVariant>> cases[] = {
        {"esp32", ChipVariant::Esp32Family},
        {"esp32s2", ChipVariant::Esp32Family},
        {"esp32s3", ChipVariant::Esp32Family},
        {"esp32c3", ChipVariant::Esp32Family},
        {" ESP32S3\r\n", ChipVariant::Esp32Family},
        {"\xC2\xA0" "esp32\xE2\x80\x83", ChipVariant::Esp32Family},  // Unicode spaces
        {"esp32c5", ChipVariant::Esp32c5},
        {"Esp32C6", ChipVariant::Esp32c6},
        {"esp32-c3", std::nullopt},
        {"esp32h2", std::nullopt},
        {"esp32c61", std::nullopt},
        {"esp32 s3", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"ESP32S3 and more text", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        const auto variant = ChipVariant::from_chip_str(name);
        // Presence is compared first and the values only when both exist, so an unexpected empty
        // result is reported without being dereferenced.
        EXPECT_EQ(variant.has_value(), expected.has_value()) << name;
        if (variant && expected) {
            EXPECT_EQ(*variant, *expected) << name;
        }
    }
}

TEST(ChipVariant, HasItsNameAsText) {
    EXPECT_EQ(ChipVariant(ChipVariant::Esp32Family).name(), "Esp32Family");
    EXPECT_EQ(ChipVariant(ChipVariant::Esp32c5).name(), "Esp32c5");
    EXPECT_EQ(ChipVariant(ChipVariant::Esp32c6).name(), "Esp32c6");
}

}  // namespace
