// Arbitrary bytes from a serial port as the ROM bootloader's replies: deframing and parsing
// never crash, every frame parsed is a reply whose size matches, and deframing does not
// depend on how the bytes were split.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "firmware/rom_protocol.hpp"

using namespace fernwick::romflash;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    SlipDecoder whole;
    std::vector<Bytes> frames;
    whole.feed(bytes, frames);

    // The same bytes in pieces whose size the first byte chooses.
    const std::size_t step = size == 0 ? 1 : 1 + data[0] % 7;
    SlipDecoder pieces;
    std::vector<Bytes> again;
    for (std::size_t at = 0; at < size; at += step) pieces.feed(bytes.subspan(at, std::min(step, size - at)), again);
    if (again != frames) std::abort();

    for (const auto& frame : frames) {
        if (frame.empty() || frame.size() > SlipDecoder::kMaxFrame) std::abort();
        // Re-framing a frame gives it back.
        SlipDecoder round;
        std::vector<Bytes> back;
        round.feed(slip_encode(frame), back);
        if (back.size() != 1 || back[0] != frame) std::abort();

        auto reply = parse_reply(frame);
        if (!reply) continue;
        if (reply->data.size() + 8 != frame.size()) std::abort();
        for (std::size_t payload : {0u, 12u, 20u, 32u}) {
            auto status = reply_status(*reply, payload);
            if (status.has_value() != (reply->data.size() >= 2)) std::abort();
        }
        (void)chip_from_security_info(reply->data);
        (void)chip_from_magic(reply->value);
        (void)command_name(reply->command);
    }
    return 0;
}
