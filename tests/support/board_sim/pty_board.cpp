#include "support/board_sim/pty_board.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "capture/serial_rate.hpp"
#include "support/pty_name.hpp"

namespace boardsim {

using namespace std::chrono_literals;

PtyBoard::Pty PtyBoard::open_pty() {
    Pty p;
    p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.master < 0) throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
    if (::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) {
        ::close(p.master);
        throw std::runtime_error(std::string("pty set-up: ") + std::strerror(errno));
    }
    p.slave = ::ptsname(p.master);
    // Raw on the slave's side, so the line discipline neither echoes the board's output back
    // nor rewrites line ends before the host sets its own mode.
    struct termios tio {};
    if (::tcgetattr(p.master, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(p.master, TCSANOW, &tio);
    }
    // Open and close the slave once: from then on the master reports a hang-up whenever no
    // host has the port open, which is how host opens are seen.
    const int s = ::open(p.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s >= 0) ::close(s);
    return p;
}

PtyBoard::PtyBoard(BoardConfig config, PtyOptions options) : options_(std::move(options)) {
    board_ = std::make_unique<SimBoard>(std::move(config));
    current_ = open_pty();
    {
        std::lock_guard lock(mutex_);
        publish_locked();
        update_link_locked();
    }
    board_->set_output([this](std::span<const std::uint8_t> bytes) { return write_to_host(bytes); });
    if (options_.reenumerate_on_restart && board_->config().native) {
        const auto gap = *options_.reenumerate_on_restart;
        board_->on_restart([this, gap] { reenumerate(gap); });
    }
    io_ = std::thread([this] { io_loop(); });
    board_->reset("POWERON");
    // Booted before anyone can open the port: a host's open then always means a fresh reset.
    board_->wait_settled(std::chrono::seconds(5));
}

PtyBoard::~PtyBoard() {
    board_->set_output({});
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    io_.join();
    board_.reset();
    std::lock_guard lock(mutex_);
    testsupport::close_pty_keeping_name(current_.master, current_.slave);
    for (const Pty& p : retired_) testsupport::close_pty_keeping_name(p.master, p.slave);
    if (options_.ports_file) options_.ports_file->remove(options_.key);
    if (options_.link) {
        std::error_code ec;
        std::filesystem::remove(*options_.link, ec);
    }
}

std::string PtyBoard::port_name() const {
    std::lock_guard lock(mutex_);
    return current_.slave;
}

std::optional<std::uint32_t> PtyBoard::host_rate() const {
    std::lock_guard lock(mutex_);
    if (current_.master < 0) return std::nullopt;
    return tessaline::serial::read_line_rate(current_.master);
}

bool PtyBoard::host_connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

int PtyBoard::host_opens() const {
    std::lock_guard lock(mutex_);
    return host_opens_;
}

tessaline::serial::PortEntry PtyBoard::port_entry() const {
    std::lock_guard lock(mutex_);
    return entry_for(options_.listed_name.value_or(current_.slave));
}

tessaline::serial::PortEntry PtyBoard::entry_for(const std::string& name) const {
    tessaline::serial::PortEntry e;
    e.name = name;
    e.kind = tessaline::serial::PortKind::Usb;
    if (board_->config().native) {
        e.vid = 0x303A;
        e.pid = 0x1001;
        e.serial = board_->config().mac;
        e.manufacturer = "Espressif";
        e.product = "USB JTAG/serial debug unit";
    } else {
        e.vid = 0x10C4;
        e.pid = 0xEA60;
        e.serial = "0001";
        e.manufacturer = "Silicon Labs";
        e.product = "CP2102 USB to UART Bridge Controller";
    }
    return e;
}

void PtyBoard::publish_locked() {
    if (!options_.ports_file) return;
    if (current_.master < 0) {
        options_.ports_file->remove(options_.key);
        return;
    }
    options_.ports_file->set(options_.key, entry_for(options_.listed_name.value_or(current_.slave)));
}

void PtyBoard::update_link_locked() {
    if (!options_.link || current_.slave.empty()) return;
    const std::string tmp = *options_.link + ".tmp";
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    std::filesystem::create_symlink(current_.slave, tmp, ec);
    if (!ec) std::filesystem::rename(tmp, *options_.link, ec);
}

void PtyBoard::unplug() {
    {
        std::lock_guard lock(mutex_);
        if (current_.master >= 0) retired_.push_back(current_);
        current_ = Pty{};
        connected_ = false;
        publish_at_.reset();
        publish_locked();
    }
    // Wait until the I/O thread has closed it, so the host sees the end from now on.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mutex_);
            if (retired_.empty()) break;
        }
        std::this_thread::sleep_for(2ms);
    }
}

