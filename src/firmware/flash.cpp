#include "firmware/flash.hpp"

namespace fernwick::flash {

FirmwareResult<std::monostate> watchdog_reset(std::string_view /*port*/) {
    return FirmwareError::flasher("the ROM bootloader client is not built yet, so no watchdog reset can be issued");
}

}  // namespace fernwick::flash
