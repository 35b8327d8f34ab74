// Arbitrary text as a CSI array line, and as a MAC address.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capture/array_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (const auto record = tessaline::csi::decode_array_list(line)) {
        // A record is only given for a line that holds its values.
        if (record->csi_data.size() > size) __builtin_trap();
        if (record->csi_data_len != static_cast<std::uint16_t>(record->csi_data.size())) __builtin_trap();
        if (record->data_format != tessaline::csi::RxCsiFmt::Undefined) __builtin_trap();
    }
    (void)tessaline::csi::parse_mac(line);
    return 0;
}
