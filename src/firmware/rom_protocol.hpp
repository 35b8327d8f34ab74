#pragma once
// romflash: the wire format of the chips' ROM serial bootloader. SLIP framing, request
// encoding, reply parsing and the facts a reply tells (status, chip identity). No I/O here,
// so every piece can be tested and fuzzed on bytes alone.
//
// A request is `00 cmd size(u16 LE) checksum(u32 LE) data`, a reply `01 cmd size(u16 LE)
// value(u32 LE) data`, where the reply's data ends with the status bytes (status, error,
// and two reserved bytes from the ROM). Both travel SLIP-framed: 0xC0 opens and closes a
// frame, and inside it 0xC0 is sent as DB DC and 0xDB as DB DD.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "firmware/target_chip.hpp"

namespace fernwick::romflash {

using Bytes = std::vector<std::uint8_t>;

// ---- SLIP -----------------------------------------------------------------------------------

inline constexpr std::uint8_t kSlipEnd = 0xC0;
inline constexpr std::uint8_t kSlipEsc = 0xDB;
inline constexpr std::uint8_t kSlipEscEnd = 0xDC;
inline constexpr std::uint8_t kSlipEscEsc = 0xDD;

// One frame: C0, the escaped packet, C0.
Bytes slip_encode(std::span<const std::uint8_t> packet);

// Reassembles frames from a byte stream fed in pieces of any size. Bytes outside a frame
// (console text before the loader runs, line noise) are skipped; an empty frame (C0 C0) is
// no frame; a frame longer than the limit is dropped whole; an escape byte followed by
// anything but DC or DD keeps the byte as it came.
class SlipDecoder {
public:
    static constexpr std::size_t kMaxFrame = 64 * 1024;

    // Appends every frame completed by `bytes` to `frames`.
    void feed(std::span<const std::uint8_t> bytes, std::vector<Bytes>& frames);
    // Forgets a partial frame.
    void reset();

private:
    Bytes frame_;
    bool in_frame_ = false;
    bool escaped_ = false;
    bool overflow_ = false;
};

// ---- Commands ---------------------------------------------------------------------------------

enum class Command : std::uint8_t {
    FlashBegin = 0x02,
    FlashData = 0x03,
    FlashEnd = 0x04,
    Sync = 0x08,
    WriteReg = 0x09,
    ReadReg = 0x0A,
    SpiSetParams = 0x0B,
    SpiAttach = 0x0D,
    ChangeBaudrate = 0x0F,
    FlashDeflBegin = 0x10,
    FlashDeflData = 0x11,
    FlashDeflEnd = 0x12,
    SpiFlashMd5 = 0x13,
    GetSecurityInfo = 0x14,
};

// "SYNC", "FLASH_BEGIN", ...; "0x.." for a code outside the list.
std::string command_name(std::uint8_t code);

// The checksum of data blocks: 0xEF XORed with every byte.
std::uint32_t block_checksum(std::span<const std::uint8_t> data);

// The unframed request packet.
Bytes encode_request(Command command, std::span<const std::uint8_t> data, std::uint32_t checksum = 0);

// Little-endian words, appended.
void put_u32(Bytes& out, std::uint32_t value);
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at);

// The SYNC request's data: 07 07 12 20 and 32 bytes of 0x55.
Bytes sync_data();

// Data of the data-block commands: size, sequence number, two zero words, the block.
Bytes data_block(std::span<const std::uint8_t> block, std::uint32_t sequence);

// ---- Replies -------------------------------------------------------------------------------

struct Reply {
    std::uint8_t command = 0;
    std::uint32_t value = 0;
    Bytes data;  // payload, then the status bytes
};

// A reply packet: direction 01, the size field equal to the data that follows. Anything else
// (a request echoed back, a truncated or padded packet) is no reply.
std::optional<Reply> parse_reply(std::span<const std::uint8_t> packet);

