#pragma once
// fernwick::flash: work done on a board through the chip's ROM serial bootloader.

#include <string_view>
#include <variant>

#include "firmware/error.hpp"

namespace fernwick::flash {

// Resets the whole chip behind `port` through its low-power watchdog, so that the boot straps
// are sampled again; for a board latched in download mode. Blocking.
//
// This build has no ROM bootloader client yet: the call always fails with a Flasher error
// saying so, and never touches the port.
FirmwareResult<std::monostate> watchdog_reset(std::string_view port);

}  // namespace fernwick::flash
