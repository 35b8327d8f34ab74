/*
 * Builds the record of the link rate used for a flash: two factories cover the cases where a
 * requested rate did not take effect, and summary() turns any outcome into one line of text.
 */
#include "firmware/rate.hpp"

#include <fmt/format.h>

namespace fernwick::rate {

FlashRateOutcome FlashRateOutcome::moot(std::optional<std::uint32_t> requested) {
    FlashRateOutcome out;
    out.achieved = kRomBaud;
    out.requested = requested;
    out.rate_applies = false;
    // With no request there is nothing to explain, so note stays empty and summary() falls through
    // to its last line.
    if (requested) {
        out.note =
            "this board is native USB-Serial-JTAG, where the wire rate is ignored \u2014 the link is USB bulk and is "
            "already at full speed";
    }
    return out;
}

FlashRateOutcome FlashRateOutcome::fell_back(std::uint32_t attempted, std::string_view error) {
    FlashRateOutcome out;
    out.achieved = kRomBaud;
    out.requested = attempted;
    out.rate_applies = true;
    out.note = fmt::format("could not raise the link to {} ({}); flashed at {} instead, which is slower but works",
                           attempted, error, kRomBaud);
    return out;
}

std::string FlashRateOutcome::summary() const {
    if (note) return *note;
    if (rate_applies) return fmt::format("flashed at {} baud", achieved);
    return "native USB-Serial-JTAG \u2014 full speed, no rate to choose";
}

}  // namespace fernwick::rate
