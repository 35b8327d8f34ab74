// Only kernel headers here: <asm/termbits.h> and <termios.h> cannot share a translation unit.
#include "capture/serial_rate.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace tessaline::serial {

int set_line_rate(int fd, std::uint32_t rate) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return errno;
    // The speed code is a multi-bit field, so the old one is cleared before BOTHER goes in. BOTHER
    // tells the kernel to take the numbers in c_ispeed and c_ospeed; the copy shifted by IBSHIFT
    // does the same for input.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = rate;
    tio.c_ospeed = rate;
    if (::ioctl(fd, TCSETS2, &tio) != 0) return errno;
    return 0;
}

std::optional<std::uint32_t> read_line_rate(int fd) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(tio.c_ospeed);
}

}  // namespace tessaline::serial
