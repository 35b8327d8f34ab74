#pragma once
// One overlapped transfer on an open Windows serial port, waited for up to a deadline.
//
// A transfer still running at its deadline is cancelled (CancelIoEx) and then waited for, as
// the driver owns its OVERLAPPED and its bytes until it ends. That wait is bounded as well: a
// driver that never ends a cancelled transfer must not hang the caller. Past the bound the
// transfer fails, and what the driver still holds (the OVERLAPPED, its event and a buffer of the
// transfer's own, never the caller's) is left to it, never freed.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <string>

namespace tessaline::serial {

// How long a cancelled transfer may take to end.
inline constexpr std::chrono::milliseconds kCancelLimit{5000};

// The system calls of a transfer: the port's own, or a test's stand-in.
class TransferCalls {
public:
    virtual ~TransferCalls() = default;
    // ReadFile or WriteFile, overlapped: 0 when done at once, ERROR_IO_PENDING while it runs,
    // else the system's error number.
    virtual DWORD start(bool write, void* data, DWORD size, OVERLAPPED& ov) = 0;
    // WaitForSingleObject on the transfer's event; after WAIT_FAILED, GetLastError says why.
    virtual DWORD wait(HANDLE event, DWORD millis) = 0;
    // CancelIoEx of this transfer.
    virtual void cancel(OVERLAPPED& ov) = 0;
    // GetOverlappedResult without waiting: 0 or the system's error number; `count` the bytes
    // moved.
    virtual DWORD result(OVERLAPPED& ov, DWORD& count) = 0;
};

struct Transfer {
    DWORD count = 0;         // every byte the system moved, also before a cancel
    std::string failure;     // what went wrong, if anything
    bool timed_out = false;  // the deadline passed and the cancel ended the transfer
};

// Writes `size` bytes from `data`, or reads up to `size` bytes into it, until `deadline`.
Transfer transfer(TransferCalls& calls, bool write, void* data, DWORD size,
                  std::chrono::steady_clock::time_point deadline);

}  // namespace tessaline::serial
