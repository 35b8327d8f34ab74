// The ROM bootloader wire format: SLIP framing, requests pinned byte for byte, replies,
// statuses and the chip identity a reply tells.

#include <gtest/gtest.h>

#include "firmware/rom_protocol.hpp"
#include "firmware/target_chip.hpp"

namespace {

using namespace fernwick::romflash;
using fernwick::flash::TargetChip;

Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

TEST(SlipTest, EncodesEscapesAndDelimiters) {
    struct Case {
        Bytes packet, frame;
    } cases[] = {
        {{}, B({0xC0, 0xC0})},
        {B({0x01, 0x02}), B({0xC0, 0x01, 0x02, 0xC0})},
        {B({0xC0}), B({0xC0, 0xDB, 0xDC, 0xC0})},
        {B({0xDB}), B({0xC0, 0xDB, 0xDD, 0xC0})},
        {B({0xDB, 0xDC, 0xC0, 0xDD}), B({0xC0, 0xDB, 0xDD, 0xDC, 0xDB, 0xDC, 0xDD, 0xC0})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slip_encode(c.packet), c.frame);
        if (c.packet.empty()) continue;
        SlipDecoder d;
        std::vector<Bytes> frames;
        d.feed(c.frame, frames);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], c.packet);
    }
}

TEST(SlipTest, DecodesTheSameFramesWhateverTheChunking) {
    // Console noise before the first frame, an empty frame, an escaped pair split anywhere.
    Bytes stream = B({'o', 'k', '\r', '\n', 0xC0, 0xC0});
    const Bytes first = slip_encode(B({0x01, 0xC0, 0x02, 0xDB}));
    const Bytes second = slip_encode(B({0x05}));
    stream.insert(stream.end(), first.begin(), first.end());
    stream.insert(stream.end(), second.begin(), second.end());
    const std::vector<Bytes> expected{B({0x01, 0xC0, 0x02, 0xDB}), B({0x05})};
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        SlipDecoder d;
        std::vector<Bytes> frames;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            d.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)), frames);
        EXPECT_EQ(frames, expected) << "chunk " << chunk;
    }
}

TEST(SlipTest, DropsAnOverlongFrameButKeepsTheNext) {
    SlipDecoder d;
    std::vector<Bytes> frames;
    Bytes big(SlipDecoder::kMaxFrame + 10, 0x11);
    d.feed(slip_encode(big), frames);
    d.feed(slip_encode(B({0x22})), frames);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], B({0x22}));
}

TEST(RomRequestTest, EncodesRequestsByteForByte) {
    // SYNC: direction 0, command 8, 36 data bytes, checksum 0, 07 07 12 20 and 32 x 0x55.
    Bytes sync = B({0x00, 0x08, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x07, 0x12, 0x20});
    sync.insert(sync.end(), 32, 0x55);
    EXPECT_EQ(encode_request(Command::Sync, sync_data()), sync);

    // WRITE_REG of the watchdog's unlock word, mask all ones, no delay.
    Bytes reg;
    for (std::uint32_t w : {0x600B1C18u, 0x50D83AA1u, 0xFFFFFFFFu, 0u}) put_u32(reg, w);
    EXPECT_EQ(encode_request(Command::WriteReg, reg),
              B({0x00, 0x09, 0x10, 0x00, 0, 0, 0, 0, 0x18, 0x1C, 0x0B, 0x60, 0xA1, 0x3A, 0xD8, 0x50, 0xFF, 0xFF,
                 0xFF, 0xFF, 0, 0, 0, 0}));

    // A data block: size, sequence, two zero words, the data; the checksum in the header.
    const Bytes block = B({0x01, 0x02, 0x03});
    EXPECT_EQ(block_checksum(block), 0xEFu ^ 0x01 ^ 0x02 ^ 0x03);
    EXPECT_EQ(block_checksum({}), 0xEFu);
    EXPECT_EQ(encode_request(Command::FlashDeflData, data_block(block, 7), block_checksum(block)),
              B({0x00, 0x11, 0x13, 0x00, 0xEF, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}));
}

