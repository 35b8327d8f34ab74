/*
 * Turns requests into bytes for the ROM loader, and the bytes it sends back into replies and facts
 * about the chip. Outbound, encode_request puts an eight-byte header before the data, which
 * sync_data or data_block may have built, and slip_encode frames the packet. Inbound, a
 * SlipDecoder collects frames, parse_reply picks out those shaped as a reply, and reply_status
 * finds the status behind a payload whose length the caller has to know. The remaining functions
 * are mostly table lookups between chips, ids, magic words and flash facts. Only the decoder keeps
 * state between calls.
 */
#include "firmware/rom_protocol.hpp"

#include <array>
#include <cstdio>

namespace fernwick::romflash {

using flash::TargetChip;

// The packet C0 01 DB becomes C0 DB DC 01 DB DD C0. The reserve covers both delimiters and one
// escape per 16 bytes; a packet with more escapes just makes the vector grow.
Bytes slip_encode(std::span<const std::uint8_t> packet) {
    Bytes out;
    out.reserve(packet.size() + packet.size() / 16 + 2);
    out.push_back(kSlipEnd);
    for (std::uint8_t b : packet) {
        if (b == kSlipEnd) {
            out.push_back(kSlipEsc);
            out.push_back(kSlipEscEnd);
        } else if (b == kSlipEsc) {
            out.push_back(kSlipEsc);
            out.push_back(kSlipEscEsc);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(kSlipEnd);
    return out;
}

void SlipDecoder::reset() {
    frame_.clear();
    in_frame_ = false;
    escaped_ = false;
    overflow_ = false;
}

void SlipDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<Bytes>& frames) {
    for (std::uint8_t b : bytes) {
        if (b == kSlipEnd) {
            // The frame is moved out, so the clear() below is what makes frame_ fit for reuse.
            // in_frame_ then stays true until reset(), so stray bytes between two frames come out
            // as a frame of their own, which parse_reply has to turn down.
            if (in_frame_ && !frame_.empty() && !overflow_) frames.push_back(std::move(frame_));
            // A delimiter both closes a frame and may open the next one.
            frame_.clear();
            in_frame_ = true;
            escaped_ = false;
            overflow_ = false;
            continue;
        }
        if (!in_frame_) continue;
        // The flag is a member because the escape byte may have ended the previous feed() call. It
        // is tested before kSlipEsc, so DB DB yields a single DB instead of starting a second
        // escape.
        if (escaped_) {
            escaped_ = false;
            if (b == kSlipEscEnd) b = kSlipEnd;
            else if (b == kSlipEscEsc) b = kSlipEsc;
        } else if (b == kSlipEsc) {
            escaped_ = true;
            continue;
        }
        if (overflow_) continue;
        // A frame of exactly kMaxFrame unescaped bytes still passes; one more discards it.
        // overflow_ then swallows the rest up to the next delimiter, as otherwise the tail would
        // be delivered as if it were a whole frame.
        if (frame_.size() >= kMaxFrame) {
            overflow_ = true;
            frame_.clear();
            continue;
        }
        frame_.push_back(b);
    }
}

std::string command_name(std::uint8_t code) {
    switch (static_cast<Command>(code)) {
        case Command::FlashBegin: return "FLASH_BEGIN";
        case Command::FlashData: return "FLASH_DATA";
        case Command::FlashEnd: return "FLASH_END";
        case Command::Sync: return "SYNC";
        case Command::WriteReg: return "WRITE_REG";
        case Command::ReadReg: return "READ_REG";
        case Command::SpiSetParams: return "SPI_SET_PARAMS";
        case Command::SpiAttach: return "SPI_ATTACH";
        case Command::ChangeBaudrate: return "CHANGE_BAUDRATE";
        case Command::FlashDeflBegin: return "FLASH_DEFL_BEGIN";
        case Command::FlashDeflData: return "FLASH_DEFL_DATA";
        case Command::FlashDeflEnd: return "FLASH_DEFL_END";
        case Command::SpiFlashMd5: return "SPI_FLASH_MD5";
        case Command::GetSecurityInfo: return "GET_SECURITY_INFO";
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", code);
    return buf;
}

// The XOR runs in eight bits and is widened on return, so the upper 24 bits are zero. Bytes 01 02
// give EF ^ 01 ^ 02 = EC; an empty block gives EF.
std::uint32_t block_checksum(std::span<const std::uint8_t> data) {
    std::uint8_t sum = 0xEF;
    for (std::uint8_t b : data) sum ^= b;
    return sum;
}

// Shifting makes the byte order independent of the host: 0x12345678 is appended as 78 56 34 12.
void put_u32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Does no bounds check: the caller must make sure that at + 4 bytes exist, as parse_reply and
// security_info_chip_id do with their size tests.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return v;
}

// The size field has 16 bits, so data must not exceed 65535 bytes. The checksum is sent as given;
// nothing is computed here.
Bytes encode_request(Command command, std::span<const std::uint8_t> data, std::uint32_t checksum) {
    Bytes out;
    out.reserve(8 + data.size());
    out.push_back(0x00);
    out.push_back(static_cast<std::uint8_t>(command));
    out.push_back(static_cast<std::uint8_t>(data.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>((data.size() >> 8) & 0xFF));
    put_u32(out, checksum);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes sync_data() {
    Bytes out(36, 0x55);
    out[0] = 0x07;
    out[1] = 0x07;
    out[2] = 0x12;
    out[3] = 0x20;
    return out;
}

Bytes data_block(std::span<const std::uint8_t> block, std::uint32_t sequence) {
    Bytes out;
    out.reserve(16 + block.size());
    put_u32(out, static_cast<std::uint32_t>(block.size()));
    put_u32(out, sequence);
    put_u32(out, 0);
    put_u32(out, 0);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// The length test comes first because the header bytes are read unchecked after it. With a size
// field of 04 00 the packet must be exactly 12 bytes long.
std::optional<Reply> parse_reply(std::span<const std::uint8_t> packet) {
    if (packet.size() < 8 || packet[0] != 0x01) return std::nullopt;
    const std::size_t size = packet[2] | (static_cast<std::size_t>(packet[3]) << 8);
    if (packet.size() != 8 + size) return std::nullopt;
    Reply reply;
    reply.command = packet[1];
    reply.value = get_u32(packet, 4);
    reply.data.assign(packet.begin() + 8, packet.end());
    return reply;
}

std::optional<ReplyStatus> reply_status(const Reply& reply, std::size_t payload) {
    const std::size_t n = reply.data.size();
    std::size_t at = payload;
    // Must precede the next test, where n - 2 would wrap around for a shorter reply. With a
    // payload of 16, a reply of 20 data bytes has its status at 16 and its error at 17, while one
    // of 4 bytes is read from 0.
    if (n < 2) return std::nullopt;
    if (payload > n - 2) at = 0;  // a bare status: the command was refused before any payload
    return ReplyStatus{reply.data[at], reply.data[at + 1]};
}

std::string rom_error_text(std::uint8_t code) {
    switch (code) {
        case 0x05: return "received message is invalid";
        case 0x06: return "failed to act on received message";
        case 0x07: return "invalid CRC in message";
        case 0x08: return "flash write error";
        case 0x09: return "flash read error";
        case 0x0A: return "flash read length error";
        case 0x0B: return "deflate error";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "error code 0x%02x", code);
    return buf;
}

namespace {

struct ChipId {
    TargetChip chip;
    // Holds a security-info chip id in kChipIds but a magic word in kMagic; the two number spaces
    // must not be mixed.
    std::uint32_t id;
};
// Chip ids that the ROMs report in their security information.
constexpr std::array<ChipId, 8> kChipIds{{
    {TargetChip::Esp32c3, 5},
    {TargetChip::Esp32s3, 9},
    {TargetChip::Esp32c2, 12},
    {TargetChip::Esp32c6, 13},
    {TargetChip::Esp32h2, 16},
    {TargetChip::Esp32p4, 18},
    {TargetChip::Esp32c61, 20},
    {TargetChip::Esp32c5, 23},
}};

// Chip-detect magic words; the first of a chip is the one the simulated ROM answers.
constexpr std::array<ChipId, 11> kMagic{{
    {TargetChip::Esp32, 0x00F01D83},
    {TargetChip::Esp32s2, 0x000007C6},
    {TargetChip::Esp32s3, 0x00000009},
    {TargetChip::Esp32c3, 0x6921506F},
    {TargetChip::Esp32c3, 0x1B31506F},
    {TargetChip::Esp32c3, 0x4881606F},
    {TargetChip::Esp32c3, 0x4361606F},
    {TargetChip::Esp32c2, 0x6F51306F},
    {TargetChip::Esp32c2, 0x7C41A06F},
    {TargetChip::Esp32c6, 0x2CE0806F},
    {TargetChip::Esp32h2, 0xD7B73E80},
}};

}  // namespace

// The id follows flags (4 bytes), the crypt count (1) and the key purposes (7), hence offset 12;
// the eco word after it brings the minimum to 20.
std::optional<std::uint32_t> security_info_chip_id(std::span<const std::uint8_t> payload) {
    if (payload.size() < 20) return std::nullopt;
    return get_u32(payload, 12);
}

// An empty result covers both a payload without an id and an unknown id; security_info_chip_id
// tells the two apart.
std::optional<TargetChip> chip_from_security_info(std::span<const std::uint8_t> payload) {
    const auto id = security_info_chip_id(payload);
    if (!id) return std::nullopt;
    for (const auto& c : kChipIds)
        if (c.id == *id) return c.chip;
    return std::nullopt;
}

std::optional<TargetChip> chip_from_magic(std::uint32_t magic) {
    for (const auto& c : kMagic)
        if (c.id == magic) return c.chip;
    return std::nullopt;
}

// Empty for the ESP32 and ESP32-S2, which have no entry in kChipIds.
std::optional<std::uint32_t> chip_id_of(TargetChip chip) {
    for (const auto& c : kChipIds)
        if (c.chip == chip) return c.id;
    return std::nullopt;
}

// The first match wins, so the order of kMagic matters: the ESP32-C3 has four words and gives
// 0x6921506F.
std::optional<std::uint32_t> magic_of(TargetChip chip) {
    for (const auto& c : kMagic)
        if (c.chip == chip) return c.id;
    return std::nullopt;
}

bool begin_takes_encrypted_word(TargetChip chip) { return chip != TargetChip::Esp32; }

// A chip added to the enum gets 0 without any warning until it has a case here.
std::uint32_t bootloader_offset(TargetChip chip) {
    switch (chip) {
        case TargetChip::Esp32:
        case TargetChip::Esp32s2: return 0x1000;
        case TargetChip::Esp32c5:
        case TargetChip::Esp32p4: return 0x2000;
        default: return 0;
    }
}

// All fields but base are offsets from it: on the ESP32 the first data register is at 0x3FF42000 +
// 0x80 = 0x3FF42080. Callers must handle the empty result, which the ESP32-P4 and ESP32-C61 get.
std::optional<SpiFlashRegisters> spi_flash_registers(TargetChip chip) {
    // The ESP32 has its own layout; the later chips share one at different places.
    auto later = [](std::uint32_t base) { return SpiFlashRegisters{base, 0x18, 0x20, 0x24, 0x28, 0x58}; };
    switch (chip) {
        case TargetChip::Esp32: return SpiFlashRegisters{0x3FF42000, 0x1C, 0x24, 0x28, 0x2C, 0x80};
        case TargetChip::Esp32s2: return later(0x3F402000);
        case TargetChip::Esp32s3:
        case TargetChip::Esp32c2:
        case TargetChip::Esp32c3: return later(0x60002000);
        case TargetChip::Esp32c5:
        case TargetChip::Esp32c6:
        case TargetChip::Esp32h2: return later(0x60003000);
        default: return std::nullopt;
    }
}

std::optional<std::uint32_t> flash_size_from_jedec_id(std::uint32_t id) {
    // The id comes from a 32-bit register, so the top byte is masked off before the all-ones test
    // and the capacity shift.
    id &= 0xFFFFFF;
    if (id == 0 || id == 0xFFFFFF) return std::nullopt;
    const std::uint32_t capacity = id >> 16;
    // 0x12 is 256 KiB and 0x18 is 16 MiB. An id of 0x1640EF has capacity 0x16 and gives 1 << 22,
    // or 4 MiB. The bounds also keep the shift below 32, past which it would be undefined.
    if (capacity < 0x12 || capacity > 0x18) return std::nullopt;
    return 1u << capacity;
}

}  // namespace fernwick::romflash