void PtyBoard::plug_in() {
    Pty fresh = open_pty();
    {
        std::lock_guard lock(mutex_);
        if (current_.master >= 0) retired_.push_back(current_);
        current_ = std::move(fresh);
        connected_ = false;
        publish_locked();
        update_link_locked();
    }
    board_->reset("POWERON");
    board_->wait_settled(std::chrono::seconds(5));
}

void PtyBoard::reenumerate(std::chrono::milliseconds gap) {
    // The new pty is allocated while the old one is still open, so its name differs.
    Pty fresh = open_pty();
    std::lock_guard lock(mutex_);
    if (current_.master >= 0) retired_.push_back(current_);
    current_ = std::move(fresh);
    connected_ = false;
    if (options_.ports_file) options_.ports_file->remove(options_.key);
    publish_at_ = std::chrono::steady_clock::now() + gap;
    update_link_locked();
}

void PtyBoard::reenumerate_as(std::string name, std::chrono::milliseconds gap) {
    {
        std::lock_guard lock(mutex_);
        options_.link = name;
        options_.listed_name = std::move(name);
    }
    reenumerate(gap);
}

bool PtyBoard::write_to_host(std::span<const std::uint8_t> bytes) {
    std::unique_lock lock(mutex_);
    const int fd = current_.master;
    const std::string port = current_.slave;  // names are never reused, descriptors are
    std::size_t done = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (done < bytes.size()) {
        // Nobody listening (any more): the bytes are lost, as on a real console.
        if (stop_ || fd < 0 || current_.master != fd || current_.slave != port || !connected_) return false;
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            last_progress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        if (options_.drop_unread_after &&
            std::chrono::steady_clock::now() - last_progress >= *options_.drop_unread_after)
            return false;  // the buffers are full: a real board drops what it prints
        // The host reads slowly: wait without holding the lock, so that the I/O thread goes on
        // taking what the host writes and sees it let go of the port.
        lock.unlock();
        struct pollfd p {fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
        lock.lock();
    }
    return true;
}

void PtyBoard::io_loop() {
    std::uint8_t buf[4096];
    for (;;) {
        int fd;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            for (const Pty& r : retired_) testsupport::close_pty_keeping_name(r.master, r.slave);
            retired_.clear();
            if (publish_at_ && std::chrono::steady_clock::now() >= *publish_at_) {
                publish_at_.reset();
                publish_locked();
            }
            fd = current_.master;
        }
        if (fd < 0) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        struct pollfd p {fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 20);
        bool hung_up = r > 0 && (p.revents & POLLHUP) != 0;
        bool host_here = r >= 0 && !hung_up;
        ssize_t n = -1;
        if (r > 0 && (p.revents & POLLIN) != 0) {
            {
                std::lock_guard lock(mutex_);
                if (current_.master != fd) continue;  // swapped meanwhile
                n = ::read(fd, buf, sizeof buf);
            }
            if (n > 0) {
                host_here = true;
            } else if (n < 0 && errno == EIO) {
                host_here = false;
            }
        }
        // The host is known to be there before the board gets its bytes, so that the answer
        // to a line it sent right after opening the port reaches it.
        bool opened = false;
        {
            std::lock_guard lock(mutex_);
            if (current_.master != fd) continue;
            opened = host_here && !connected_;
            connected_ = host_here;
        }
        if (opened) {
            board_->host_opened();
            std::lock_guard lock(mutex_);
            ++host_opens_;  // counted once the board knows: a bridge board's reset has begun
        }
        if (n > 0) board_->feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        if (!host_here) std::this_thread::sleep_for(5ms);  // the hang-up stays ready: don't spin
    }
}

}  // namespace boardsim