struct ReplyStatus {
    std::uint8_t status = 0;  // 0: success
    std::uint8_t error = 0;   // the ROM's error code when status is not 0
    bool ok() const { return status == 0; }
};

// The status of a reply that carries `payload` bytes before its status bytes. A reply too
// short to hold the payload and a status is a bare status (how a refusal comes back); a reply
// with fewer than two bytes has none.
std::optional<ReplyStatus> reply_status(const Reply& reply, std::size_t payload);

// The ROM's words for its error codes ("invalid CRC in message", ...).
std::string rom_error_text(std::uint8_t code);

// ---- Chip identity --------------------------------------------------------------------------

// The chip named by the chip id in a GET_SECURITY_INFO payload of 20 bytes or more (flags u32,
// flash_crypt_cnt u8, 7 key purposes, chip id u32, eco u32). Nothing for a shorter payload
// (the ESP32-S2's form has no chip id) or an id we do not know.
std::optional<flash::TargetChip> chip_from_security_info(std::span<const std::uint8_t> payload);
// The chip id behind a security-info payload, when the payload has one.
std::optional<std::uint32_t> security_info_chip_id(std::span<const std::uint8_t> payload);

// The register that holds the chip-detect magic word, for ROMs without a chip id.
inline constexpr std::uint32_t kChipMagicRegister = 0x40001000;
std::optional<flash::TargetChip> chip_from_magic(std::uint32_t magic);

// The chip-detect magic word or chip id a chip answers with (for the simulated ROM).
std::optional<std::uint32_t> chip_id_of(flash::TargetChip chip);
std::optional<std::uint32_t> magic_of(flash::TargetChip chip);

// Whether the chip's ROM takes a fifth ("encrypted") word in FLASH_BEGIN and FLASH_DEFL_BEGIN.
bool begin_takes_encrypted_word(flash::TargetChip chip);

// The flash offset at which the chip's ROM looks for the second-stage bootloader, whose image
// header declares the flash size: 0x1000 on the ESP32 and ESP32-S2, 0x2000 on the ESP32-C5
// and ESP32-P4, 0 on the others.
std::uint32_t bootloader_offset(flash::TargetChip chip);

// ---- Flash controller -------------------------------------------------------------------------

// The SPI flash's erase sector: the loader erases whole sectors, so an image starts at a
// multiple of it.
inline constexpr std::uint32_t kFlashSector = 0x1000;

// The ROM has no command that asks the SPI flash anything; the host runs the flash's own
// commands through the flash controller (SPI1) with register reads and writes. Where the
// controller lies and where its user-command registers sit in it:
struct SpiFlashRegisters {
    std::uint32_t base;       // the controller; its command register is at offset 0
    std::uint32_t user;       // phases of the user command
    std::uint32_t user2;      // command phase: bit length - 1 (bits 28-31), command (bits 0-15)
    std::uint32_t mosi_dlen;  // data-out bit length - 1
    std::uint32_t miso_dlen;  // data-in bit length - 1
    std::uint32_t w0;         // first data register
};
inline constexpr std::uint32_t kSpiCmdUser = 1u << 18;       // command register: run the user command
inline constexpr std::uint32_t kSpiUserCommand = 1u << 31;   // user: command phase
inline constexpr std::uint32_t kSpiUserMiso = 1u << 28;      // user: data-in phase
inline constexpr std::uint8_t kFlashReadJedecId = 0x9F;

// The registers of the chips whose flash controller is known here; nothing for the others.
std::optional<SpiFlashRegisters> spi_flash_registers(flash::TargetChip chip);

// The flash size a JEDEC id (manufacturer, memory type and capacity in its low three bytes)
// tells: 2 to the power of the capacity byte, for 256 KiB up to the 16 MiB that the loader's
// 24-bit addresses reach. Nothing for a flash that did not answer (all ones or all zeros) or
// a capacity outside that range.
std::optional<std::uint32_t> flash_size_from_jedec_id(std::uint32_t id);

}  // namespace fernwick::romflash
