/*
 * Moves bytes between a pseudo-terminal's master side and a RomSim. One thread polls the master
 * and feeds what it reads, while replies are written from the simulator's own thread through the
 * callback set in the constructor. Both threads use master_, so the destructor ends them before
 * the descriptor is closed.
 */
#include "support/rom_sim/pty_rom.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "capture/serial_rate.hpp"
#include "support/pty_name.hpp"

namespace romsim {

PtyRom::PtyRom(RomConfig config) : rom_(std::make_unique<RomSim>(std::move(config))) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        ::close(master_);
        throw std::runtime_error(std::string("pty set-up: ") + std::strerror(errno));
    }
    slave_ = ::ptsname(master_);
    struct termios tio {};
    // Raw mode keeps the terminal layer from echoing or translating the binary frames.
    if (::tcgetattr(master_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(master_, TCSANOW, &tio);
    }
    rom_->set_output([this](std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        // The master is non-blocking: a full buffer is waited out in 10 ms steps, and after 1000
        // tries the rest is dropped.
        for (int tries = 0; done < bytes.size() && tries < 1000; ++tries) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            struct pollfd p {master_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    });
    io_ = std::thread([this] { io_loop(); });
}

PtyRom::~PtyRom() {
    // io_loop sees this after its current poll; it calls feed(), so it must end before rom_ goes.
    stop_ = true;
    io_.join();
    rom_.reset();  // its thread writes to the master until it is gone
    testsupport::close_pty_keeping_name(master_, slave_);
}

void PtyRom::io_loop() {
    std::uint8_t buf[4096];
    while (!stop_) {
        struct pollfd p {master_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            const auto rate = tessaline::serial::read_line_rate(master_).value_or(0);
            rom_->feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), rate);
        } else {
            // No host has the slave open (EIO): wait for one.
            ::usleep(5000);
        }
    }
}

}  // namespace romsim
