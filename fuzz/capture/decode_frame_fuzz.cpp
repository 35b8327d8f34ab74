// Arbitrary bytes as a board frame, decoded for every chip family. Besides not crashing, the
// decoder must leave the input untouched, give the same answer twice, and give the same
// answer when it reuses a record from an earlier frame.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "capture/decode.hpp"

using tessaline::csi::ChipVariant;
using tessaline::csi::DecodedCsi;
using tessaline::csi::DecodedFrame;

namespace {

DecodedFrame& reused_record() {
    // Keeps whatever the previous input left in it, like a producer's record does.
    static DecodedFrame frame;
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> original(data, data + size);
    const std::span<const std::uint8_t> frame(data, size);
    for (const ChipVariant variant : {ChipVariant::Esp32Family, ChipVariant::Esp32c5, ChipVariant::Esp32c6}) {
        const auto first = tessaline::csi::decode_frame(frame, variant);
        const auto second = tessaline::csi::decode_frame(frame, variant);
        if (first.ok() != second.ok()) __builtin_trap();
        if (first.ok() && !(*first == *second)) __builtin_trap();
        if (!first.ok() && !(first.error() == second.error())) __builtin_trap();
        if (!first.ok() && first.error().text().empty()) __builtin_trap();

        const auto error = tessaline::csi::decode_frame_into(frame, variant, reused_record());
        if (error.has_value() == first.ok()) __builtin_trap();
        if (first.ok() && !(reused_record() == *first)) __builtin_trap();

        if (first.ok()) {
            if (const auto* record = std::get_if<DecodedCsi>(&*first)) {
                // Nothing is ever larger than the frame that carried it.
                if (record->csi_data.size() > size) __builtin_trap();
                if (record->grouped && record->grouped->data.size() > size) __builtin_trap();
            }
        }
        if (size != 0 && std::memcmp(original.data(), data, size) != 0) __builtin_trap();
    }
    return 0;
}
