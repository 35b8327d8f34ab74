// The simulated ROM answers as the chips do: its SYNC replies, the time its line and its flash
// take, and the flash id behind the flash controller's registers. Requests are built here by
// hand, byte by byte, so that nothing of the product's encoder is trusted.

#include <gtest/gtest.h>

#include <mutex>

#include "support/rom_sim/rom_sim.hpp"

namespace {

using namespace std::chrono_literals;
using fernwick::flash::TargetChip;
using romsim::Bytes;
using romsim::RomConfig;
using romsim::RomSim;
using romsim::RomTiming;
namespace cmd = romsim::cmd;

// Appends the lowest byte first, so 0x2000 becomes 00 20 00 00.
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Lays out a zero byte, the command, a 16-bit little-endian length, the 32-bit checksum and the
// data, then frames it all. The length counts `data` alone: the 36 bytes of a SYNC give 24 00. It
// has only two bytes, so `data` must stay below 65536 bytes.
Bytes request(std::uint8_t command, const Bytes& data, std::uint32_t checksum = 0) {
    Bytes p{0x00, command, static_cast<std::uint8_t>(data.size() & 0xFF), static_cast<std::uint8_t>(data.size() >> 8)};
    put32(p, checksum);
    p.insert(p.end(), data.begin(), data.end());
    return RomSim::slip(p);
}

Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (auto v : values) put32(out, v);
    return out;
}

Bytes sync_request() {
    Bytes data{0x07, 0x07, 0x12, 0x20};
    data.insert(data.end(), 32, 0x55);
    return request(cmd::Sync, data);
}

RomConfig instant(TargetChip chip = TargetChip::Esp32c6) {
    RomConfig c;
    c.chip = chip;
    c.timing = RomTiming::instant();
    return c;
}

// The simulator with its replies collected as frames.
struct Rig {
    explicit Rig(RomConfig config) : rom(std::move(config)) {
        // The callback keeps `this`. The mutex member makes a Rig neither copyable nor movable, so
        // that pointer cannot go stale through a move.
        rom.set_output([this](std::span<const std::uint8_t> frame) {
            std::lock_guard lock(mutex);
            frames.emplace_back(frame.begin(), frame.end());
        });
    }
    std::vector<Bytes> send(const Bytes& bytes, std::uint32_t rate = 115200) {
        rom.feed(bytes, rate);
        rom.settle();
        std::lock_guard lock(mutex);
        // Taking the frames leaves the list empty, so the next call returns only what arrives
        // after this one.
        return std::exchange(frames, {});
    }
    // The value word of a lone reply.
    std::uint32_t value_of(const Bytes& bytes) {
        // The value sits at bytes 5 to 8 of the framed reply, after the delimiter, direction,
        // command and two length bytes. The bytes are used as framed, so a value read here must
        // hold none that SLIP escapes (C0 or DB).
        auto replies = send(bytes);
        EXPECT_EQ(replies.size(), 1u);
        if (replies.empty() || replies[0].size() < 10) return 0;
        const Bytes& r = replies[0];
        return std::uint32_t(r[5]) | (std::uint32_t(r[6]) << 8) | (std::uint32_t(r[7]) << 16) |
               (std::uint32_t(r[8]) << 24);
    }

    RomSim rom;
    std::mutex mutex;
    std::vector<Bytes> frames;
};

TEST(RomSimTest, AnswersEachSyncEightTimesAsTheChipsDo) {
    Rig rig(instant());
    const auto replies = rig.send(sync_request());
    ASSERT_EQ(replies.size(), 8u);
    // Length 4 counts the four zero bytes at the end. The value 07 12 20 55 equals bytes 1 to 4 of
    // the SYNC data.
    const Bytes one{0xC0, 0x01, 0x08, 0x04, 0x00, 0x07, 0x12, 0x20, 0x55, 0x00, 0x00, 0x00, 0x00, 0xC0};
    for (const auto& r : replies) EXPECT_EQ(r, one);
    // Bytes at another rate are noise.
    EXPECT_TRUE(rig.send(sync_request(), 921600).empty());
}

