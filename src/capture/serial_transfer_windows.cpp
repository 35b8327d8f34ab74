#include "capture/serial_transfer_windows.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "util/platform.hpp"

namespace tessaline::serial {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(DWORD err) { return util::platform::os_error_text(static_cast<int>(err)); }

DWORD millis_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 86'400'000 ? 86'400'000 : static_cast<DWORD>(left);
}

// What the driver holds while a transfer runs.
struct Pending {
    explicit Pending(DWORD size) : bytes(size) {}
    ~Pending() {
        if (event != nullptr) ::CloseHandle(event);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    OVERLAPPED ov{};
    HANDLE event = nullptr;
    std::vector<std::uint8_t> bytes;
};

}  // namespace

Transfer transfer(TransferCalls& calls, bool write, void* data, DWORD size, Clock::time_point deadline) {
    Transfer out;
    auto pending = std::make_unique<Pending>(size);
    pending->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (pending->event == nullptr) {
        out.failure = system_text(::GetLastError());
        return out;
    }
    // With the low bit set the completion is signalled on the event alone: the io_context's
    // completion port never sees it.
    pending->ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(pending->event) | 1);
    if (write && size > 0) std::memcpy(pending->bytes.data(), data, size);
    const DWORD started = calls.start(write, pending->bytes.data(), size, pending->ov);
    if (started != ERROR_SUCCESS && started != ERROR_IO_PENDING) {
        out.failure = system_text(started);
        return out;
    }
    const DWORD waited = calls.wait(pending->event, millis_left(deadline));
    const DWORD wait_error = waited == WAIT_FAILED ? ::GetLastError() : ERROR_SUCCESS;
    if (waited != WAIT_OBJECT_0) {
        // The deadline passed or the wait itself failed: the transfer is cancelled, and ends.
        calls.cancel(pending->ov);
        if (calls.wait(pending->event, static_cast<DWORD>(kCancelLimit.count())) != WAIT_OBJECT_0) {
            static_cast<void>(pending.release());  // the driver's still: never freed
            const std::string stuck = "the serial driver did not end a cancelled transfer within " +
                                      std::to_string(kCancelLimit.count() / 1000) + " s";
            out.failure = wait_error == ERROR_SUCCESS ? stuck
                                                      : "waiting for the transfer failed (" + system_text(wait_error) +
                                                            "), and " + stuck;
            return out;
        }
    }
    const DWORD err = calls.result(pending->ov, out.count);
    if (!write && out.count > 0) std::memcpy(data, pending->bytes.data(), out.count);
    if (err == ERROR_SUCCESS) return out;  // finished, if need be before the cancel took hold
    if (err == ERROR_OPERATION_ABORTED && waited != WAIT_OBJECT_0) {
        // Ended by the cancel above: at the deadline a timeout, after a failed wait that failure.
        if (wait_error == ERROR_SUCCESS) {
            out.timed_out = true;
        } else {
            out.failure = system_text(wait_error);
        }
        return out;
    }
    // Aborted by anything else (the device removed, a purge) or failed: a failure.
    out.failure = system_text(err);
    return out;
}

}  // namespace tessaline::serial
