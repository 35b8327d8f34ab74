#pragma once
// The control lines of an open Windows serial port.
//
// The CDC class driver that serves the chips' native USB ports sends the USB line-state request
// only when DTR is written: an RTS change alone is held back, and a board whose reset follows
// RTS would stay in reset. So every RTS change is followed by DTR written again at its current
// level. SetCommState applies the DCB's DTR and RTS modes together with its rate, so a rate
// change carries the levels the lines have now, not the ones the port was opened with.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

namespace tessaline::serial {

// The two system calls that change the lines: the port's own, or a test's stand-in. Each
// returns 0 or the system's error number.
class CommLineCalls {
public:
    virtual ~CommLineCalls() = default;
    virtual DWORD escape(DWORD function) = 0;   // EscapeCommFunction
    virtual DWORD set_state(const DCB& dcb) = 0;  // SetCommState
};

class ControlLines {
public:
    // `configured`: the DCB the port was opened with; its DTR and RTS modes are the levels the
    // lines start at.
    ControlLines(CommLineCalls& calls, const DCB& configured);

    // Each returns 0 or the system's error number; a refused change leaves the level known
    // before it.
    DWORD set_dtr(bool level);
    DWORD set_rts(bool level);
    DWORD set_rate(std::uint32_t rate);

private:
    CommLineCalls& calls_;
    DCB dcb_;
    bool dtr_;
    bool rts_;
};

}  // namespace tessaline::serial
