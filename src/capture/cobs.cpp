#include "capture/cobs.hpp"

#include <cstring>

namespace tessaline::wire {

Expected<std::size_t, ReadError> cobs_decode(std::span<const std::uint8_t> encoded,
                                             std::uint8_t* out) {
    if (encoded.empty()) return ReadError::BadEncoding;
    const std::uint8_t* in = encoded.data();
    const void* zero = std::memchr(in, 0, encoded.size());
    const std::size_t end =
        zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - in) : encoded.size();

    std::size_t read = 0;
    std::size_t write = 0;
    while (read < end) {
        const std::size_t code = in[read];  // never 0: the data end at the first 0x00
        if (read + code > end) return ReadError::BadEncoding;
        // The write position never passes the read position, so moving in place is safe.
        std::memmove(out + write, in + read + 1, code - 1);
        write += code - 1;
        read += code;
        if (code != 0xFF && read < end) out[write++] = 0;
    }
    return write;
}

Expected<std::size_t, ReadError> cobs_decode(std::span<std::uint8_t> buffer) {
    return cobs_decode(std::span<const std::uint8_t>(buffer), buffer.data());
}

}  // namespace tessaline::wire
