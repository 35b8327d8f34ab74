// Arbitrary bytes as a configuration view, read directly and from a held copy; whatever reads
// is rendered and built into command lines for a few chips.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "boardconfig/command_builder.hpp"
#include "boardconfig/device_config.hpp"
#include "json/reader.hpp"

namespace {

util::Result<boardconfig::DeviceConfigView> read_held(std::string_view text) {
    json::Reader outer(text);
    auto raw = outer.capture();
    if (!raw) return std::move(raw).error();
    if (auto end = outer.finish(); !end) return std::move(end).error();
    json::Reader held = outer.open_held(*raw);
    return boardconfig::DeviceConfigView::deserialize(held);
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto direct = boardconfig::DeviceConfigView::from_json(text);
    const auto held = read_held(text);

    // Both forms read the same views; only the direct form may read past a nesting depth the
    // held form refuses.
    if (held.ok()) check(direct.ok() && direct.value() == held.value());
    if (!direct.ok()) {
        check(direct.error().message().find('\n') == std::string::npos);
        return 0;
    }

    const auto& view = direct.value();
    check(boardconfig::debug_form(view).find('\n') == std::string::npos);
    check(view.clone() == view);
    for (std::optional<std::string_view> chip : {std::optional<std::string_view>("esp32c5"),
                                                 std::optional<std::string_view>("esp32c6"),
                                                 std::optional<std::string_view>("esp32s3"),
                                                 std::optional<std::string_view>()}) {
        const auto lines = cantrel::commands_for(view, chip);
        if (!lines.ok()) continue;
        // No line may carry a control character to the board's console: C0, DEL, or a C1
        // control in UTF-8 (0xC2 0x80-0x9F).
        for (const auto& line : lines.value()) {
            for (std::size_t i = 0; i < line.size(); ++i) {
                const auto byte = static_cast<unsigned char>(line[i]);
                check(byte >= 0x20 && byte != 0x7f);
                if (byte == 0xc2 && i + 1 < line.size()) check(static_cast<unsigned char>(line[i + 1]) > 0x9f);
            }
        }
    }
    return 0;
}