TEST(RomSimTest, SpendsTheLineAndFlashTimeOfAChip) {
    // Slow flash figures keep the sums whole; the line at 100000 baud is 100 us a byte.
    RomConfig config;
    config.rate = 100000;
    config.timing.erase_sector = 2ms;
    config.timing.program_page = 1ms;
    Rig rig(config);
    const Bytes sync = sync_request();
    ASSERT_EQ(rig.send(sync, 100000).size(), 8u);
    auto spent = rig.rom.time_spent();
    // A SYNC is 46 bytes on the line (8 of header, 36 of data, 2 delimiters), hence 4.6 ms.
    EXPECT_EQ(spent.receiving, 100us * static_cast<long long>(sync.size()));
    EXPECT_EQ(spent.sending, 100us * 14 * 8);

    // Three sectors erased, then one block of 1000 bytes written.
    ASSERT_EQ(rig.send(request(cmd::FlashBegin, words({3 * 4096 - 100, 1, 1024, 0x2000, 0})), 100000).size(), 1u);
    Bytes block = words({1000, 0, 0, 0});
    // The sum starts at 0xEF and takes in the 1000 payload bytes only; the four words already in
    // `block` stay out of it.
    std::uint8_t sum = 0xEF;
    for (int i = 0; i < 1000; ++i) {
        block.push_back(static_cast<std::uint8_t>(i));
        sum ^= static_cast<std::uint8_t>(i);
    }
    ASSERT_EQ(rig.send(request(cmd::FlashData, block, sum), 100000).size(), 1u);
    spent = rig.rom.time_spent();
    // 12188 bytes reach into a third sector of 4096, so three erases are charged: 6 ms.
    EXPECT_EQ(spent.erasing, 3 * 2ms);
    // Time goes by the byte, not by whole pages: 1000/256 of 1 ms is 3.90625 ms. The conversion to
    // nanoseconds comes first because whole milliseconds would truncate this to 3.
    EXPECT_EQ(spent.programming, std::chrono::nanoseconds(1ms) * 1000 / 256);
    EXPECT_EQ(rig.rom.flash()[0x2000 + 999], static_cast<std::uint8_t>(999));
}

TEST(RomSimTest, TheFlashControllerReadsTheFlashId) {
    struct Case {
        TargetChip chip;
        std::uint32_t base, user, user2, miso_dlen, w0;
        std::uint32_t flash_size;
        std::optional<std::uint32_t> jedec;
        std::uint32_t id;
    };
    // Without a `jedec` value the id's top byte follows the flash size: 4 MiB is 2^22 and gives
    // 0x16, 16 MiB is 2^24 and gives 0x18. A configured id is returned as it is.
    const Case cases[] = {
        {TargetChip::Esp32, 0x3FF42000, 0x1C, 0x24, 0x2C, 0x80, 4u << 20, std::nullopt, 0x1640EF},
        {TargetChip::Esp32s3, 0x60002000, 0x18, 0x20, 0x28, 0x58, 16u << 20, std::nullopt, 0x1840EF},
        {TargetChip::Esp32c6, 0x60003000, 0x18, 0x20, 0x28, 0x58, 8u << 20, 0x17609D, 0x17609D},
    };
    for (const auto& c : cases) {
        RomConfig config = instant(c.chip);
        config.flash_size = c.flash_size;
        config.jedec_id = c.jedec;
        Rig rig(config);
        // An ASSERT in a lambda leaves only the lambda: a failed write is recorded and the case
        // goes on.
        auto write = [&](std::uint32_t offset, std::uint32_t value) {
            ASSERT_EQ(rig.send(request(cmd::WriteReg, words({c.base + offset, value, 0xFFFFFFFF, 0}))).size(), 1u);
        };
        // Lengths are written as bits minus one: 23 for the three id bytes, and 7 in `user2` for
        // the 8-bit command. The write to offset 0 starts the command with what these registers
        // hold, so it must come last.
        write(c.miso_dlen, 23);
        write(c.user, (1u << 31) | (1u << 28));
        write(c.user2, (7u << 28) | 0x9F);
        write(0, 1u << 18);
        EXPECT_EQ(rig.value_of(request(cmd::ReadReg, words({c.base}))), 0u) << "the command has finished";
        EXPECT_EQ(rig.value_of(request(cmd::ReadReg, words({c.base + c.w0}))), c.id);
        EXPECT_EQ(rig.rom.flash_id_reads(), 1);
        // Another command leaves the data register as it was.
        write(c.user2, (7u << 28) | 0x05);
        write(0, 1u << 18);
        EXPECT_EQ(rig.value_of(request(cmd::ReadReg, words({c.base + c.w0}))), c.id);
        EXPECT_EQ(rig.rom.flash_id_reads(), 1);
    }
}

}  // namespace
