#pragma once
// Closing a simulated device's pseudo-terminal without giving its name back.
//
// The system hands a freed pseudo-terminal number (/dev/pts/N, lowest first) to the next
// process that asks for one, at once. A host that still knows the old name (a serial task
// retrying its port after an unplug, a daemon that has not noticed yet) would then open the
// board of another test running beside this one. A slave side held open keeps the number
// taken: the name goes with the master, so opens of it fail as for an unplugged device, and
// no pseudo-terminal gets it again while this process runs.

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

inline void close_pty_keeping_name(int master, const std::string& slave) {
    if (master < 0) return;
    const int keep = slave.empty() ? -1 : ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ::close(master);
    if (keep < 0) return;
    static std::mutex mutex;
    static std::vector<int> held;  // until the process ends
    std::lock_guard lock(mutex);
    held.push_back(keep);
}

}  // namespace testsupport
