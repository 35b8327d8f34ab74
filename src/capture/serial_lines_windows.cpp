/*
 * Remembers the DTR and RTS levels of a serial port so that a baud rate change carries them along
 * instead of restoring the configured ones. Each remembered value changes only after the call that
 * sets it has succeeded.
 */
#include "capture/serial_lines_windows.hpp"

namespace tessaline::serial {

ControlLines::ControlLines(CommLineCalls& calls, const DCB& configured)
    : calls_(calls),
      dcb_(configured),
      dtr_(configured.fDtrControl != DTR_CONTROL_DISABLE),
      rts_(configured.fRtsControl != RTS_CONTROL_DISABLE) {}

DWORD ControlLines::set_dtr(bool level) {
    if (const DWORD err = calls_.escape(level ? SETDTR : CLRDTR); err != 0) return err;
    dtr_ = level;
    return 0;
}

DWORD ControlLines::set_rts(bool level) {
    if (const DWORD err = calls_.escape(level ? SETRTS : CLRRTS); err != 0) return err;
    rts_ = level;
    // Windows's usbser.sys driver does not pass on an RTS change alone; sending the unchanged DTR
    // level again makes it transmit both. If this call fails, rts_ already holds the new level.
    return calls_.escape(dtr_ ? SETDTR : CLRDTR);
}

DWORD ControlLines::set_rate(std::uint32_t rate) {
    DCB dcb = dcb_;
    dcb.BaudRate = rate;
    dcb.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (const DWORD err = calls_.set_state(dcb); err != 0) return err;
    dcb_ = dcb;
    return 0;
}

}  // namespace tessaline::serial
