#pragma once
// cantrel: turns a client's configuration view into the exact, ordered command lines of the
// board firmware for one chip family, or one sentence saying why it cannot.
//
// Lines, in order: set-wifi (always), set-csi-output, set-measurement, set-rate, set-protocol,
// set-io-tasks, set-csi, set-csi-delivery; a section whose fields are all absent sends nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boardconfig/device_config.hpp"
#include "boardconfig/sections.hpp"
#include "util/error.hpp"

namespace cantrel {

// The log target of this library.
inline constexpr std::string_view kLogTarget = "cantrel";

// The command lines for `view` on the chip a board reported (nothing when none is known), or the
// first refusal: the gate's, then a composer's. The view itself is left unchanged.
util::Result<std::vector<std::string>> commands_for(const boardconfig::DeviceConfigView& view,
                                                    std::optional<std::string_view> chip);

// Whether the view, as the client sent it, may go to the chip: the first rule that refuses it
// gives the sentence. The first rule refuses a phy_rate holding a blank or a control character.
// The channel rules judge every channel the board is set to: the one its WiFi line writes (the
// client's, or the chip's default) and each entry of the hop list; each must lie in a band the
// chip has, and in one of its ZE20 bands where ZE20 frames go out.
util::Result<void> gate(const boardconfig::DeviceConfigView& view, std::optional<std::string_view> chip);

// Clears, in place, the CSI flags the chip family does not have. Logs a DEBUG event when it drops
// the ESP32-C5-only flags.
void prune_csi_flags_for_chip(boardconfig::DeviceConfigView& view, std::optional<std::string_view> chip);

// The "set-wifi" section of a view: its fields, and the inject, ZE20 and channel-hop settings as
// extra options.
boardconfig::WifiConfig wifi_config(const boardconfig::WifiView& wifi);

// The firmware's default configuration of a chip, as a view.
boardconfig::DeviceConfigView default_view_for_chip(std::optional<std::string_view> chip);

}  // namespace cantrel