TEST(RomReplyTest, ParsesRepliesAndRefusesMalformedOnes) {
    // The SYNC reply as the ROM sends it.
    auto sync = parse_reply(B({0x01, 0x08, 0x04, 0x00, 0x07, 0x12, 0x20, 0x55, 0x00, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->command, 0x08);
    EXPECT_EQ(sync->value, 0x55201207u);
    EXPECT_EQ(sync->data, B({0, 0, 0, 0}));

    const Bytes refused[] = {
        B({}),
        B({0x01, 0x08, 0x04, 0x00, 0, 0, 0}),                   // shorter than a header
        B({0x00, 0x08, 0x00, 0x00, 0, 0, 0, 0}),                // a request, not a reply
        B({0x01, 0x08, 0x04, 0x00, 0, 0, 0, 0, 0, 0}),          // two bytes missing
        B({0x01, 0x08, 0x00, 0x00, 0, 0, 0, 0, 0}),             // one byte too many
    };
    for (const auto& r : refused) EXPECT_FALSE(parse_reply(r)) << r.size();
}

TEST(RomReplyTest, FindsTheStatusAfterThePayload) {
    Bytes md5(32, '0');
    md5.insert(md5.end(), {0, 0, 0, 0});
    struct Case {
        Bytes data;
        std::size_t payload;
        std::optional<std::pair<int, int>> status;
    };
    const Case cases[] = {
        {B({0, 0, 0, 0}), 0, std::pair{0, 0}},
        {B({1, 7, 0, 0}), 0, std::pair{1, 7}},
        {B({0, 0}), 0, std::pair{0, 0}},         // a two-byte status
        {md5, 32, std::pair{0, 0}},              // 32 digest characters, then the status
        {B({1, 5, 0, 0}), 20, std::pair{1, 5}},  // refused before any payload
        {B({0}), 0, std::nullopt},               // too short for a status
    };
    for (const auto& c : cases) {
        Reply r;
        r.data = c.data;
        auto s = reply_status(r, c.payload);
        ASSERT_EQ(s.has_value(), c.status.has_value());
        if (s) {
            EXPECT_EQ(s->status, c.status->first);
            EXPECT_EQ(s->error, c.status->second);
        }
    }
    EXPECT_EQ(rom_error_text(0x07), "invalid CRC in message");
    EXPECT_EQ(rom_error_text(0x42), "error code 0x42");
}

TEST(ChipIdentityTest, NamesChipsByChipIdAndByMagicWord) {
    auto info = [](std::uint32_t id) {
        Bytes p(12, 0);
        put_u32(p, id);
        put_u32(p, 0);
        return p;
    };
    struct ById {
        std::uint32_t id;
        std::optional<TargetChip> chip;
    } ids[] = {{5, TargetChip::Esp32c3},  {9, TargetChip::Esp32s3},   {12, TargetChip::Esp32c2},
               {13, TargetChip::Esp32c6}, {16, TargetChip::Esp32h2},  {18, TargetChip::Esp32p4},
               {20, TargetChip::Esp32c61}, {23, TargetChip::Esp32c5}, {99, std::nullopt}};
    for (const auto& c : ids) EXPECT_EQ(chip_from_security_info(info(c.id)), c.chip) << c.id;
    EXPECT_EQ(chip_from_security_info(Bytes(12, 0)), std::nullopt);  // the ESP32-S2's short form

    struct ByMagic {
        std::uint32_t magic;
        std::optional<TargetChip> chip;
    } magics[] = {{0x00F01D83, TargetChip::Esp32},   {0x000007C6, TargetChip::Esp32s2},
                  {0x00000009, TargetChip::Esp32s3}, {0x1B31506F, TargetChip::Esp32c3},
                  {0x4361606F, TargetChip::Esp32c3}, {0x7C41A06F, TargetChip::Esp32c2},
                  {0x2CE0806F, TargetChip::Esp32c6}, {0xD7B73E80, TargetChip::Esp32h2},
                  {0x12345678, std::nullopt}};
    for (const auto& c : magics) EXPECT_EQ(chip_from_magic(c.magic), c.chip) << std::hex << c.magic;
}

TEST(FlashIdTest, TheCapacityByteGivesTheSize) {
    struct Case {
        std::uint32_t id;
        std::optional<std::uint32_t> size;
    } cases[] = {
        {0x1640EF, 4u << 20},         // Winbond, 4 MiB
        {0x1840C8, 16u << 20},        // GigaDevice, 16 MiB
        {0xAB1240EF, 256u << 10},     // only the low three bytes count
        {0x1940EF, std::nullopt},     // 32 MiB: beyond 24-bit addresses
        {0x1140EF, std::nullopt},     // smaller than any of these chips carries
        {0xFFFFFF, std::nullopt},     // no flash answered
        {0x000000, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(flash_size_from_jedec_id(c.id), c.size) << std::hex << c.id;
}

}  // namespace
